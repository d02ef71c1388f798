/*
 * Runs the market commands by name against a fake service and checks both ends of each call: the
 * JSON or error text the caller gets, and the requests the service recorded. A test sets up the
 * account and routes, calls commands through ok and err, then compares the recorded requests,
 * which also lets it prove that something was not sent. LUMAVESTA_SERVICE_URL decides where the
 * commands go, and several tests point it elsewhere for a while. The texts are compared exactly,
 * so rewording one in the market code means changing it here too.
 */
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/loopback_server.hpp"
#include "templates/market.hpp"
#include "templates/market_fixture.hpp"

namespace lv {
namespace {

using test::answer;
using test::MarketTest;

TEST_F(MarketTest, EachCommandSendsItsRequestWithTheBearerOnlyWhereNeeded) {
  sign_in();
  fake_.market_item({{"id", "abc-DEF_09"}, {"name", "猫"}});
  fake_.route("GET", "/templates/submissions/x", answer(404, {}, ""));
  // Several slashes at the end of the base still give one.
  test::ScopedEnv base("LUMAVESTA_SERVICE_URL", fake_.base_url() + "//");

  const json item = {{"id", "abc-DEF_09"}, {"name", "猫"}};
  // Null arguments count as absent: the target expected below has no query string.
  EXPECT_EQ(ok("template_market_list", {{"cursor", nullptr}, {"q", nullptr}}),
            json({{"items", json::array({item})}, {"nextCursor", nullptr}}));
  EXPECT_EQ(ok("template_market_get", {{"id", "abc-DEF_09"}}), item);
  EXPECT_EQ(ok("template_market_like", {{"id", "abc-DEF_09"}}), json({{"likeCount", 1}, {"liked", true}}));
  EXPECT_EQ(ok("template_market_unlike", {{"id", "abc-DEF_09"}}), json({{"likeCount", 0}, {"liked", false}}));
  EXPECT_EQ(ok("template_market_installed", {{"id", "abc-DEF_09"}}), json::object());
  EXPECT_EQ(ok("template_my_submissions"), json({{"items", json::array()}}));
  fake_.route("POST", "/templates/submissions/s-1/withdraw", answer(200, {}, " "));
  EXPECT_EQ(ok("template_withdraw", {{"id", "s-1"}}), json::object()) << "a blank body is an empty object";
  // Taken just before template_session, so the last check measures what that one call adds: at
  // most one touch.
  const std::size_t touches = fake_.requests_to("/auth/session/touch").size();
  EXPECT_EQ(ok("template_session"), json({{"ok", true}}));

  struct Line {
    std::string method;
    std::string target;
    bool bearer;
  };
  // Rows are matched to the recorded requests by position, so a new call above needs its row at
  // the same place. The account is signed in throughout, yet listing and reporting an install go
  // without the bearer.
  const std::vector<Line> want = {
      {"GET", "/templates/market", false},
      {"GET", "/templates/market/abc-DEF_09", true},
      {"POST", "/templates/market/abc-DEF_09/like", true},
      {"DELETE", "/templates/market/abc-DEF_09/like", true},
      {"POST", "/templates/market/abc-DEF_09/install", false},
      {"GET", "/templates/submissions", true},
      {"POST", "/templates/submissions/s-1/withdraw", true},
  };
  const auto sent = market_requests();
  ASSERT_EQ(sent.size(), want.size()) << "template_session sends nothing of its own";
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(sent[i].method, want[i].method);
    EXPECT_EQ(sent[i].target, want[i].target);
    // nullopt means the header is absent, which is not the same as an empty one.
    EXPECT_EQ(sent[i].header("Authorization"),
              want[i].bearer ? std::optional<std::string>("Bearer tok") : std::nullopt);
    EXPECT_EQ(sent[i].body, "");
  }
  EXPECT_LE(fake_.requests_to("/auth/session/touch").size(), touches + 1);
}

// Each argument is trimmed first and encoded after, and one that is blank or null takes its whole
// parameter with it.
TEST_F(MarketTest, TheListQueryIsEncodedAndBlankPartsLeftOut) {
  struct Case {
    json args;
    std::string target;
  };
  // " c/2~ " loses its outer spaces, "/" becomes %2F and "~" stays. 猫 is three bytes in UTF-8,
  // hence %E7%8C%AB, and a space is %20, not "+".
  const std::vector<Case> cases = {
      {{{"cursor", "  "}, {"q", "猫 cat"}}, "/templates/market?q=%E7%8C%AB%20cat"},
      {{{"cursor", "c1"}, {"q", "a&b=c"}}, "/templates/market?cursor=c1&q=a%26b%3Dc"},
      {{{"cursor", " c/2~ "}}, "/templates/market?cursor=c%2F2~"},
      {json::object(), "/templates/market"},
      {{{"q", "\t"}, {"cursor", nullptr}}, "/templates/market"},
  };
  for (const Case& c : cases) ok("template_market_list", c.args);
  // Looked up by path without the query, so all five requests are found under one key.
  const auto sent = fake_.requests_to("/templates/market");
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sent[i].target, cases[i].target);
  EXPECT_EQ(market::urlencoding_lite("A-z.0_~ /é"), "A-z.0_~%20%2F%C3%A9");
}

// An id becomes part of the request path and, for a download, the name of an inbox folder, so
// separators, dots, blanks and non-ASCII letters are refused. Signing in first rules out a missing
// session as the cause of the error.
TEST_F(MarketTest, BadIdsAreRefusedBeforeAnythingElse) {
  sign_in();
  for (const char* id : {"", " abc", "a/b", "a.b", "模板", "a b", "../x", "abc\n"}) {
    for (const char* command : {"template_market_get", "template_market_like", "template_market_unlike",
                                "template_market_installed", "template_withdraw", "template_market_download"}) {
      SCOPED_TRACE(std::string(command) + " [" + id + "]");
      EXPECT_EQ(err(command, {{"id", id}}), "编号无效");
    }
  }
  EXPECT_TRUE(market_requests().empty());
  EXPECT_TRUE(fake_.requests_to("/auth/session/touch").empty()) << "not even the session is touched";
  // A missing id fails while the arguments are read, with a different text from an id that is
  // present but malformed.
  EXPECT_EQ(err("template_market_get", json::object()),
            "invalid args `id` for command `template_market_get`: command template_market_get missing required key id");
}

// A row with a value expects success; a row without one expects its text as the error.
TEST_F(MarketTest, AnswersBecomeAValueOrTheirText) {
  struct Case {
    int status;
    std::string body;
    std::optional<json> value;
    std::string text;
  };
  const std::string unavailable = "模板服务暂时不可用";
  // The service's own error text is shown, trimmed, when it is a non-blank string. The rows with a
  // link, localhost, an address, "error sending request" or "/templates/" get a general text
  // instead; the first and fourth of these match in other letter cases too, the path does not. The
  // fallback depends on the status: 401 asks for the email to be verified again. The oversized
  // bodies are kServiceBodyLimit spaces plus two brackets, so two bytes over the limit.
  const std::vector<Case> cases = {
      {200, "", json::object(), ""},
      {200, " \n\t", json::object(), ""},
      {201, R"({"ok":1})", json({{"ok", 1}}), ""},
      {200, "ok", std::nullopt, "模板服务返回无法解析"},
      {200, "[" + std::string(kServiceBodyLimit, ' ') + "]", std::nullopt, unavailable},
      {500, R"({"error":"名称重复"})", std::nullopt, "名称重复"},
      {401, R"({"error":" 名称重复 "})", std::nullopt, "名称重复"},
      {401, "", std::nullopt, "请重新验证邮箱"},
      {401, R"({"error":7})", std::nullopt, "请重新验证邮箱"},
      {500, R"({"error":"  "})", std::nullopt, unavailable},
      {500, "<html>oops</html>", std::nullopt, unavailable},
      {503, R"({"error":"see HTTPS://x.example"})", std::nullopt, unavailable},
      {503, R"({"error":"LocalHost down"})", std::nullopt, unavailable},
      {503, R"({"error":"at 127.0.0.1:9"})", std::nullopt, unavailable},
      {503, R"({"error":"Error Sending Request"})", std::nullopt, unavailable},
      {404, R"({"error":"no /templates/x"})", std::nullopt, unavailable},
      {404, R"({"error":"no /TEMPLATES/x"})", std::nullopt, "no /TEMPLATES/x"},
      {401, "[" + std::string(kServiceBodyLimit, ' ') + "]", std::nullopt, "请重新验证邮箱"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    // Setting the route again replaces the answer of the row before.
    fake_.route("POST", "/templates/market/m1/install", answer(c.status, {}, c.body));
    if (c.value) {
      EXPECT_EQ(ok("template_market_installed", {{"id", "m1"}}), *c.value);
    } else {
      EXPECT_EQ(err("template_market_installed", {{"id", "m1"}}), c.text);
    }
  }
  EXPECT_EQ(fake_.requests_to("/templates/market/m1/install").size(), cases.size()) << "one attempt each";
  // The last argument is the fallback for an answer without a usable error text.
  EXPECT_EQ(market::fail_http(502, "", "送审失败"), "送审失败");
}

// Timeout and Connect have texts of their own; the other three kinds share the general one.
TEST(MarketTransport, EachFailureKindHasItsText) {
  struct Case {
    HttpFailure kind;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{HttpFailure::Timeout, "模板市场长时间没有响应"},
                                          {HttpFailure::Connect, "连不上模板市场"},
                                          {HttpFailure::Transfer, "暂时连不上模板市场"},
                                          {HttpFailure::BodyTooLarge, "暂时连不上模板市场"},
                                          {HttpFailure::Cancelled, "暂时连不上模板市场"}}) {
    // The detail holds a link, so a text that let it through would not match.
    EXPECT_EQ(market::transport_error(HttpError(c.kind, 7, {"detail https://secret"})), c.text);
  }
}

TEST_F(MarketTest, RequestsWithoutAnAnswerGetTheTransportTexts) {
  // A refused port, a server whose certificate is not trusted, and no base.
  test::LoopbackServer untrusted(test::TestCa().issue({"127.0.0.1"}));
  // A failed certificate check counts as not connecting, like the refused port. An empty base gets
  // the general text, since there is nothing to connect to.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://127.0.0.1:" + std::to_string(fake_.closed_port()), "连不上模板市场"},
      {untrusted.base_url(), "连不上模板市场"},
      {"", "暂时连不上模板市场"},
  };
  for (const auto& [url, text] : cases) {
    SCOPED_TRACE(url);
    test::ScopedEnv base("LUMAVESTA_SERVICE_URL", url);
    EXPECT_EQ(err("template_market_list"), text);
    EXPECT_EQ(err("template_market_get", {{"id", "m1"}}), text);
  }
}

TEST_F(MarketTest, WithoutASessionNothingAuthorisedIsSent) {
  fake_.market_item({{"id", "m1"}});
  for (const char* command : {"template_market_like", "template_market_unlike", "template_withdraw"}) {
    EXPECT_EQ(err(command, {{"id", "m1"}}), "请重新验证邮箱") << command;
  }
  EXPECT_EQ(err("template_my_submissions"), "请重新验证邮箱");
  // Name and summary are filled in, so the missing session is the one reason left to refuse.
  EXPECT_EQ(err("template_submit", {{"pack", json::object()}, {"files", json::array()}, {"name", "n"}, {"summary", "s"}}),
            "请重新验证邮箱");
  EXPECT_TRUE(market_requests().empty());

  // Reading an item needs no session: it goes anonymously.
  EXPECT_EQ(ok("template_market_get", {{"id", "m1"}}), json({{"id", "m1"}}));
  EXPECT_EQ(ok("template_session"), json({{"ok", false}}));
  // An ended session is no session either.
  write_secret("session-token", "tok");
  // Read as seconds or as milliseconds since the epoch, 1000 falls in January 1970, so the session
  // is long over although the token is still stored.
  write_account(R"({"version":1,"nickname":"n","email":"a@b.com","emailVerifiedAt":5,"sessionExpiresAt":1000})");
  EXPECT_EQ(err("template_market_like", {{"id", "m1"}}), "请重新验证邮箱");
  EXPECT_EQ(ok("template_market_get", {{"id", "m1"}}), json({{"id", "m1"}}));
  const auto sent = market_requests();
  // Of all the calls above, just the two reads reached the market.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) EXPECT_EQ(r.header("Authorization"), std::nullopt);
}

// A token is stored but the account file does not parse. Reading an item can do without a session
// and goes on; the session check reports the damage instead of answering {"ok": false}, which
// would look like being signed out.
TEST_F(MarketTest, AFailedRefreshReadsAnonymouslyButFailsTheSessionCheck) {
  fake_.market_item({{"id", "m1"}});
  write_secret("session-token", "tok");
  write_account("{not json");
  EXPECT_EQ(ok("template_market_get", {{"id", "m1"}}), json({{"id", "m1"}}));
  EXPECT_EQ(err("template_session"), "账号数据损坏");
  const auto sent = fake_.requests_to("/templates/market/m1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
}

// The base is plain http while a session exists. Commands that must carry the bearer fail before
// sending, and the read, which can do without it, goes out anonymously.
TEST_F(MarketTest, TheBearerGoesOnlyToAnHttpsBase) {
  sign_in();
  test::LoopbackServer plain;
  plain.route("GET", "/templates/market/m1", answer(200, {}, R"({"id":"m1"})"));
  test::ScopedEnv base("LUMAVESTA_SERVICE_URL", plain.base_url());
  EXPECT_EQ(err("template_market_like", {{"id", "m1"}}), "暂时连不上模板市场");
  EXPECT_EQ(err("template_my_submissions"), "暂时连不上模板市场");
  EXPECT_EQ(ok("template_market_get", {{"id", "m1"}}), json({{"id", "m1"}}));
  const auto sent = plain.requests();
  std::size_t market = 0;
  for (const auto& r : sent) {
    // Other paths are passed over; the count is about the market's requests.
    if (r.path.rfind("/templates", 0) != 0) continue;
    ++market;
    EXPECT_EQ(r.header("Authorization"), std::nullopt) << r.target;
  }
  EXPECT_EQ(market, 1u) << "only the anonymous read went out";
}

// Commands that need the service fail with the same text as an empty base, while template_session
// still answers from what is stored.
TEST_F(MarketTest, LocalModeSendsNothing) {
  sign_in();
  repoint(test::Pointing{.local_mode = true});
  EXPECT_EQ(err("template_market_list"), "暂时连不上模板市场");
  EXPECT_EQ(err("template_market_like", {{"id", "m1"}}), "暂时连不上模板市场");
  EXPECT_EQ(ok("template_session"), json({{"ok", true}})) << "the stored session decides";
  EXPECT_TRUE(market_requests().empty());
}

}  // namespace
}  // namespace lv
