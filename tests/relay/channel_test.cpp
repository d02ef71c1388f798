/*
 * Drives the relay and official channel commands through a command harness and checks three things
 * side by side: the answer or error text, the bytes of channel.json, and the entries of the
 * credential store. The fixture gives each test a data directory and a store with the entries used
 * here removed. Tests often plant state directly, by writing the file or a secret, and then call
 * commands, so readers are checked against input that the save commands would not produce. Error
 * texts are compared literally and are therefore part of the contract.
 */
#include "relay/channel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/credential_env.hpp"
#include "platform/credentials.hpp"
#include "platform/run_process.hpp"
#include "support/file_limit.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;
using namespace lv;
using lv::test::CallResult;
using lv::test::CommandHarness;
using lv::test::ScopedEnv;
using lv::test::TempDataDir;

namespace {

using lv::test::slurp;

// Builds an expected key hint. n counts bullets, not bytes; in UTF-8 one bullet takes three bytes,
// so comparing string lengths would mislead.
std::string dots_between(const std::string& head, int n, const std::string& tail) {
  std::string s = head;
  for (int i = 0; i < n; ++i) s += "•";
  return s + tail;
}

// Entries of the credential store a channel.json could name.
const char* const kForeignEntries[] = {"hand-made", "webhook:r1:url", "webhook:r1:secret", "session-token",
                                       "deepseek", "device-fallback"};

// Binary mode keeps the bytes as given. The temporary stream closes at the end of the statement,
// so the contents are on disk before the next command reads them.
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The id "x" and kind "y" are values the command must not keep: answers are expected to carry
// custom-default and custom whatever the page sends. Only name and baseUrl are taken from the
// caller.
json save_args(const std::string& base_url, const json& api_key, bool clear_key) {
  return json{{"config", {{"id", "x"}, {"kind", "y"}, {"name", "我的中转"}, {"baseUrl", base_url}}},
              {"apiKey", api_key},
              {"clearKey", clear_key}};
}

}  // namespace

// Fixture that empties the credential entries before and after each test, because the store,
// unlike the data directory, may outlive the test. Tests go through ok() and fails() for commands
// and through stored() and channel_file() to look behind them.
class ChannelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Selecting the store has to come before wipe(), or the deletes would go to whichever store
    // was active until then.
    real_keyring_ = test::select_test_credentials();
    wipe();
  }
  void TearDown() override { wipe(); }
  // Deletes entries that mostly do not exist, so delete_secret has to accept a missing one;
  // deepseek is even in both lists. A test that writes a new entry name must add it here, or its
  // secret leaks into the next test.
  static void wipe() {
    for (const char* entry : {"custom-default", "deepseek"}) delete_secret(entry);
    for (const char* entry : kForeignEntries) delete_secret(entry);
  }
  std::optional<std::string> stored(const char* entry) { return read_secret(entry); }
  fs::path channel_file() const { return data_.path() / "channel.json"; }

  // Uses EXPECT, not ASSERT, so a failed command is recorded and the test goes on with the
  // returned result.
  CallResult ok(const std::string& name, const json& args = json::object()) {
    CallResult r = h_.call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r;
  }
  // Returns the error text for the caller to compare; an unexpected success is reported together
  // with the value it answered.
  std::string fails(const std::string& name, const json& args = json::object()) {
    CallResult r = h_.call(name, args);
    EXPECT_FALSE(r.ok) << name << " answered " << r.value.dump();
    return r.error;
  }

  // When true, the save test also looks the key up with the external secret-tool program.
  bool real_keyring_ = false;
  // Declared before h_, so it is constructed first and destroyed last: the directory object
  // outlives the harness.
  TempDataDir data_;
  CommandHarness h_;
};

TEST_F(ChannelCommands, UnsetChannelIsTheDefaultAndCreatesNoFile) {
  EXPECT_EQ(ok("get_channel").value,
            (json{{"config", {{"id", "custom-default"}, {"kind", "custom"}, {"name", "自定义中转站"}, {"baseUrl", ""}}},
                  {"hasApiKey", false},
                  {"keyHint", ""}}));
  // Reading the defaults must stay free of side effects; a file here would mean get_channel had
  // saved them.
  EXPECT_FALSE(fs::exists(channel_file()));
  EXPECT_EQ(fails("reveal_channel_key"), "尚未保存 API Key");
}

TEST_F(ChannelCommands, SaveNormalisesTheConfigAndKeepsTheKeyOutOfTheFile) {
  const std::string key = "sk-relay-0123456789abcdef";
  const CallResult r = ok("save_channel", save_args("  https://relay.example/v1//  ", "  " + key + "\t", false));
  // The key has 25 characters once trimmed. The hint shows the first 2 and the last 4, which
  // leaves 25 - 6 = 19 bullets. The base URL loses its outer blanks and both trailing slashes.
  EXPECT_EQ(r.value, (json{{"config",
                            {{"id", "custom-default"}, {"kind", "custom"}, {"name", "我的中转"}, {"baseUrl", "https://relay.example/v1"}}},
                           {"hasApiKey", true},
                           {"keyHint", dots_between("sk", 19, "cdef")}}));
  // Byte for byte: declared key order, two-space indent, no final newline.
  EXPECT_EQ(slurp(channel_file()),
            "{\n  \"id\": \"custom-default\",\n  \"kind\": \"custom\",\n  \"name\": \"我的中转\",\n"
            "  \"baseUrl\": \"https://relay.example/v1\"\n}");
  // A leftover under this name would mean a temporary file was written but not moved into place.
  EXPECT_FALSE(fs::exists(data_.path() / "channel.json.tmp"));
  EXPECT_EQ(stored("custom-default"), std::optional<std::string>(key));
  // Looks through every regular file under the data directory, not just channel.json. The search
  // text leaves out the "sk-relay-" prefix, so a key stored without it would be found as well.
  for (const auto& e : fs::recursive_directory_iterator(data_.path())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(slurp(e.path()).find("0123456789abcdef"), std::string::npos) << e.path();
    }
  }
  // Asks another program for the entry, which proves the service and account names it is filed
  // under. The comparison is exact, so a stray blank or newline in the stored value fails it.
  if (real_keyring_) {
    auto looked_up = test::run_process({"secret-tool", "lookup", "service", "veltrano", "account", "custom-default"});
    EXPECT_EQ(looked_up.exit_code, 0);
    EXPECT_EQ(looked_up.out, key);
  }
  EXPECT_EQ(ok("reveal_channel_key").value, json(key));
  // Saving answers with the same snapshot that a later read gives, so a caller need not read again
  // after a save.
  EXPECT_EQ(ok("get_channel").value, r.value);
}

// Each row runs twice, against save_channel and against save_direct_key, since both must follow
// one set of rules: a key with visible characters replaces, a blank, null or absent key keeps the
// old one, and clearKey removes whatever else is sent.
TEST_F(ChannelCommands, KeyChangesFollowApiKeyAndClearKey) {
  struct Case {
    const char* label;
    // nullopt means no entry exists beforehand; in `after` it means none may be left.
    std::optional<std::string> before;
    json api_key;
    bool clear_key;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"a new key is stored trimmed", std::nullopt, " sk-new-key ", false, "sk-new-key"},
      {"a new key replaces the old", "sk-old-key", "sk-new-key", false, "sk-new-key"},
      {"a blank key never erases", "sk-old-key", "  \t ", false, "sk-old-key"},
      {"null keeps the key", "sk-old-key", nullptr, false, "sk-old-key"},
      {"an absent key keeps it too", "sk-old-key", json(), false, "sk-old-key"},
      {"clear wins over a new key", "sk-old-key", "sk-new-key", true, std::nullopt},
      {"clearing nothing is no failure", std::nullopt, nullptr, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Needed because a row without `before` writes nothing, so the previous row's key would still
    // be there.
    wipe();
    if (c.before) write_secret("custom-default", *c.before);
    json args = save_args("https://relay.example", c.api_key, c.clear_key);
    // json() is a null value, just like nullptr, so only erasing the member makes this row differ
    // from the one above it. The label selects the row, so renaming it means changing this test
    // and the one further down.
    if (std::string(c.label) == "an absent key keeps it too") args.erase("apiKey");
    const CallResult r = ok("save_channel", args);
    EXPECT_EQ(stored("custom-default"), c.after);
    EXPECT_EQ(r.value["hasApiKey"], c.after.has_value());

    // The official channel follows the same rules under its own entry.
    wipe();
    if (c.before) write_secret("deepseek", *c.before);
    json direct{{"id", "deepseek"}, {"apiKey", c.api_key}, {"clearKey", c.clear_key}};
    if (std::string(c.label) == "an absent key keeps it too") direct.erase("apiKey");
    const CallResult d = ok("save_direct_key", direct);
    EXPECT_EQ(stored("deepseek"), c.after);
    EXPECT_EQ(d.value["hasApiKey"], c.after.has_value());
    // The wipe before the second half removed the relay entry, so anything found here was written
    // by save_direct_key.
    EXPECT_EQ(stored("custom-default"), std::nullopt) << "the relay entry is not touched";
  }
}

// The hint rule, counted in characters after trimming: up to six are masked completely, longer
// keys show two, then length minus six bullets, then four. "abcdefg" has 7 characters and gives
// "ab•defg". The Chinese key also has 7, though 21 bytes, and gets one bullet too; counting bytes
// would give fifteen or cut a character apart.
TEST_F(ChannelCommands, HintsAndRevealsCountCharactersOfTheTrimmedKey) {
  struct Case {
    std::string stored;
    std::string hint;
    std::optional<std::string> revealed;  // nullopt: "尚未保存 API Key"
  };
  const std::vector<Case> cases = {
      {"abcdef", "••••••", "abcdef"},
      {"abcdefg", "ab•defg", "abcdefg"},
      {"sk-abcdefghi", "sk••••••fghi", "sk-abcdefghi"},
      {"a", "•", "a"},
      {"  abcdefg \n", "ab•defg", "abcdefg"},  // written by another tool
      {"密钥一二三四五", "密钥•二三四五", "密钥一二三四五"},
      {"   ", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    for (const char* entry : {"custom-default", "deepseek"}) {
      // Written straight to the store, past the trimming that saving does, so padded, blank and
      // empty values reach the readers.
      write_secret(entry, c.stored);
      EXPECT_EQ(key_hint(entry), c.hint);
      EXPECT_EQ(has_key(entry), c.revealed.has_value());
    }
    const CallResult channel = ok("get_channel");
    EXPECT_EQ(channel.value["keyHint"], c.hint);
    EXPECT_EQ(channel.value["hasApiKey"], c.revealed.has_value());
    EXPECT_EQ(ok("get_direct_channel", {{"id", "deepseek"}}).value,
              (json{{"hasApiKey", c.revealed.has_value()}, {"keyHint", c.hint}}));
    for (const auto& [cmd, args] : {std::pair<std::string, json>{"reveal_channel_key", json::object()},
                                    std::pair<std::string, json>{"reveal_direct_key", {{"id", "deepseek"}}}}) {
      // Called without ok() or fails() because the row decides whether an answer or an error is
      // due.
      const CallResult r = h_.call(cmd, args);
      if (c.revealed) {
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, json(*c.revealed));
      } else {
        EXPECT_EQ(r.error, "尚未保存 API Key");
      }
    }
  }
}

// Near misses of the id, by case or a trailing blank, are refused just like unrelated ones.
// Refusing custom-default keeps the relay's entry out of reach of the official-channel commands.
TEST_F(ChannelCommands, OnlyTheExactOfficialIdIsAccepted) {
  write_secret("deepseek", "sk-official");
  for (const char* id : {"DeepSeek", "deepseek ", "", "custom-default"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(fails("get_direct_channel", {{"id", id}}), "不支持的官方通道");
    EXPECT_EQ(fails("reveal_direct_key", {{"id", id}}), "不支持的官方通道");
    EXPECT_EQ(fails("save_direct_key", {{"id", id}, {"apiKey", "sk-intruder"}, {"clearKey", false}}),
              "不支持的官方通道");
    // A refused clear is tried as well as a refused save, since deleting under a wrong id would do
    // as much harm as writing.
    EXPECT_EQ(fails("save_direct_key", {{"id", id}, {"apiKey", nullptr}, {"clearKey", true}}), "不支持的官方通道");
  }
  EXPECT_EQ(stored("deepseek"), std::optional<std::string>("sk-official"));
  EXPECT_EQ(stored("custom-default"), std::nullopt);
  // The empty id was among those tried, so this shows that no entry with an empty name came into
  // being.
  EXPECT_EQ(stored(""), std::nullopt);
}

TEST_F(ChannelCommands, DamagedOrForeignChannelFiles) {
  struct Case {
    const char* label;
    std::string contents;
    std::string error;  // empty: reads fine
    std::string base_url;
  };
  // A config may be an object or an array of exactly four values in the order id, kind, name,
  // baseUrl. Unknown object keys are skipped, but a repeated known key is an error rather than the
  // last one winning.
  const std::vector<Case> cases = {
      {"no baseUrl", R"({"id":"custom-default","kind":"custom","name":"n"})", "通道配置损坏: missing field `baseUrl`", ""},
      {"not an object", R"("https://x")", "通道配置损坏: invalid type: string \"https://x\", expected struct ChannelConfig", ""},
      {"a field of the wrong type", R"({"id":"a","kind":"b","name":"c","baseUrl":5})",
       "通道配置损坏: invalid type: integer `5`, expected a string", ""},
      {"a repeated field", R"({"id":"a","id":"b","kind":"b","name":"c","baseUrl":""})", "通道配置损坏: duplicate field `id`", ""},
      {"an array too short", R"(["a","b","c"])",
       "通道配置损坏: invalid length 3, expected struct ChannelConfig with 4 elements", ""},
      {"the array form", R"(["custom-default","custom","n","https://arr.example"])", "", "https://arr.example"},
      {"extra keys are ignored", R"({"version":2,"id":"custom-default","kind":"custom","name":"n","baseUrl":"http://h"})", "",
       "http://h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    put(channel_file(), c.contents);
    const CallResult r = h_.call("get_channel");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.value["config"]["baseUrl"], c.base_url);
      continue;
    }
    EXPECT_EQ(r.error, c.error);
    // No key is stored at this point, so getting the file's error instead of the missing-key text
    // shows that the config is read before the store.
    EXPECT_EQ(fails("reveal_channel_key"), c.error);
  }

  // Not JSON at all: the parser's message, with its position.
  put(channel_file(), "{\"id\": nope}");
  const std::string text = fails("get_channel");
  EXPECT_TRUE(text.starts_with("通道配置损坏: parse error at line 1, column ")) << text;

  // A channel.json that cannot be read at all.
  fs::remove(channel_file());
  // A directory under the file's name makes reading fail even for root, whom permission bits would
  // not stop.
  fs::create_directory(channel_file());
  EXPECT_TRUE(fails("get_channel").starts_with("读取通道配置失败: ")) << "a directory in its place";
  // The directory is still empty and must go, or the next put() could not create a file there.
  fs::remove(channel_file());

  // save_channel repairs a damaged file without reading it.
  put(channel_file(), "garbage");
  ok("save_channel", save_args("https://fixed.example", nullptr, false));
  EXPECT_EQ(ok("get_channel").value["config"]["baseUrl"], "https://fixed.example");

  // Whatever entry a hand-edited (or page-written) id names, the relay's key
  // is the relay's own entry: no other credential comes out.
  write_secret("custom-default", "sk-default");
  for (const char* id : kForeignEntries) {
    SCOPED_TRACE(id);
    // Each foreign entry gets its own recognisable secret, so an answer taken from the wrong entry
    // could not pass for sk-default.
    write_secret(id, std::string("sk-foreign-") + id);
    put(channel_file(), json{{"id", id}, {"kind", "custom"}, {"name", "n"}, {"baseUrl", "https://h"}}.dump());
    EXPECT_EQ(ok("reveal_channel_key").value, json("sk-default"));
    const json snapshot = ok("get_channel").value;
    EXPECT_EQ(snapshot["config"]["id"], "custom-default");
    // "sk-default" has 10 characters: two shown, 10 - 6 = 4 bullets, four shown.
    EXPECT_EQ(snapshot["keyHint"], "sk••••ault");
  }
  // The foreign secrets are still stored and channel.json still names the last of them, so these
  // checks also show that a missing relay key does not fall back to the named entry.
  delete_secret("custom-default");
  EXPECT_EQ(fails("reveal_channel_key"), "尚未保存 API Key");
  EXPECT_EQ(ok("get_channel").value["hasApiKey"], false);
}

// Pins down the order of a save: channel.json first, the key second. A failed file write therefore
// leaves both untouched, while a failed key write leaves the new base URL in place.
TEST_F(ChannelCommands, FailedWritesLeaveTheOldStateAndSayWhy) {
  write_secret("custom-default", "sk-kept-key");
  ok("save_channel", save_args("https://old.example", nullptr, false));
  const std::string before = slurp(channel_file());

  // channel.json cannot be written (a full disk): nothing changes, the key included.
  std::string text;
  {
    // The block ends the limit before the checks below. "File too large" is the system's text for
    // a write beyond the file size limit, which stands in for a full disk.
    test::ScopedFileSizeLimit full(1);
    text = fails("save_channel", save_args("https://new.example", "sk-brand-new", false));
  }
  EXPECT_EQ(text, "保存通道配置失败: File too large");
  EXPECT_EQ(slurp(channel_file()), before);
  EXPECT_EQ(stored("custom-default"), std::optional<std::string>("sk-kept-key"));

  // The store refuses the key: the base URL is saved all the same, and the
  // text never carries the key.
  {
    ScopedEnv env("LUMAVESTA_CREDENTIALS", "file");
    // A directory where the lock file belongs makes locking fail, while channel.json beside it can
    // still be written.
    fs::create_directory(data_.path() / ".credentials.json.lock");  // the file cannot be locked
    const std::string refused = fails("save_channel", save_args("https://new.example", "sk-brand-new", false));
    EXPECT_TRUE(refused.starts_with("保存 Key 失败: 写入凭据文件失败: ")) << refused;
    EXPECT_EQ(refused.find("sk-brand-new"), std::string::npos);
    EXPECT_NE(slurp(channel_file()).find("https://new.example"), std::string::npos);
    fs::remove(data_.path() / ".credentials.json.lock");
  }

  // The store cannot be opened at all.
  {
    ScopedEnv env("LUMAVESTA_CREDENTIALS", "unknown-store");
    EXPECT_TRUE(fails("save_channel", save_args("https://new.example", "sk-x", false)).starts_with("无法打开系统凭据库: "));
    EXPECT_TRUE(fails("save_direct_key", {{"id", "deepseek"}, {"apiKey", nullptr}, {"clearKey", true}})
                    .starts_with("无法打开系统凭据库: "));
    EXPECT_TRUE(fails("reveal_channel_key").starts_with("无法打开系统凭据库: "));
    // Reading stays usable without a store: get_channel answers with the config and reports no
    // key, whereas saving, clearing and revealing fail.
    const CallResult r = ok("get_channel");
    EXPECT_EQ(r.value["hasApiKey"], false);
    EXPECT_EQ(r.value["keyHint"], "");
  }
}

TEST_F(ChannelCommands, BridgeArgumentsAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // Each message names the offending argument and the command. The first two rows leave out apiKey
  // as well and get no complaint about it, because only clearKey is required. An apiKey that is
  // present but not text is still refused.
  const std::vector<Case> cases = {
      {"save_channel", {{"config", {{"id", "a"}, {"kind", "b"}, {"name", "c"}}}, {"clearKey", false}},
       "invalid args `config` for command `save_channel`: missing field `baseUrl`"},
      {"save_channel", {{"config", {{"id", "a"}, {"kind", "b"}, {"name", "c"}, {"baseUrl", "https://x"}}}},
       "invalid args `clearKey` for command `save_channel`: command save_channel missing required key clearKey"},
      {"save_channel", {{"config", json::array({"a", "b"})}, {"clearKey", false}},
       "invalid args `config` for command `save_channel`: invalid length 2, expected struct ChannelConfig with 4 elements"},
      {"save_direct_key", {{"id", "deepseek"}, {"apiKey", 5}, {"clearKey", false}},
       "invalid args `apiKey` for command `save_direct_key`: invalid type: integer `5`, expected a string"},
      {"get_direct_channel", json::object(),
       "invalid args `id` for command `get_direct_channel`: command get_direct_channel missing required key id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(fails(c.command, c.args), c.error);
  }
  EXPECT_FALSE(fs::exists(channel_file()));
  // The row with the numeric apiKey must not have left a converted "5" behind.
  EXPECT_EQ(stored("deepseek"), std::nullopt);

  // The array form of the config is accepted as an argument too.
  const CallResult r = ok("save_channel", {{"config", json::array({"a", "b", "数组", " http://arr.example/ "})},
                                           {"apiKey", nullptr},
                                           {"clearKey", false}});
  // The positional "a" and "b" are replaced just as in the object form, and the URL loses its
  // blanks and trailing slash.
  EXPECT_EQ(r.value["config"],
            (json{{"id", "custom-default"}, {"kind", "custom"}, {"name", "数组"}, {"baseUrl", "http://arr.example"}}));
}
