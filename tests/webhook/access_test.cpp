// The platform road: requests and their retries, the reading of replies,
// the rate windows, the token cache and the signatures.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/run_sync.hpp"
#include "webhook/access.hpp"
#include "webhook/deliver.hpp"
#include "webhook/webhook_fixture.hpp"

namespace lv::test {

using webhook::Platform;
using webhook::PlatformReply;
using webhook::WebhookTarget;

namespace {

// Expected from two separate places: a refusal by the local rate windows, and a platform reply
// with status 429 or a rate code such as 45009, 11232 or 130101. Changing the wording therefore
// means changing both paths together.
const char* const kTooFast = "群机器人发太快了，等一分钟再跑";
// Covers a connection dropped on the last permitted attempt, and also status 0 or a 5xx status
// handed to parse_official.
const char* const kNoConnection = "连不上平台，检查网络或代理";
const std::string kWeComSend = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k";

// With drop set the caller gets no status at all, so the client call ends in a CommandError and
// not in a reply.
ScriptedResponse dropped() {
  ScriptedResponse r;
  r.drop = true;
  return r;
}

// The error text of a failing call, "" when it succeeds.
template <class F>
std::string error_of(F f) {
  // Only CommandError is turned into text. Any other exception leaves the helper and fails the
  // test, so a wrong exception type cannot pass as a wrong message.
  try {
    f();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "";
}

// Fills just the fields named here and leaves the rest at their defaults. A test that needs the
// signing secret sets t.secret itself, before it builds a mask from the target.
WebhookTarget robot(Platform platform, const std::string& id, const std::string& url,
                    std::optional<webhook::WebhookApp> app = std::nullopt, const std::string& app_secret = "") {
  WebhookTarget t;
  t.item.id = id;
  t.item.platform = platform;
  t.item.app = std::move(app);
  t.url = url;
  t.app_secret = app_secret;
  return t;
}

}  // namespace

// The step of 0 leaves time to the tests, which move it with FakeClock::advance or by assigning
// FakeClock::now(). The checks one millisecond either side of a limit, and two signatures expected
// to carry the same timestamp, depend on that. The platform itself is played by PlatformHosts,
// which answers by path and records the requests it gets.
class WebhookAccess : public WebhookTest {
 protected:
  std::int64_t clock_step_ms() const override { return 0; }
  Runtime& rt() { return h_.runtime(); }
};

// A 429, a 5xx or a drop earns post_json one more attempt, and whatever that attempt brings is
// final. An upload gets a single attempt, whatever comes back.
TEST_F(WebhookAccess, PostJsonRetriesOnceAtOnceAndMultipartNever) {
  struct Case {
    const char* what;
    std::vector<ScriptedResponse> answers;
    std::string outcome;  // "status:body" or the error
    std::size_t requests;
  };
  // In "500 then 429" the 500 causes a second request. Its 429 would also qualify for a retry, but
  // the second answer is final, so the count stays at 2 and the 429 is returned as a reply, not
  // thrown. Only two drops in a row end in an error, since then there is no answer to return.
  const std::vector<Case> cases = {
      {"429 then 200", {json_answer(429, "slow"), json_answer(200, "fine")}, "200:fine", 2},
      {"5xx twice: the second answer stands", {json_answer(502, "a"), json_answer(503, "b")}, "503:b", 2},
      {"500 then 429", {json_answer(500, ""), json_answer(429, "again")}, "429:again", 2},
      {"a drop then 200", {dropped(), json_answer(200, "back")}, "200:back", 2},
      {"two drops", {dropped(), dropped()}, kNoConnection, 2},
      {"400 is an answer", {json_answer(400, "bad")}, "400:bad", 1},
      {"200 at once", {json_answer(200, "{}")}, "200:{}", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, because the exact request count below must not include requests
    // from the case before.
    PlatformHosts hosts;
    hosts.route_sequence("/cgi-bin/webhook/send", c.answers);
    // The keys are out of order at both levels, and the text holds a quote and non-ASCII
    // characters, so the expected body shows sorting, escaping and unescaped UTF-8 at once.
    const json body{{"z", 1}, {"a", "中文 \"q\""}, {"m", {{"y", true}, {"b", nullptr}}}};
    const std::vector<HttpHeader> headers{{"X-First", "1"}, {"X-Second", "2"}};
    // post_json returns error statuses as ordinary replies. Throwing the reply as a CommandError
    // lets error_of yield one string for both results: "503:b" for an answer, the plain sentence
    // for a failed connection.
    const std::string outcome = error_of([&] {
      const PlatformReply r = run_sync(rt(), webhook::post_json(rt(), kWeComSend, body, headers));
      throw CommandError(std::to_string(r.status) + ":" + r.body);
    });
    EXPECT_EQ(outcome, c.outcome);
    const auto reqs = hosts.requests();
    ASSERT_EQ(reqs.size(), c.requests);
    // The loop covers the retry as well as the first attempt, so the second request must carry the
    // same body and headers as the first.
    for (const auto& req : reqs) {
      EXPECT_EQ(req.body, R"({"a":"中文 \"q\"","m":{"b":null,"y":true},"z":1})") << "compact, sorted, raw";
      EXPECT_EQ(req.header("Content-Type"), "application/json");
      ASSERT_GE(req.headers.size(), 2u);
      EXPECT_EQ(req.header("X-First"), "1");
      EXPECT_EQ(req.header("X-Second"), "2");
      EXPECT_EQ(req.header("Host"), "qyapi.weixin.qq.com");
    }
  }

  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "multipart dropped" : "multipart 500");
    PlatformHosts hosts;
    // The second scripted answer is a success that must stay unused: a retry would turn the
    // outcome into "200" and the request count into 2.
    hosts.route_sequence("/cgi-bin/webhook/upload_media", {drop ? dropped() : json_answer(500, "x"), json_answer(200, "{}")});
    const std::vector<MultipartPart> form{{"media", "bytes", std::string("a.bin"), std::nullopt}};
    const std::vector<HttpHeader> none;
    const std::string url = "https://qyapi.weixin.qq.com/cgi-bin/webhook/upload_media?key=k&type=file";
    const std::string outcome = error_of([&] {
      const PlatformReply r = run_sync(rt(), webhook::post_multipart(rt(), url, form, none));
      throw CommandError(std::to_string(r.status));
    });
    EXPECT_EQ(outcome, drop ? kNoConnection : "500");
    // These two size checks are ASSERTs because the lines after them index element 0, which must
    // exist.
    ASSERT_EQ(hosts.requests().size(), 1u);
    ASSERT_EQ(hosts.requests()[0].parts.size(), 1u);
    EXPECT_EQ(hosts.requests()[0].parts[0].name, "media");
    EXPECT_EQ(hosts.requests()[0].parts[0].filename, "a.bin");
    EXPECT_EQ(hosts.requests()[0].parts[0].data, "bytes");
  }
}

// parse_official looks at the status first for 429, 5xx and 0, and otherwise at the platform's own
// code in the body. It returns normally on success and throws one sentence on failure.
TEST_F(WebhookAccess, RepliesBecomeSuccessOrOneSentence) {
  // The hint for a DingTalk "send" that fails without a recognised code. A recognised one, such as
  // 130101, gets its own sentence instead.
  const std::string enterprise =
      "企业机器人发送失败：检查机器人是否已加进这个群、群会话 ID 和 RobotCode 是否正确、应用是否有机器人发消息权限";
  // Exactly the length at which a platform message is still quoted whole; one more character
  // brings in the clipped copy.
  const std::string eighty(80, 'x');
  struct Case {
    Platform platform;
    long status;
    std::string body;
    // Names the operation being reported. It matters to the wording: an unrecognised DingTalk
    // failure under "send" is given the enterprise hint.
    const char* label;
    std::string outcome;  // "" for success
  };
  // Success needs an integer zero: 0.0 and "0" are failures, and 9223372036854775808, one above
  // the signed 64-bit maximum, is an unknown code. Feishu may report the zero in either "code" or
  // "StatusCode". The platform's text follows in brackets unless the sentence already contains it,
  // as with 45009. With 81 characters the clipped copy ends in "…", so it differs and is appended.
  // Clipping counts characters, not bytes: 79 z plus "中文" keeps "中" as the 80th.
  const std::vector<Case> cases = {
      {Platform::WeCom, 200, R"({"errcode":0,"errmsg":"anything at all"})", "text", ""},
      {Platform::WeCom, 200, R"({"errcode":93000,"errmsg":"invalid webhook url"})", "text",
       "Webhook 失效：机器人可能已被删，或地址复制错了（invalid webhook url）"},
      {Platform::WeCom, 200, R"({"errcode":0.0,"errmsg":"float zero"})", "text", "float zero"},
      {Platform::WeCom, 200, R"({"errcode":9223372036854775808,"errmsg":"too big"})", "text", "too big"},
      {Platform::WeCom, 200, R"({"errcode":45009,"errmsg":"群机器人发太快了"})", "image", kTooFast},
      {Platform::WeCom, 200, R"({"errcode":40058})", "image", "消息内容不合法（多半是图片不符合要求）（群机器人请求失败）"},
      {Platform::WeCom, 200, "not json", "text", "群机器人请求失败"},
      {Platform::WeCom, 200, "", "text", "群机器人请求失败"},
      {Platform::Feishu, 200, R"({"code":0,"msg":"success"})", "text", ""},
      {Platform::Feishu, 200, R"({"StatusCode":0,"StatusMessage":"success"})", "text", ""},
      {Platform::Feishu, 200, R"({"code":19021,"StatusCode":0})", "text", ""},
      {Platform::Feishu, 200, R"({"code":"0","msg":"text code"})", "text", "text code"},
      {Platform::Feishu, 200, "<html>", "text", "群机器人请求失败"},
      {Platform::Feishu, 200, R"({"code":19024,"msg":""})", "text", "群里开了关键词，请在「关键词」里填其中一个"},
      {Platform::Feishu, 200, R"({"code":11232,"msg":"frequency limited"})", "text", std::string(kTooFast) + "（frequency limited）"},
      {Platform::Feishu, 400, R"({"code":19021,"msg":"sign match fail"})", "text",
       "签名校验失败：签名密钥不对，或电脑时间不准（sign match fail）"},
      {Platform::Feishu, 200, R"({"code":19022,"msg":"ip"})", "text", "群里开了 IP 白名单，本机出口 IP 不在里面（ip）"},
      {Platform::Feishu, 200, R"({"code":10003,"msg":"invalid param"})", "token", "App ID 或 App Secret 不对（invalid param）"},
      {Platform::Feishu, 200, R"({"code":234001,"msg":"no permission"})", "upload",
       "上传图片失败：检查应用是否开了机器人能力和「获取与上传图片或文件资源」权限，并已发布版本（no permission）"},
      {Platform::Feishu, 200, R"({"code":5,"msg":7,"message":"second"})", "text", "群机器人请求失败"},
      {Platform::Feishu, 200, R"({"code":5,"message":"second"})", "text", "second"},
      {Platform::DingTalk, 200, R"({"processQueryKey":"q"})", "send", ""},
      {Platform::DingTalk, 200, R"({"errcode":0})", "send", ""},
      {Platform::DingTalk, 200, "not json", "send", enterprise + "（群机器人请求失败）"},
      {Platform::DingTalk, 400, R"({"code":"x","message":"robot not in group"})", "send", enterprise + "（robot not in group）"},
      {Platform::DingTalk, 200, R"({"errcode":130101,"errmsg":"send too fast"})", "send", std::string(kTooFast) + "（send too fast）"},
      {Platform::DingTalk, 200, R"({"errcode":310000,"errmsg":"sign not match"})", "text",
       "签名或关键词不匹配（也可能是 IP 白名单）（sign not match）"},
      {Platform::DingTalk, 200, R"({"errcode":40089,"errmsg":"invalid appkey"})", "token", "AppKey 或 AppSecret 不对（invalid appkey）"},
      {Platform::DingTalk, 200, R"({"errcode":0,"errmsg":"ok"})", "upload", ""},
      {Platform::WeCom, 429, "", "text", kTooFast},
      {Platform::Feishu, 500, R"({"code":0})", "text", kNoConnection},
      {Platform::DingTalk, 503, "", "send", kNoConnection},
      {Platform::WeCom, 0, "", "text", kNoConnection},
      {Platform::WeCom, 403, "<html><body>Forbidden</body></html>", "text", "群机器人请求失败 (403)"},
      {Platform::Feishu, 404, "[1,2]", "text", "群机器人请求失败 (404)"},
      {Platform::WeCom, 200, R"({"errcode":1,"errmsg":")" + eighty + "\"}", "text", eighty},
      {Platform::WeCom, 200, R"({"errcode":1,"errmsg":")" + eighty + "y\"}", "text",
       eighty + "y（" + eighty + "…）"},
      {Platform::WeCom, 200, R"({"errcode":1,"errmsg":")" + std::string(79, 'z') + "中文\"}", "text",
       std::string(79, 'z') + "中文（" + std::string(79, 'z') + "中…）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(webhook::platform_text(c.platform)) + " " + std::to_string(c.status) + " " + c.body);
    // A default RobotMask knows no robot's values and applies the pattern rules alone, which is
    // enough for these bodies.
    EXPECT_EQ(error_of([&] { webhook::parse_official(c.platform, c.status, c.body, c.label, webhook::RobotMask()); }), c.outcome);
  }
}

TEST_F(WebhookAccess, OfficialMessagesAreMaskedBeforeTheyAreClipped) {
  // The key begins after 57 characters and is 28 long, so it ends at 85. Clipping at 80 first
  // would leave 23 characters of it, possibly in a shape the masking no longer recognises; hence
  // mask first, clip second.
  const std::string reply =
      R"({"errcode":93000,"errmsg":"bad https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=0123456789-secret-key-abcdef and more text to pass the limit"})";
  const webhook::RobotMask patterns;
  const std::string text = webhook::friendly_error(Platform::WeCom, json::parse(reply), "text", patterns);
  EXPECT_EQ(text.find("0123456789"), std::string::npos) << text;
  EXPECT_NE(text.find("key=***"), std::string::npos) << text;
  EXPECT_EQ(webhook::official_raw_message(Platform::DingTalk, json::parse(R"({"errmsg":"SECabcdef1234567890"})"), patterns),
            "SEC***");
  // A reply that is not an object still gives a usable sentence, so callers need not check the
  // parsed value first.
  EXPECT_EQ(webhook::official_raw_message(Platform::DingTalk, json(nullptr), patterns), "群机器人请求失败");
}

// A platform that echoes a robot's value without a marker: the pattern rules
// miss it, the robot's own mask does not, and the clipped copy holds no
// head of it either.
TEST_F(WebhookAccess, ARobotsOwnValuesAreMaskedWhereverTheyStand) {
  // It stands bare in the echoed texts, without the "key=" in front that the pattern rules can go
  // by.
  const std::string key = "b6f3c1d2-aaaa-4bbb-8ccc-0123456789ab";
  const std::string app_secret = "dT/9x+Qz=Lm4";  // no pattern rule takes it whole
  WebhookTarget wecom = robot(Platform::WeCom, "wh_mask", "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=" + key,
                              webhook::WebhookApp{"cli_mask", std::nullopt, std::nullopt}, app_secret);
  wecom.secret = "short";  // below the bound: an ordinary word, left alone
  // Built after the secret is assigned, so that the short value is really among those the mask has
  // to judge.
  const webhook::RobotMask mask(wecom);
  // Values are replaced as substrings, with no word boundary needed: the second case has a colon
  // directly before the key and a full stop directly after. The third has the percent-encoded form
  // in both hex cases, with "/" as %2F, "+" as %2B and "=" as %3D.
  const struct {
    std::string echoed;
    std::string shown;
  } cases[] = {
      {"invalid credential: " + key, "invalid credential: ***"},
      {"invalid credential:" + key + ".", "invalid credential:***."},
      {"bad app secret dT%2F9x%2BQz%3DLm4 or dT%2f9x%2bQz%3dLm4", "bad app secret *** or ***"},
      {"app_secret=" + app_secret + " too", "app_secret=*** too"},
      {"short and sweet", "short and sweet"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webhook::official_raw_message(Platform::WeCom, json{{"errmsg", c.echoed}}, mask), c.shown) << c.echoed;
  }
  // A secret with a space and every ASCII punctuation mark HTML names: a
  // form's "+" for the space, and each mark as its named reference (either
  // name where it has two, with or without the ";" where HTML allows that).
  WebhookTarget spaced = wecom;
  // The space and the marks make the written forms diverge widely, so the mask must recognise one
  // value under several encodings and still replace it from end to end.
  spaced.app_secret = "pa ss!\"#$%&'()*+,./:;<=>?@[\\]^_`{|}";
  const webhook::RobotMask spaced_mask(spaced);
  const std::string named =
      "pa&plus;ss&excl;&quot;&num;&dollar;&percnt;&amp;&apos;&lpar;&rpar;&ast;&plus;&comma;&period;&sol;&colon;&semi;"
      "&lt;&equals;&gt;&quest;&commat;&lsqb;&bsol;&rsqb;&Hat;&lowbar;&grave;&lcub;&verbar;&rcub;";
  const std::string other_names =
      "pa ss&excl;&QUOT;&num;&dollar;&percnt;&AMP;&apos;&lpar;&rpar;&midast;&plus;&comma;&period;&sol;&colon;&semi;"
      "&LT;&equals;&GT;&quest;&commat;&lbrack;&bsol;&rbrack;&Hat;&UnderBar;&DiacriticalGrave;&lbrace;&vert;&rbrace;";
  // Only the quote, "&", "<" and ">" are written as references here, without their semicolons; the
  // other marks stand as themselves. A form may thus mix encoded and plain characters.
  const std::string legacy = "pa ss!&quot#$%&amp'()*+,./:;&lt=&gt?@[\\]^_`{|}";
  // The last two rows guard against masking too much. Sharing the first characters with the secret
  // is not enough; the whole value has to match.
  const struct {
    std::string echoed;
    std::string shown;
  } spaced_cases[] = {
      {"bad: " + spaced.app_secret + " end", "bad: *** end"},
      {"bad: pa+ss!\"#$%&'()*+,./:;<=>?@[\\]^_`{|} end", "bad: *** end"},
      {"bad: pa+ss%21%22%23%24%25%26%27%28%29%2A%2B%2C.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D end",
       "bad: *** end"},
      {"bad: " + named + " end", "bad: *** end"},
      {"bad: " + other_names + " end", "bad: *** end"},
      {"bad: " + legacy + " end", "bad: *** end"},
      {"bad: pa&amp;plus;ss and pa&#43;ss stay", "bad: pa&amp;plus;ss and pa&#43;ss stay"},  // only its head
      {"pa ss is no secret alone", "pa ss is no secret alone"},
  };
  for (const auto& c : spaced_cases) {
    EXPECT_EQ(webhook::official_raw_message(Platform::WeCom, json{{"errmsg", c.echoed}}, spaced_mask), c.shown)
        << c.echoed;
  }

  // A secret with a space and no "+": a form's encoding writes the space as
  // "+" all the same, and its spaces and marks as escapes, two of them
  // one character apart.
  WebhookTarget plain = wecom;
  plain.app_secret = "ab c d/e/fg:h";
  const webhook::RobotMask plain_mask(plain);
  // The fourth form mixes %2F and %2f within one value, so hex case must be matched escape by
  // escape. The last is escaped twice: "%20" becomes "%2520" because its own percent sign turns
  // into %25.
  for (const char* form : {"ab+c+d/e/fg:h", "ab+c+d%2Fe%2Ffg%3Ah", "ab+c+d%2fe%2ffg%3ah", "ab+c+d%2Fe%2ffg%3Ah",
                           "ab%20c%20d%2Fe%2Ffg%3Ah", "ab%2520c%2520d%252Fe%252Ffg%253Ah"}) {
    const json reply{{"errmsg", std::string("bad: ") + form + " end"}};
    EXPECT_EQ(webhook::official_raw_message(Platform::WeCom, reply, plain_mask), "bad: *** end") << form;
  }

  // The key straddles the 80th character: the clipped copy would end in its head.
  const std::string reply = json{{"errcode", 1}, {"errmsg", std::string(60, 'x') + key}}.dump();
  // The message is 60 + 36 = 96 characters long, but masking shortens it to 63. That is under the
  // limit of 80, so no clipped copy is appended.
  const std::string text = error_of([&] { webhook::parse_official(Platform::WeCom, 200, reply, "text", mask); });
  EXPECT_EQ(text, std::string(60, 'x') + "***");
  // The control run: the same reply without the robot's values. Clipping at 80 keeps 80 - 60 = 20
  // characters of the key, the head searched for below. If the pattern rules ever caught this key,
  // the check above would prove nothing about the robot's own mask.
  const std::string unmasked =
      error_of([&] { webhook::parse_official(Platform::WeCom, 200, reply, "text", webhook::RobotMask()); });
  EXPECT_NE(unmasked.find(key.substr(0, 20)), std::string::npos) << "the fixture needs the robot's mask";
}

TEST_F(WebhookAccess, RateWindowsOnTheInjectedClock) {
  // Leaves the last argument of rate::take at its default, under which Feishu's gap is enforced.
  // The token-fetch calls further down pass false for it.
  auto take = [](const std::string& key, Platform p, bool app = false) {
    return error_of([&] { webhook::rate::take(key, p, app); });
  };
  // Feishu: 220 ms between takes; a refusal records nothing.
  EXPECT_EQ(take("f", Platform::Feishu), "");
  FakeClock::advance(219);
  EXPECT_EQ(take("f", Platform::Feishu), kTooFast);
  // The clock is now 220 ms past the first take. Had the refusal at 219 ms been recorded, only 1
  // ms would have passed since the latest entry and this take would fail.
  FakeClock::advance(1);
  EXPECT_EQ(take("f", Platform::Feishu), "");
  // A moment after now counts as 0 ms old.
  FakeClock::advance(-5'000);
  // The last take now lies 4,780 ms or more in the future. Counting it as fresh makes a clock set
  // back refuse, where a negative age might confuse the comparison.
  EXPECT_EQ(take("f", Platform::Feishu), kTooFast);
  // Undoes the step back and adds one full gap, so that the loop's first take is due.
  FakeClock::advance(5'000 + 220);
  // 100 per minute: 97 more spaced takes, then the 101st is refused.
  for (int i = 0; i < 97; ++i) {
    EXPECT_EQ(take("f", Platform::Feishu), "") << i;
    FakeClock::advance(220);
  }
  EXPECT_EQ(take("f", Platform::Feishu), "") << "the 100th";
  FakeClock::advance(220);
  // The gap has fully passed here, so only the full window can be the reason for the refusal.
  EXPECT_EQ(take("f", Platform::Feishu), kTooFast) << "the 101st";

  // A token fetch counts against the window but neither checks nor moves the gap.
  EXPECT_EQ(take("g", Platform::Feishu), "");
  FakeClock::advance(20);
  EXPECT_EQ(webhook::rate::gap_left_ms("g", Platform::Feishu), 200);
  // Granted although 200 ms of the gap remain. The next line still reads 200, not 220, which shows
  // that this take did not restart the gap.
  EXPECT_EQ(error_of([] { webhook::rate::take("g", Platform::Feishu, false, false); }), "");
  EXPECT_EQ(webhook::rate::gap_left_ms("g", Platform::Feishu), 200);
  FakeClock::advance(200);
  EXPECT_EQ(webhook::rate::gap_left_ms("g", Platform::Feishu), 0);
  EXPECT_EQ(take("g", Platform::Feishu), "");
  // The window holds two ordinary takes and one fetch, so 97 more fetches fill it to exactly 100.
  for (int i = 0; i < 97; ++i) EXPECT_EQ(error_of([] { webhook::rate::take("g", Platform::Feishu, false, false); }), "");
  EXPECT_EQ(error_of([] { webhook::rate::take("g", Platform::Feishu, false, false); }), kTooFast) << "the window is full";
  // Asked about the same key straight after a grant, DingTalk has nothing left to wait for: the
  // gap belongs to Feishu.
  EXPECT_EQ(webhook::rate::gap_left_ms("g", Platform::DingTalk), 0);

  struct Limit {
    Platform platform;
    bool app;
    int grants;
  };
  for (const Limit& l : {Limit{Platform::DingTalk, false, 18}, Limit{Platform::DingTalk, true, 20},
                         Limit{Platform::WeCom, false, 20}}) {
    // The suffix gives the two DingTalk limits separate windows; with one key the 18 takes of the
    // first run would count against the 20 of the second.
    const std::string key = std::string(webhook::platform_text(l.platform)) + (l.app ? "-app" : "");
    SCOPED_TRACE(key);
    const std::int64_t start = FakeClock::now();
    // The clock stands still, so all the grants share one timestamp and leave the window together
    // at start + 60,000.
    for (int i = 0; i < l.grants; ++i) EXPECT_EQ(take(key, l.platform, l.app), "") << i;
    EXPECT_EQ(take(key, l.platform, l.app), kTooFast);
    FakeClock::now() = start + 59'999;
    EXPECT_EQ(take(key, l.platform, l.app), kTooFast) << "59,999 ms old still counts";
    FakeClock::now() = start + 60'000;
    EXPECT_EQ(take(key, l.platform, l.app), "") << "60,000 ms old is gone";
  }
}

TEST_F(WebhookAccess, TokensAreCachedByHostAppAndSecret) {
  PlatformHosts hosts;
  const std::string token_path = "/open-apis/auth/v3/tenant_access_token/internal";
  // Held by shared pointer so that the route handler and the test use the same values: the test
  // changes the expiry between calls and reads the count afterwards.
  auto expire = std::make_shared<json>(600);
  auto served = std::make_shared<std::atomic<int>>(0);
  hosts.route(token_path, [expire, served](const RecordedRequest&) {
    // Each fetch hands out a new number, so comparing tokens tells a cached one from a fetched one
    // without counting requests.
    json reply{{"code", 0}, {"tenant_access_token", "t-" + std::to_string(++*served)}};
    if (!expire->is_null()) reply["expire"] = *expire;
    return json_answer(200, reply.dump());
  });
  const std::string hook = "/open-apis/bot/v2/hook/x";
  const webhook::WebhookApp app{"cli_app", std::nullopt, std::nullopt};
  const WebhookTarget a = robot(Platform::Feishu, "wh_a", "https://open.feishu.cn" + hook, app, "secret-a");
  auto token = [&](const WebhookTarget& t) { return run_sync(rt(), webhook::feishu_token(rt(), t)); };

  // Expiry E = T + 600 s: reused while E lies more than 300,000 ms ahead.
  const std::int64_t t0 = FakeClock::now();
  EXPECT_EQ(token(a), "t-1");
  EXPECT_EQ(hosts.requests().back().body, R"({"app_id":"cli_app","app_secret":"secret-a"})");
  // At T + 299,999 ms there are 300,001 ms left, just over the margin. One millisecond later
  // exactly 300,000 are left, which is no longer enough, and a new token is fetched.
  FakeClock::now() = t0 + 600'000 - 300'001;
  EXPECT_EQ(token(a), "t-1");
  FakeClock::now() = t0 + 600'000 - 300'000;
  EXPECT_EQ(token(a), "t-2");

  // Without "expire", or with a negative one: two hours.
  for (const json& e : {json(nullptr), json(-5)}) {
    *expire = e;
    // A jump of almost 28 hours, far beyond the lifetime of the token still cached, so that the
    // next call must fetch under the new "expire" value.
    const std::int64_t t1 = FakeClock::now() + 100'000'000;
    FakeClock::now() = t1;
    const std::string fresh = token(a);
    // 6,899,999 ms after the fetch, the last moment at which a two-hour token still has more than
    // the margin ahead.
    FakeClock::now() = t1 + 7'200'000 - 300'001;
    EXPECT_EQ(token(a), fresh) << e.dump();
    FakeClock::now() = t1 + 7'200'000 - 300'000;
    EXPECT_NE(token(a), fresh) << e.dump();
  }

  // Another robot with the same application and secret shares the token;
  // a different secret, or a Lark host, never does.
  *expire = 7200;
  // Longer than the two hours the cached token was given, so the count below starts with a real
  // fetch.
  FakeClock::advance(10'000'000);
  const int before = *served;
  const std::string shared = token(a);
  const WebhookTarget same = robot(Platform::Feishu, "wh_b", "https://open.feishu.cn" + hook, app, "secret-a");
  const WebhookTarget wrong = robot(Platform::Feishu, "wh_c", "https://open.feishu.cn" + hook, app, "wrong-secret");
  const WebhookTarget lark = robot(Platform::Feishu, "wh_d", "https://open.larksuite.com" + hook, app, "secret-a");
  EXPECT_EQ(token(same), shared);
  EXPECT_NE(token(wrong), shared);
  EXPECT_NE(token(lark), shared);
  // One fetch each for the first robot, the wrong secret and the Lark host; the robot that shares
  // the credentials adds none.
  EXPECT_EQ(*served - before, 3);
  // The token request follows the host of the robot's own URL, which is why the host has to be
  // part of the cache key.
  EXPECT_EQ(hosts.requests().back().header("Host"), "open.larksuite.com");
  EXPECT_EQ(hosts.requests().back().body, R"({"app_id":"cli_app","app_secret":"secret-a"})");

  // A robot without an application asks for nothing.
  EXPECT_EQ(error_of([&] { token(robot(Platform::Feishu, "wh_e", "https://open.feishu.cn" + hook)); }),
            "飞书机器人要填应用凭证才能发图");
  EXPECT_EQ(*served - before, 3);
}

TEST_F(WebhookAccess, TokenFailuresAndTheDingTalkWindow) {
  PlatformHosts hosts;
  struct Case {
    Platform platform;
    ScriptedResponse reply;
    std::string outcome;
  };
  // A success code without a token is still a failure, as the first row and the "expireIn" row
  // show. A 500 with an unreadable body gives the general sentence here, unlike parse_official,
  // which reports a lost connection for 5xx.
  const std::vector<Case> cases = {
      {Platform::Feishu, json_answer(200, R"({"code":0})"), "App ID 或 App Secret 不对"},
      {Platform::Feishu, json_answer(200, R"({"code":10014,"msg":"app secret invalid"})"),
       "App ID 或 App Secret 不对（app secret invalid）"},
      {Platform::Feishu, json_answer(500, "<html>"), "群机器人请求失败"},
      {Platform::DingTalk, json_answer(400, R"({"code":"invalidClientSecret","message":"bad secret"})"), "bad secret"},
      {Platform::DingTalk, json_answer(200, R"({"expireIn":7200})"), "群机器人请求失败"},
      {Platform::DingTalk, json_answer(200, R"({"errcode":40089,"errmsg":"bad key"})"), "AppKey 或 AppSecret 不对（bad key）"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    hosts.route(c.platform == Platform::Feishu ? "/open-apis/auth/v3/tenant_access_token/internal"
                                               : "/v1.0/oauth2/accessToken",
                c.reply);
    // A new robot id and application for each case keep the cases from sharing a cached token or a
    // rate window.
    const WebhookTarget t = robot(c.platform, "wh_fail" + std::to_string(++n), "https://open.feishu.cn/open-apis/bot/v2/hook/x",
                                  webhook::WebhookApp{"app" + std::to_string(n), "rc", "cid"}, "s");
    // The token itself is discarded: an unexpected success shows up as "" and fails against the
    // expected sentence.
    EXPECT_EQ(error_of([&] {
                if (c.platform == Platform::Feishu) {
                  run_sync(rt(), webhook::feishu_token(rt(), t));
                } else {
                  run_sync(rt(), webhook::dingtalk_token(rt(), t));
                }
              }),
              c.outcome);
  }

  // The DingTalk token takes from the robot's window with the limit 20, even
  // while the robot lacks its conversation id.
  hosts.route("/v1.0/oauth2/accessToken", json_answer(200, R"({"accessToken":"ding-at","expireIn":7200})"));
  // The URL is empty as well, so the fetch cannot depend on it; the request goes to the fixed host
  // checked below.
  const WebhookTarget incomplete =
      robot(Platform::DingTalk, "wh_incomplete", "", webhook::WebhookApp{"ak", "rc", std::nullopt}, "as");
  // Without a conversation id the robot is held to the limit of 18, as a plain DingTalk robot is.
  // The refused take is not recorded, so the fetch is the 19th entry: too many for 18, within 20.
  for (int i = 0; i < 18; ++i) webhook::take_rate("wh_incomplete", incomplete.item, incomplete.app_secret);
  EXPECT_EQ(error_of([&] { webhook::take_rate("wh_incomplete", incomplete.item, incomplete.app_secret); }), kTooFast);
  EXPECT_EQ(run_sync(rt(), webhook::dingtalk_token(rt(), incomplete)), "ding-at");
  const auto fetched = hosts.requests().back();
  EXPECT_EQ(fetched.header("Host"), "api.dingtalk.com");
  EXPECT_EQ(fetched.body, R"({"appKey":"ak","appSecret":"as"})");
}

TEST_F(WebhookAccess, SignaturesMatchTheOpensslOracle) {
  for (const auto& [ts, secret] : std::vector<std::pair<std::string, std::string>>{
           {"1700000000", "feishu-secret"}, {"0", ""}, {"1699999999", "密钥+/="}}) {
    // For Feishu the timestamp and secret together form the HMAC key and the message is empty.
    // DingTalk, below, uses the secret as key and signs the text.
    EXPECT_EQ(webhook::sign_feishu(ts, secret), openssl_hmac_base64(ts + "\n" + secret, "")) << ts;
  }
  // Milliseconds are cut down to whole seconds, not rounded: 1,700,000,123,456 becomes 1700000123.
  FakeClock::now() = 1'700'000'123'456;
  EXPECT_EQ(webhook::now_secs_str(), "1700000123");
  FakeClock::now() = 0;
  EXPECT_EQ(webhook::now_secs_str(), "0");

  // DingTalk: HMAC keyed with the secret over "{ms}\n{secret}", escaped, and
  // joined with "&" or "?".
  FakeClock::now() = 1'700'000'123'456;
  const std::string secret = "SEC0123456789abcdef";
  std::string expected;
  for (char c : openssl_hmac_base64(secret, "1700000123456\n" + secret)) {
    // These are the only characters in Base64 output that need escaping in a query. A bare "+"
    // could be read there as a space and spoil the signature.
    expected += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  }
  // Makes sure the sample really ends in padding, so that the escape for "=" is exercised.
  EXPECT_TRUE(expected.ends_with("%3D"));
  EXPECT_EQ(webhook::dingtalk_signed_url("https://oapi.dingtalk.com/robot/send?access_token=t", secret),
            "https://oapi.dingtalk.com/robot/send?access_token=t&timestamp=1700000123456&sign=" + expected);
  // The address has no query yet, so the timestamp opens one with "?". The signature matches the
  // one above because the clock has not moved and the address is not part of the signed text.
  EXPECT_EQ(webhook::dingtalk_signed_url("https://oapi.dingtalk.com/robot/send", secret),
            "https://oapi.dingtalk.com/robot/send?timestamp=1700000123456&sign=" + expected);
}

}  // namespace lv::test
