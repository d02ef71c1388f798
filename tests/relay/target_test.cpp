/*
 * Checks how a relay request finds its address and key. The first test covers join_relay_url,
 * which is text in and text out. The others write a channel.json and credential entries, call
 * resolve_relay_target and compare the base URL, key and official flag, or the text of the
 * CommandError it throws. Those tests share one credential store, which is wiped around each of
 * them.
 */
#include "relay/target.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/errors.hpp"
#include "platform/credential_env.hpp"
#include "platform/credentials.hpp"
#include "support/command_harness.hpp"

namespace fs = std::filesystem;
using namespace lv;

TEST(JoinRelayUrl, JoinsBaseAndPath) {
  const std::string B = "https://relay.example";
  struct Case {
    std::string base, path, joined;
  };
  // The base loses its outer blanks and trailing slashes, and the path gains a leading slash if it
  // has none. A base ending in /v1, in either case, drops that part when the path starts with
  // /v1beta or /kling: /api/v1 with /v1beta/x gives /api/v1beta/x. The path test is a plain
  // prefix, so /v1betax counts too, while a base ending in /v2 stays whole.
  const std::vector<Case> cases = {
      {B + "/v1", "/chat/completions", B + "/v1/chat/completions"},
      {B + "/v1/", "chat/completions", B + "/v1/chat/completions"},
      {"  " + B + "//  ", "/models", B + "/models"},
      {B + "/v1", "/v1beta/models/m:streamGenerateContent?alt=sse", B + "/v1beta/models/m:streamGenerateContent?alt=sse"},
      {B + "/V1", "/kling/v1/images/omni-image", B + "/kling/v1/images/omni-image"},
      {B + "/api/v1", "/v1beta/x", B + "/api/v1beta/x"},
      {B + "/v2", "/v1beta/x", B + "/v2/v1beta/x"},
      {B + "/v1", "/v1betax", B + "/v1betax"},
      {B, "/kling", B + "/kling"},
      {B + "/v1", "", B + "/v1/"},
      {B + "/v1", "/images/generations?n=1", B + "/v1/images/generations?n=1"},
      // Nothing else is touched: no encoding, inner slashes and escapes kept.
      {B + "/v1", "//a//b%2F?q=a b", B + "/v1//a//b%2F?q=a b"},
      {B + "/v1", "kling/x", B + "/kling/x"},
      {B + "/Kling/v1", "/Kling/x", B + "/Kling/v1/Kling/x"},  // the prefix test keeps case
      {B + "/模型", "/kling/x", B + "/模型/kling/x"},              // a non-ASCII end is left alone
      {"\u3000" + B + "/v1\u00a0", "/v1beta/x", B + "/v1beta/x"},  // Unicode blanks are trimmed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_relay_url(c.base, c.path), c.joined) << "base [" << c.base << "] path [" << c.path << "]";
  }
}

class ResolveRelayTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    test::select_test_credentials();
    wipe();
  }
  void TearDown() override { wipe(); }
  // Names each entry that the tests below write, so a new test using another id must add it here
  // or its secret stays behind. It also runs when nothing is stored, as in SetUp.
  static void wipe() {
    for (const char* e : {"custom-default", "deepseek", "hand-made", "webhook:r1:url", "session-token"}) delete_secret(e);
  }
  // Takes raw bytes rather than a config object, so that a damaged file can be written as well.
  // The stream is closed at the end of the statement, before the file is read.
  void channel_file(const std::string& bytes) {
    std::ofstream(data_.path() / "channel.json", std::ios::binary) << bytes;
  }
  test::TempDataDir data_;
};

TEST_F(ResolveRelayTarget, ChecksInOrderConfigBaseUrlSchemeKey) {
  struct Case {
    const char* label;
    std::optional<std::string> channel;
    std::optional<std::string> base_url;  // nullopt: no channel.json
    std::optional<std::string> relay_key, official_key;
    std::string outcome;  // error text, or "base|key|official"
  };
  const std::optional<std::string> none;
  // The order shows in rows with two faults: ftp without a key reports the scheme. The scheme is
  // tested on the stored text, so a leading blank or HTTPS fails, while keys are trimmed and a
  // blank one counts as missing. Only the exact text "deepseek" selects the official target, which
  // skips channel.json altogether, even a broken one.
  const std::vector<Case> cases = {
      {"no file and no key", none, none, none, none, "尚未配置 Base URL"},
      {"no file but a key", none, none, "sk-r", none, "尚未配置 Base URL"},
      {"ftp before the missing key", none, "ftp://relay.example", none, none, "Base URL 必须以 http:// 或 https:// 开头"},
      {"upper-case scheme", none, "HTTPS://relay.example", "sk-r", none, "Base URL 必须以 http:// 或 https:// 开头"},
      {"leading blank as stored", none, " https://relay.example", "sk-r", none, "Base URL 必须以 http:// 或 https:// 开头"},
      {"blanks only", none, "   ", "sk-r", none, "Base URL 必须以 http:// 或 https:// 开头"},
      {"no relay key", none, "https://relay.example/v1", none, "sk-o", "尚未保存 API Key"},
      {"blank relay key", none, "https://relay.example/v1", "  ", "sk-o", "尚未保存 API Key"},
      {"relay ready", none, "https://relay.example/v1", " sk-r ", "sk-o", "https://relay.example/v1|sk-r|0"},
      {"plain http allowed", none, "http://127.0.0.1:9", "sk-r", none, "http://127.0.0.1:9|sk-r|0"},
      {"other channel texts go to the relay", "DeepSeek", "https://relay.example", "sk-r", "sk-o", "https://relay.example|sk-r|0"},
      {"padded id goes to the relay", "deepseek ", "https://relay.example", "sk-r", "sk-o", "https://relay.example|sk-r|0"},
      {"empty channel goes to the relay", "", "https://relay.example", "sk-r", "sk-o", "https://relay.example|sk-r|0"},
      {"official without its key", "deepseek", none, "sk-r", none, "尚未保存 API Key"},
      {"official with a blank key", "deepseek", none, "sk-r", " \t", "尚未保存 API Key"},
      {"official ignores channel.json", "deepseek", "ftp://broken", none, "\nsk-o\n", std::string(kOfficialBaseUrl) + "|sk-o|1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The rows share the store and the directory, so a key or file left by the row before could
    // hide a missing one.
    wipe();
    std::filesystem::remove(data_.path() / "channel.json");
    if (c.base_url) {
      channel_file(json{{"id", "custom-default"}, {"kind", "custom"}, {"name", "n"}, {"baseUrl", *c.base_url}}.dump());
    }
    if (c.relay_key) write_secret("custom-default", *c.relay_key);
    if (c.official_key) write_secret("deepseek", *c.official_key);
    std::string outcome;
    try {
      const RelayTarget t = resolve_relay_target(c.channel);
      outcome = t.base_url + "|" + t.api_key + "|" + (t.official ? "1" : "0");
      EXPECT_STREQ(t.label(), t.official ? "DeepSeek 官方" : "中转站");
    } catch (const CommandError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST_F(ResolveRelayTarget, ConfigFailuresComeFromChannelJsonTheKeyFromTheRelaysEntry) {
  // The id is there but kind is not, so the error has to name the missing field instead of saying
  // that no base URL is configured.
  channel_file("{\"id\":\"x\"}");
  try {
    resolve_relay_target(std::nullopt);
    ADD_FAILURE() << "a damaged channel.json resolved";
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), "通道配置损坏: missing field `kind`");
  }
  // The id the file names is no credential entry: the relay's key is its own.
  write_secret("custom-default", "sk-default");
  for (const char* id : {"hand-made", "webhook:r1:url", "session-token", "deepseek"}) {
    // Stores a different key under the very id the file names. A lookup by that id would return
    // sk-foreign and be noticed, rather than merely find nothing.
    write_secret(id, "sk-foreign");
    channel_file(json{{"id", id}, {"kind", "custom"}, {"name", "n"}, {"baseUrl", "https://h"}}.dump());
    // An explicit "relay" and no channel at all must lead to the same key.
    EXPECT_EQ(resolve_relay_target("relay").api_key, "sk-default") << id;
    EXPECT_EQ(resolve_relay_target(std::nullopt).api_key, "sk-default") << id;
  }
}
