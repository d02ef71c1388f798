#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/text.hpp"
#include "store/json_store.hpp"
#include "store/paths.hpp"
#include "support/command_harness.hpp"
#include "support/file_limit.hpp"
#include "support/file_util.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

using test::slurp;
using test::spit;
using test::names_in;

class JsonStoreTest : public ::testing::Test {
 protected:
  test::TempDataDir dir;
  test::CommandHarness h;
};

TEST_F(JsonStoreTest, WritesTheStoredFormByteForByteAndReadsItBack) {
  struct Case {
    const char* name;
    const char* sent;    // raw argument text of `value`
    const char* stored;  // exact file bytes
    const char* read;    // expected read_data_json reply, compact
  } cases[] = {
      {"sorted.json", R"({"b":1,"a":{"d":2,"c":3}})",
       "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1\n}", R"({"a":{"c":3,"d":2},"b":1})"},
      {"null.json", "null", "null", "null"},
      {"empty.json", R"({"o":{},"a":[]})", "{\n  \"a\": [],\n  \"o\": {}\n}", R"({"a":[],"o":{}})"},
      // Last of a repeated key wins; byte order puts "Z" < "a" < "é".
      {"dups.json", R"({"é":1,"a":1,"a":2,"Z":0})", "{\n  \"Z\": 0,\n  \"a\": 2,\n  \"é\": 1\n}",
       R"({"Z":0,"a":2,"é":1})"},
      // Non-ASCII as is; only what JSON requires is escaped.
      {"text.json", R"(["中文 \"q\" \\ \/ \n\t\u0001 😀"])",
       "[\n  \"中文 \\\"q\\\" \\\\ / \\n\\t\\u0001 😀\"\n]", R"(["中文 \"q\" \\ / \n\t\u0001 😀"])"},
      {"numbers.json", "[1, -2, 18446744073709551615, 1.5, 0.1, 100.0, -0.0]",
       "[\n  1,\n  -2,\n  18446744073709551615,\n  1.5,\n  0.1,\n  100.0,\n  -0.0\n]",
       "[1,-2,18446744073709551615,1.5,0.1,100.0,-0.0]"},
      // A negative zero integer is a signed zero to the tree, printed 0.
      {"zero.json", "[-0, 0, -0.0, -0e1]", "[\n  0,\n  0,\n  -0.0,\n  -0.0\n]", "[0,0,-0.0,-0.0]"},
      {"big.json", "[12345678901234567890, -9223372036854775808, 1e2, 1E-7, 5e-324]",
       "[\n  12345678901234567890,\n  -9223372036854775808,\n  100.0,\n  1e-07,\n  5e-324\n]",
       "[12345678901234567890,-9223372036854775808,100.0,1e-07,5e-324]"},
      // Escapes read as their characters; control characters as \u00xx, DEL as is.
      {"escapes.json", R"({"\u00e9\t":"\u0000\u001f\b\f\r\u007f\ud83d\ude00\u2028"})",
       "{\n  \"é\\t\": \"\\u0000\\u001f\\b\\f\\r\x7f😀\u2028\"\n}",
       "{\"é\\t\":\"\\u0000\\u001f\\b\\f\\r\x7f😀\u2028\"}"},
      {"chats/x.json", R"({"k":[{"b":true,"a":false}]})",
       "{\n  \"k\": [\n    {\n      \"a\": false,\n      \"b\": true\n    }\n  ]\n}",
       R"({"k":[{"a":false,"b":true}]})"},
  };
  // Directly, and as a bridge message (where the value is printed from the
  // message's text and a stored file is sent back as it is).
  for (bool bridge : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (bridge ? " (bridge)" : ""));
      fs::remove(dir.path() / c.name);
      std::string args = std::string(R"({"fileName":" )") + c.name + R"( ","value":)" + c.sent + "}";
      auto w = bridge ? h.call_bridge("write_data_json", args) : h.call_raw("write_data_json", args);
      ASSERT_TRUE(w.ok) << w.error;
      EXPECT_TRUE(w.value.is_null());
      EXPECT_EQ(slurp(dir.path() / c.name), c.stored);
      std::string read_args = json{{"fileName", c.name}}.dump();
      auto r = bridge ? h.call_bridge("read_data_json", read_args) : h.call_raw("read_data_json", read_args);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(dump_compact(r.value), c.read);
    }
  }
  // No temporary is left beside the files.
  EXPECT_EQ(names_in(dir.path() / "chats"), std::vector<std::string>{"x.json"});
}

// Store names have no length limit of their own: one at the file system's
// 255 bytes is written although its name + ".tmp" would not fit.
TEST_F(JsonStoreTest, NamesUpToTheFileNameLimitAreWritten) {
  struct Case {
    std::string name;
    std::string error;  // empty: written
  } cases[] = {
      {std::string(246, 'a') + ".json", ""},
      {std::string(247, 'b') + ".json", ""},
      {std::string(250, 'c') + ".json", ""},
      {"chats/" + std::string(250, 'd') + ".json", ""},
      {std::string(251, 'e') + ".json", "写入临时文件失败: File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    for (int round = 0; round < 2; ++round) {  // the second write replaces the first
      auto w = h.call("write_data_json", {{"fileName", c.name}, {"value", {{"round", round}}}});
      if (!c.error.empty()) {
        EXPECT_EQ(w.error, c.error);
        break;
      }
      ASSERT_TRUE(w.ok) << w.error;
      auto r = h.call("read_data_json", {{"fileName", c.name}});
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.value, json({{"round", round}}));
    }
  }
  for (const auto& d : {dir.path(), dir.path() / "chats"}) {
    for (const auto& n : names_in(d)) EXPECT_FALSE(n.ends_with(".tmp")) << n;
  }
  EXPECT_EQ(names_in(dir.path()).size(), 4u);  // three files and chats/
}

TEST_F(JsonStoreTest, FloatsReadBackToTheSameDouble) {
  const double values[] = {0.1, 1.0 / 3, 1e21, 1e-7, 123456789.125, 5e-324, 1.7976931348623157e308};
  json arr = json::array();
  for (double v : values) arr.push_back(v);
  ASSERT_TRUE(h.call("write_data_json", {{"fileName", "f.json"}, {"value", arr}}).ok);
  json back = json::parse(slurp(dir.path() / "f.json"));
  ASSERT_EQ(back.size(), std::size(values));
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_TRUE(back[i].is_number_float());
    EXPECT_EQ(back[i].get<double>(), values[i]) << i;
  }
}

TEST_F(JsonStoreTest, ReadFailures) {
  struct Case {
    const char* file;
    std::string bytes;
    std::string error;  // a regex of the whole text
  } cases[] = {
      {"empty.json", "", R"(JSON 无法解析: .*unexpected end of input.* at line 1 column 0)"},
      {"broken.json", "{\"a\": 1,\n  x", R"(JSON 无法解析: .* at line 2 column 3)"},
      {"trail.json", "[1] [2]", R"(JSON 无法解析: .* at line 1 column \d+)"},
      {"big.json", "[1e400]", R"(JSON 无法解析: number overflow.* at line 1 column 6)"},
      // Invalid UTF-8 gives the system's text alone.
      {"bin.json", "\"\xff\xfe\"", "Invalid or incomplete multibyte or wide character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    spit(dir.path() / c.file, c.bytes);
    auto r = h.call("read_data_json", {{"fileName", c.file}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(std::regex_match(r.error, std::regex(c.error))) << r.error;
  }
  // A directory where the file should be: the system's text alone.
  fs::create_directories(dir.path() / "d.json");
  auto r = h.call("read_data_json", {{"fileName", "d.json"}});
  EXPECT_EQ(r.error, "Is a directory");
  // Never written: null.
  r = h.call("read_data_json", {{"fileName", "never.json"}});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
}

// Files not written by the store (keys out of order, repeated, escapes,
// other number forms) read back through the bridge as the same value as
// directly: what the page receives never depends on the path taken.
TEST_F(JsonStoreTest, HandWrittenFilesReadTheSameThroughTheBridge) {
  const std::string files[] = {
      "{\n  \"a\": 1,\n  \"b\": [true, null]\n}",  // in order: sent as it is
      R"({"b":1,"a":2})",                              // out of order
      R"({"a":1,"a":2,"b":{"y":0,"x":1}})",            // repeated key, nested order
      R"({"é":"\u00e9\/","e":[1e2,-0,0.10]})",       // escapes, number forms
      "  [1, \"-0\", {\"k\": -0.0}]\n",              // white space around, "-0" in a string
      "\xEF\xBB\xBF{\"bom\": 1}",                        // a byte order mark
  };
  for (const auto& text : files) {
    SCOPED_TRACE(text);
    spit(dir.path() / "hand.json", text);
    std::string args = R"({"fileName":"hand.json"})";
    auto direct = h.call_raw("read_data_json", args);
    auto bridged = h.call_bridge("read_data_json", args);
    ASSERT_TRUE(direct.ok) << direct.error;
    ASSERT_TRUE(bridged.ok) << bridged.error;
    // Members in the order the page's parser sees them.
    std::string received = nlohmann::ordered_json::parse(bridged.reply_text).at("value").dump();
    EXPECT_EQ(received, dump_compact(parse_stored_json(text).value));
    EXPECT_EQ(dump_compact(direct.value), received);
  }
  // Errors read the same too.
  spit(dir.path() / "hand.json", "{\"a\": 1,\n  x");
  auto bridged = h.call_bridge("read_data_json", R"({"fileName":"hand.json"})");
  EXPECT_EQ(bridged.error, h.call_raw("read_data_json", R"({"fileName":"hand.json"})").error);
  EXPECT_FALSE(bridged.error.empty());
}

// Stored files nest at most 512 levels; deeper ones are refused as not
// parsing, before anything copies or prints them (which would recurse).
TEST_F(JsonStoreTest, DeeplyNestedFilesAreRefused) {
  struct Case {
    std::size_t depth;
    bool ok;
  } cases[] = {{511, true}, {512, true}, {513, false}, {100'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    spit(dir.path() / "deep.json", std::string(c.depth, '[') + std::string(c.depth, ']'));
    auto r = h.call("read_data_json", {{"fileName", "deep.json"}});
    if (c.ok) {
      ASSERT_TRUE(r.ok) << r.error;
      std::size_t depth = 0;
      for (const json* v = &r.value; v->is_array(); v = v->empty() ? nullptr : &(*v)[0]) {
        ++depth;
        if (v->empty()) break;
      }
      EXPECT_EQ(depth, c.depth);
    } else {
      EXPECT_EQ(r.error, "JSON 无法解析: nesting deeper than 512 levels at 0/0/0/0/…");
    }
  }
  // The history, read by the core itself, the same way.
  spit(dir.path() / "history.json", std::string(600, '[') + std::string(600, ']'));
  EXPECT_EQ(h.call("list_history").error, "读取历史失败: nesting deeper than 512 levels at 0/0/0/0/…");
}

// A backup's name fits the file system however long the stem; it is cut on a
// character boundary.
TEST_F(JsonStoreTest, BackupNamesOfLongStemsAreCut) {
  std::string stem;
  while (stem.size() + 3 <= 240) stem += "图";  // longer than a backup name leaves room for
  const std::string name = backup_file_name(stem, 0);
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(is_valid_utf8(name));
  EXPECT_TRUE(name.ends_with(".broken-19700101-000000.json")) << name;
  EXPECT_TRUE(stem.starts_with(name.substr(0, name.size() - 28)));
  // Through the command, with the longest store name there is.
  const std::string file = std::string(250, 'x') + ".json";
  spit(dir.path() / file, "{");
  auto r = h.call("backup_data_file", {{"fileName", file}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(slurp(dir.path() / r.value.get<std::string>()), "{");
}

TEST_F(JsonStoreTest, BadNamesTouchNothing) {
  for (const char* name : {"../x.json", "x.txt", "Chats/x.json", "a/b/c.json", "/x.json", ".json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(h.call("write_data_json", {{"fileName", name}, {"value", 1}}).error, "非法的数据文件名");
    EXPECT_EQ(h.call("read_data_json", {{"fileName", name}}).error, "非法的数据文件名");
    EXPECT_EQ(h.call("backup_data_file", {{"fileName", name}}).error, "非法的数据文件名");
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x.json"));
}

TEST_F(JsonStoreTest, FailedWritesKeepTheOldFileAndLeaveNoTemporary) {
  // The temporary cannot be written: the disk is full.
  spit(dir.path() / "a.json", "old");
  test::CallResult r;
  {
    test::ScopedFileSizeLimit full(1);
    r = h.call("write_data_json", {{"fileName", "a.json"}, {"value", 12345}});
  }
  EXPECT_EQ(r.error, "写入临时文件失败: File too large");
  EXPECT_EQ(slurp(dir.path() / "a.json"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.json"});

  // The rename fails: the target is a folder that holds something.
  spit(dir.path() / "b.json" / "inner", "kept");
  r = h.call("write_data_json", {{"fileName", "b.json"}, {"value", 1}});
  EXPECT_TRUE(r.error.starts_with("替换数据文件失败: ")) << r.error;
  EXPECT_EQ(slurp(dir.path() / "b.json" / "inner"), "kept");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.json", "b.json"}));

  // The sub-directory cannot be created: a file has its name.
  spit(dir.path() / "chats", "file");
  r = h.call("write_data_json", {{"fileName", "chats/x.json"}, {"value", 1}});
  EXPECT_TRUE(r.error.starts_with("无法创建数据目录: ")) << r.error;
  EXPECT_EQ(slurp(dir.path() / "chats"), "file");
}

TEST_F(JsonStoreTest, BackupCopiesBesideTheFileUnderTheUtcTime) {
  ASSERT_TRUE(h.call("write_data_json", {{"fileName", "chats/graphs.json"}, {"value", {{"n", 1}}}}).ok);
  auto before = std::time(nullptr);
  auto r = h.call("backup_data_file", {{"fileName", "chats/graphs.json"}});
  auto after = std::time(nullptr);
  ASSERT_TRUE(r.ok) << r.error;
  std::string name = r.value.get<std::string>();
  EXPECT_TRUE(name == backup_file_name("graphs", before) || name == backup_file_name("graphs", after))
      << name;
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(graphs\.broken-\d{8}-\d{6}\.json)"))) << name;
  EXPECT_EQ(slurp(dir.path() / "chats" / name), slurp(dir.path() / "chats" / "graphs.json"));
  EXPECT_EQ(names_in(dir.path() / "chats").size(), 2u);

  EXPECT_EQ(h.call("backup_data_file", {{"fileName", "never.json"}}).error, "要备份的文件不存在");
  fs::create_directories(dir.path() / "folder.json");
  EXPECT_EQ(h.call("backup_data_file", {{"fileName", "folder.json"}}).error, "要备份的文件不存在");
}

TEST_F(JsonStoreTest, ListsTheJsonFilesOfAStoreFolder) {
  // None before the folder is made.
  auto r = h.call("list_data_json", {{"folder", "chats"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, json::array());
  for (const char* name : {"chats/b.json", "chats/a.json", "chats/index.json"}) {
    ASSERT_TRUE(h.call("write_data_json", {{"fileName", name}, {"value", 1}}).ok);
  }
  ASSERT_TRUE(h.call("backup_data_file", {{"fileName", "chats/a.json"}}).ok);
  // What is no store file is left out: a temporary, another kind, a folder.
  spit(dir.path() / "chats" / "c.json.tmp", "{");
  spit(dir.path() / "chats" / "notes.txt", "x");
  fs::create_directories(dir.path() / "chats" / "d.json");
  spit(dir.path() / "e.json", "1");
  r = h.call("list_data_json", {{"folder", "chats"}});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value.size(), 4u) << r.value.dump();
  EXPECT_TRUE(std::regex_match(r.value[0].get<std::string>(), std::regex(R"(chats/a\.broken-\d{8}-\d{6}\.json)")))
      << r.value[0];
  EXPECT_EQ(json(std::vector<json>(r.value.begin() + 1, r.value.end())),
            json({"chats/a.json", "chats/b.json", "chats/index.json"}));

  for (const char* folder : {"", "..", "Chats", "a/b", "chats/"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(h.call("list_data_json", {{"folder", folder}}).error, "非法的数据文件名");
  }
  // A folder linked out of the data directory is not looked into.
  const fs::path outside = dir.path().parent_path() / (dir.path().filename().string() + "-outside");
  spit(outside / "x.json", "1");
  fs::create_directory_symlink(outside, dir.path() / "elsewhere");
  EXPECT_EQ(h.call("list_data_json", {{"folder", "elsewhere"}}).error, kFolderLinkedOut);
  fs::remove_all(outside);
}

TEST(BackupName, FormatsTheUtcCalendarTime) {
  EXPECT_EQ(backup_file_name("graphs", 0), "graphs.broken-19700101-000000.json");
  EXPECT_EQ(backup_file_name("x", 1709251199), "x.broken-20240229-235959.json");
  EXPECT_EQ(backup_file_name("tasks.bak", 951782400), "tasks.bak.broken-20000229-000000.json");
}

}  // namespace
}  // namespace lv
