/*
 * Drives the commands that fetch service documents through the test harness, against a fake server
 * whose answers each test scripts. The address comes from LUMAVESTA_SERVICE_URL, or from the `url`
 * argument for the public list; it is trimmed and its scheme checked, then a GET goes out, the
 * status is judged, and the body is decoded and parsed as JSON. Tests set the environment and the
 * routes first, call the command, then read the recorded requests to see what really went out.
 * `ok` gives a command's value and `err` its error text.
 */
#include <gtest/gtest.h>

#include "account/account_fixture.hpp"
#include "account/service.hpp"
#include "relay/raw_server.hpp"

namespace lv {
namespace {

using test::answer;

class DocumentsTest : public test::AccountTest {
 protected:
  // Counts by method, not by path, so a GET to an unexpected address shows up too.
  std::size_t document_requests() const {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.method == "GET";
    return n;
  }
};

struct Command {
  const char* name;
  const char* path;
  const char* status_text;
  const char* json_text;
};
// For a bad status the first text gets the number appended, as in "拉取用户协议失败 (404)"; the second
// text stands alone.
const Command kAgreement{"fetch_agreement", "/agreement", "拉取用户协议失败", "远程协议不是合法 JSON"};
const Command kNotices{"fetch_notices", "/notices", "拉取通知失败", "远程通知不是合法 JSON"};

TEST_F(DocumentsTest, LocalModeHasNoServiceDocuments) {
  // A variable that is set but holds only blanks counts as local mode, just as if no service were
  // configured.
  test::ScopedEnv blank("LUMAVESTA_SERVICE_URL", " \t ");
  EXPECT_EQ(err("fetch_agreement"), "本地模式没有远程协议");
  EXPECT_EQ(err("fetch_notices"), "本地模式没有通知");
  EXPECT_EQ(err("notices_download_url"), "本地模式没有下载地址");
  EXPECT_EQ(document_requests(), 0u);
  // Any address is fetched all the same, trimmed.
  fake_.route("GET", "/list.json", answer(200, {}, R"({"a":[1]})"));
  EXPECT_EQ(ok("fetch_public_json", {{"url", "  " + fake_.base_url() + "/list.json\n"}}), json({{"a", {1}}}));
  EXPECT_EQ(fake_.requests_to("/list.json").size(), 1u);
}

TEST_F(DocumentsTest, TheAddressIsTheBaseWithOneSlash) {
  test::ScopedEnv base("LUMAVESTA_SERVICE_URL", " " + fake_.base_url() + "///  ");
  EXPECT_EQ(ok("notices_download_url"), fake_.base_url() + "/dl/win");
  EXPECT_EQ(document_requests(), 0u) << "the download page is only named";
  for (const Command& c : {kAgreement, kNotices}) {
    fake_.route("GET", c.path, answer(200, {}, "{}"));
    EXPECT_EQ(ok(c.name), json::object());
    const auto got = fake_.requests_to(c.path);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].target, c.path);
    EXPECT_EQ(got[0].header("Accept"), "application/json");
    EXPECT_EQ(got[0].header("Authorization"), std::nullopt) << "no credentials go out";
  }
}

TEST_F(DocumentsTest, OnlyLowerCaseHttpAddressesAreFetched) {
  // Five characters are the length of "https", so only the scheme is swapped for capitals. Host
  // and port remain those of the running server, which would record a GET if one slipped through.
  const std::string https_caps = "HTTPS" + fake_.base_url().substr(5);
  for (const std::string& base : {std::string("ftp://127.0.0.1/"), https_caps}) {
    SCOPED_TRACE(base);
    test::ScopedEnv env("LUMAVESTA_SERVICE_URL", base);
    EXPECT_EQ(err("fetch_agreement"), "协议地址必须以 http:// 或 https:// 开头");
    EXPECT_EQ(err("fetch_notices"), "通知地址必须以 http:// 或 https:// 开头");
  }
  // An empty or blank `url` is a value with a wrong beginning and gets the address text; only a
  // missing key, tested below, is an argument error.
  for (const std::string& url : {std::string(""), std::string("  "), std::string("ftp://x/a.json"), https_caps}) {
    EXPECT_EQ(err("fetch_public_json", {{"url", url}}), "清单地址必须以 http:// 或 https:// 开头") << url;
  }
  EXPECT_EQ(document_requests(), 0u);
  const test::CallResult missing = h_.call("fetch_public_json", json::object());
  EXPECT_EQ(missing.error, "invalid args `url` for command `fetch_public_json`: command fetch_public_json missing required key url");
}

TEST_F(DocumentsTest, TheStatusIsJudgedAndThenTheBodyParsed) {
  struct Case {
    int status;
    std::string body;
    std::optional<json> value;
    bool status_text;  // else the JSON text
  };
  // The 404 carries valid JSON, so its failure shows that the status is judged before the body.
  // The 204 passes as a success and then fails in parsing, because an empty body is no JSON.
  const std::vector<Case> cases = {
      {200, "[]", json::array(), false},
      {200, "  {\"version\":\"2\"}\n", json({{"version", "2"}}), false},
      {204, "", std::nullopt, false},
      {200, "同意", std::nullopt, false},
      {200, std::string(kServiceBodyLimit + 1, ' '), std::nullopt, false},
      {404, R"({"version":"1"})", std::nullopt, true},
      {500, "", std::nullopt, true},
  };
  const Command kPublic{"fetch_public_json", "/doc.json", "拉取模型清单失败", "远程清单不是合法 JSON"};
  for (const Command& cmd : {kAgreement, kNotices, kPublic}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(cmd.name) + " " + std::to_string(c.status) + " " + c.body.substr(0, 20));
      fake_.route("GET", cmd.path, answer(c.status, {}, c.body));
      // Compares pointers, not characters. It works because the list holds copies of the structs,
      // and a copied `name` still points at the same literal.
      const json args = cmd.name == kPublic.name ? json{{"url", fake_.base_url() + cmd.path}} : json::object();
      if (c.value) {
        EXPECT_EQ(ok(cmd.name, args), *c.value);
      } else {
        const std::string want = c.status_text ? std::string(cmd.status_text) + " (" + std::to_string(c.status) + ")"
                                               : std::string(cmd.json_text);
        EXPECT_EQ(err(cmd.name, args), want);
      }
    }
    // Requests add up over all cases of one path, so a single retry, say after the 500, would make
    // the count too high.
    EXPECT_EQ(fake_.requests_to(cmd.path).size(), cases.size()) << "one attempt each";
  }
}

TEST_F(DocumentsTest, TheBodyIsReadInTheCharacterSetItNames) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string text;
  };
  // The body is converted to UTF-8 before parsing. Parameter names match in either case and values
  // may be quoted; a byte order mark is dropped. With no character set named, the stray byte FF
  // turns into U+FFFD instead of spoiling the document, and an unknown set is read as UTF-8.
  const std::vector<Case> cases = {
      {"application/json; charset=GBK", "\"\xD6\xD0\xCE\xC4\"", "中文"},
      {"application/json;Charset=\"iso-8859-1\"", "\"caf\xE9\"", "café"},
      {"application/json; charset=utf-8", "\xEF\xBB\xBF\"ok\"", "ok"},
      {"application/json", "\"a\xFF\"", "a\xEF\xBF\xBD"},
      {"application/json; charset=no-such-set", "\"\xE4\xB8\xAD\"", "中"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    fake_.route("GET", "/notices", answer(200, {{"Content-Type", c.content_type}}, c.body));
    EXPECT_EQ(ok("fetch_notices"), json(c.text));
  }
}

TEST_F(DocumentsTest, TransportFailuresNameTheEndpoint) {
  test::ScopedEnv closed("LUMAVESTA_SERVICE_URL", "https://127.0.0.1:" + std::to_string(fake_.closed_port()));
  // `rfind` with position 0 looks only at the start, so this is a prefix test; what follows the
  // "；" is left open.
  EXPECT_EQ(err("fetch_notices").rfind("连不上中转站；", 0), 0u);

  // Promises 100 bytes and sends one.
  test::RawServer broken([](int, int fd) {
    test::RawServer::read_request(fd);
    test::RawServer::write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n{");
  });
  const std::string text = err("fetch_public_json", {{"url", broken.base_url() + "/x.json"}});
  EXPECT_EQ(text.rfind("request to " + broken.base_url() + "/x.json failed；", 0), 0u)
      << "a body that breaks off fails before the status is looked at: " << text;
}

// The agreement waits 8 seconds, the notices 20: an answer that takes 12
// seconds reaches only the notices.
TEST_F(DocumentsTest, TheAgreementGivesUpSoonerThanTheNotices) {
  test::ScriptedResponse slow = answer(200, {}, R"({"items":[]})");
  slow.delay = std::chrono::seconds(12);
  fake_.route("GET", "/agreement", slow);
  fake_.route("GET", "/notices", slow);
  // Both paths serve the same slow answer, so the outcomes differ only by each command's own time
  // limit.
  EXPECT_EQ(err("fetch_agreement").rfind("中转站长时间没有响应（超时）；", 0), 0u);
  EXPECT_EQ(ok("fetch_notices"), json({{"items", json::array()}}));
}

}  // namespace
}  // namespace lv
