/*
 * Checks how the model catalog is fetched: when a remote service counts as configured, what the
 * query discloses, which answers are passed on and how failures are worded. A test sets a route on
 * the fake service or overrides the service address, runs fetch_server_catalog, then looks at the
 * result and at the requests the fake recorded. ScopedEnv objects hold the override for their
 * scope only, so they must outlive the calls they are meant for.
 */
#include <gtest/gtest.h>

#include "account/account_fixture.hpp"
#include "account/service.hpp"
#include "relay/raw_server.hpp"

namespace lv {
namespace {

using test::answer;

class CatalogTest : public test::AccountTest {
 protected:
  std::string last_query() const {
    const auto got = fake_.requests_to("/catalog/models.json");
    // The placeholder makes a missing request show up as a failed comparison, where back() on an
    // empty list would be undefined.
    return got.empty() ? "(none)" : got.back().query;
  }
};

TEST_F(CatalogTest, RemoteModeIsANonBlankServiceAddress) {
  EXPECT_EQ(ok("catalog_has_remote"), true);
  for (const char* blank : {"", "  \t "}) {
    test::ScopedEnv local("LUMAVESTA_SERVICE_URL", blank);
    EXPECT_EQ(ok("catalog_has_remote"), false);
    EXPECT_EQ(err("fetch_server_catalog"), "本地模式没有远程清单");
    EXPECT_EQ(ok("account_get")["mode"], "local");
  }
  // Neither the mode question nor the refused fetch may contact the service.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(CatalogTest, TheQueryCarriesOnlyAVerifiedAddressAndTheDeviceHash) {
  fake_.route("GET", "/catalog/models.json", answer(200, {}, R"({"models":[]})"));
  const std::string hash = std::string("&deviceHash=") + test::kMachineHash;
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string email;
  };
  // The cases share one data directory, so "no file" has to come first. An address that cannot be
  // used leaves "email=" empty and the fetch still succeeds. In the last case the blanks are
  // trimmed, "+" becomes %2B and "@" becomes %40; a bare "+" would be read as a blank.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, ""},
      {"unverified", R"({"version":1,"nickname":"","email":"a@b.com","emailVerifiedAt":0})", ""},
      {"refused by the rule", R"({"version":1,"nickname":"","email":"a b@c.d","emailVerifiedAt":9})", ""},
      {"damaged", "{", ""},
      {"verified", R"({"version":1,"nickname":"","email":" first.last+tag@example.com ","emailVerifiedAt":9})",
       "first.last%2Btag%40example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) write_account(*c.file);
    EXPECT_EQ(ok("fetch_server_catalog"), (json{{"models", json::array()}}));
    EXPECT_EQ(last_query(), "email=" + c.email + hash);
  }
  const auto got = fake_.requests_to("/catalog/models.json");
  EXPECT_EQ(got.back().header("Accept"), "application/json");
  EXPECT_EQ(got.back().header("Authorization"), std::nullopt);
}

TEST(FormEncode, BlanksArePlusesAndOtherBytesPercentEscapes) {
  EXPECT_EQ(form_encode("a b@c.d"), "a+b%40c.d");
  // This is form encoding, so "*" stays and "~" is escaped, unlike in plain percent-encoding of
  // URLs.
  EXPECT_EQ(form_encode("Az09*-._~+/&=?"), "Az09*-._%7E%2B%2F%26%3D%3F");
  // One character, three UTF-8 bytes, each escaped on its own.
  EXPECT_EQ(form_encode("邮"), "%E9%82%AE");
}

TEST_F(CatalogTest, OneSlashStandsBeforeThePath) {
  fake_.route("GET", "/catalog/models.json", answer(200, {}, "[]"));
  // The scheme's letters may be capitals, as in any URL.
  test::ScopedEnv base("LUMAVESTA_SERVICE_URL", " HTTPS" + fake_.base_url().substr(5) + "// ");
  EXPECT_EQ(ok("fetch_server_catalog"), json::array());
  EXPECT_EQ(fake_.requests_to("/catalog/models.json").size(), 1u);
}

TEST_F(CatalogTest, AnyJsonIsPassedOnAndEverythingElseFails) {
  struct Case {
    int status;
    std::string body;
    std::optional<json> value;
    std::string text;
  };
  // Status comes before content: 503 fails although its body is valid JSON, while 203 passes like
  // 200. Of a repeated key the last value wins, whereas the account file refuses repeats.
  const std::vector<Case> cases = {
      {200, "[1,2]", json{1, 2}, ""},
      {200, " 42\n", json(42), ""},
      {203, R"({"a":1,"a":2})", json{{"a", 2}}, ""},
      {503, R"({"models":[]})", std::nullopt, "拉取模型清单失败 (503)"},
      {404, "", std::nullopt, "拉取模型清单失败 (404)"},
      {200, "<!doctype html><html></html>", std::nullopt, "远程清单不是合法 JSON"},
      {200, "", std::nullopt, "远程清单不是合法 JSON"},
      {200, std::string(kServiceBodyLimit + 1, ' '), std::nullopt, "远程清单不是合法 JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 30));
    fake_.route("GET", "/catalog/models.json", answer(c.status, {}, c.body));
    if (c.value) {
      EXPECT_EQ(ok("fetch_server_catalog"), *c.value);
    } else {
      EXPECT_EQ(err("fetch_server_catalog"), c.text);
    }
  }
  // Each case adds exactly one request, so failures such as 503 are not retried.
  EXPECT_EQ(fake_.requests_to("/catalog/models.json").size(), cases.size()) << "one attempt each";
}

TEST_F(CatalogTest, OnlyHttpAddressesAreFetched) {
  test::ScopedEnv base("LUMAVESTA_SERVICE_URL", "ftp://127.0.0.1/");
  EXPECT_EQ(err("fetch_server_catalog"), "清单地址必须以 http:// 或 https:// 开头");
}

TEST_F(CatalogTest, TransportFailuresNameTheServiceAndNotTheUser) {
  write_account(R"({"version":1,"nickname":"","email":"who@example.com","emailVerifiedAt":9})");
  test::ScopedEnv closed("LUMAVESTA_SERVICE_URL", "https://127.0.0.1:" + std::to_string(fake_.closed_port()));
  const std::string refused = err("fetch_server_catalog");
  EXPECT_EQ(refused.rfind("连不上中转站；", 0), 0u) << refused;

  // The body breaks off after the head.
  test::RawServer reset([](int, int fd) {
    // The head announces 100 bytes and only three follow, so the failure comes after a successful
    // status.
    test::RawServer::read_request(fd);
    test::RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[1,");
  });
  test::ScopedEnv broken("LUMAVESTA_SERVICE_URL", reset.base_url());
  const std::string text = err("fetch_server_catalog");
  EXPECT_EQ(text.rfind("request to " + reset.base_url() + "/catalog/models.json failed；", 0), 0u) << text;
  for (const std::string& s : {refused, text}) {
    // The bare "?" covers the query as a whole: the message may name the address up to the path
    // and no further.
    for (const std::string& secret : {std::string("who%40example.com"), std::string(test::kMachineHash), std::string("?")}) {
      EXPECT_EQ(s.find(secret), std::string::npos) << s;
    }
  }
}

TEST_F(CatalogTest, ASilentServiceFailsAfter20Seconds) {
  test::ScriptedResponse silent;
  silent.stall = true;
  fake_.route("GET", "/catalog/models.json", silent);
  // err waits up to 60 seconds for the command, so the fetch's own shorter limit is what has to
  // end the call.
  EXPECT_EQ(err("fetch_server_catalog").rfind("中转站长时间没有响应（超时）；", 0), 0u);
}

}  // namespace
}  // namespace lv
