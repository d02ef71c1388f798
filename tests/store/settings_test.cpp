/*
 * Runs the settings commands through a CommandHarness and compares their replies and error texts
 * with the bytes of settings.json. Calls with well-formed arguments go through `call`; raw JSON
 * text goes through `call_raw`, because a json object cannot hold the repeated keys some cases
 * need. The file is also written and read directly, so storing and loading are checked apart from
 * each other.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/command_harness.hpp"
#include "support/file_util.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

using test::slurp;

// The order of the members matters: `dir` sets LUMAVESTA_DATA_DIR before the harness is built, and
// the harness shuts its runtime down before the directory is removed.
class SettingsTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / "settings.json"; }
  test::TempDataDir dir;
  test::CommandHarness h;
};

TEST_F(SettingsTest, MissingFileGivesTheDefaultAndCreatesNothing) {
  auto r = h.call("get_app_settings");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, json({{"catalogUrl", ""}}));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsTest, SaveTrimsAndStoresTheRecord) {
  struct Case {
    std::string args;
    std::string saved;
  } cases[] = {
      {R"({"settings":{"catalogUrl":"  https://x/c.json\u3000"}})", "https://x/c.json"},
      {R"({"settings":{"other":1}})", ""},
      {R"({"settings":{"catalogUrl":"not a url"}})", "not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = h.call_raw("save_app_settings", c.args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, json({{"catalogUrl", c.saved}}));
    // Pins the exact bytes: two spaces of indentation and no newline at the end.
    EXPECT_EQ(slurp(file()), "{\n  \"catalogUrl\": " + json(c.saved).dump() + "\n}");
    EXPECT_EQ(h.call("get_app_settings").value, json({{"catalogUrl", c.saved}}));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json.tmp"));
}

TEST_F(SettingsTest, BadRecordsAreRefused) {
  ASSERT_TRUE(h.call("save_app_settings", {{"settings", {{"catalogUrl", "kept"}}}}).ok);
  // The valid record saved above gives each refusal something to damage; the file must stay byte
  // for byte the same.
  const std::string before = slurp(file());
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {R"({"settings":{"catalogUrl":"a","catalogUrl":"b"}})",
       "invalid args `settings` for command `save_app_settings`: duplicate field `catalogUrl`"},
      {R"({"settings":{"catalogUrl":null}})",
       "invalid args `settings` for command `save_app_settings`: invalid type: null, expected a string"},
      {R"({"settings":"x"})",
       "invalid args `settings` for command `save_app_settings`: invalid type: string \"x\", expected struct AppSettings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(h.call_raw("save_app_settings", c.args).error, c.error);
    EXPECT_EQ(slurp(file()), before);
  }
}

TEST_F(SettingsTest, UnreadableFilesAreReported) {
  // The unclosed object is 18 bytes long, which is the column its message names. The lone 0xff
  // byte is not valid UTF-8 and gives the C library's text without the prefix the other rows
  // share.
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {R"({"catalogUrl": 5})", "读取设置失败: invalid type: integer `5`, expected a string"},
      {"[]", "读取设置失败: invalid type: sequence, expected struct AppSettings"},
      {"{\"catalogUrl\": \"a\", \"catalogUrl\": \"b\"}", "读取设置失败: duplicate field `catalogUrl`"},
      {"{\"catalogUrl\": \"a\"", "读取设置失败: syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 18"},
      {"\xff", "Invalid or incomplete multibyte or wide character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the command reads it.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(h.call("get_app_settings").error, c.error);
  }
}

TEST_F(SettingsTest, CatalogPathsNameTheFilesWithoutCreatingThem) {
  auto r = h.call("get_catalog_paths");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, json({{"dataDir", dir.path().string()},
                           {"modelsPath", (dir.path() / "models.json").string()},
                           {"cachePath", (dir.path() / "models.cache.json").string()}}));
  // The reply names three paths, yet asking for them must leave the directory empty.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace lv
