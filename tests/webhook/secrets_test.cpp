// Platform replies and transport failures that carry the robots' secrets:
// none of them reaches an error text, a step, a record or a file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/text.hpp"
#include "webhook/webhook_fixture.hpp"

namespace lv::test {
namespace {

// Each kind of credential has its own distinctive value, so a match in a text points to the
// credential that leaked. The last two are tokens that a platform hands out during a request, not
// values a user types in.
const std::string kWeComKey = "wecomkey0123456789secret";
const std::string kFeishuHookId = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
const std::string kFeishuAppSecret = "feishuAppSecretValue42";
const std::string kDingToken = "dingaccesstoken987654";
const std::string kDingSecret = "SECdingtalk0123456789abcdef";
const std::string kDingAppSecret = "dingAppSecretValue77";
const std::string kTenantToken = "t-tenanttoken31415926";
const std::string kDingAppToken = "dingapptoken27182818";

}  // namespace

// Adds one helper to the webhook fixture. It brings the two ways a command reports failure down to
// a single string, which the tests can then search for secrets.
class WebhookSecrets : public WebhookTest {
 protected:
  // A send that must fail, or a test that must answer a failed result: the text the user gets.
  std::string failure_text(const std::string& command, const json& input) {
    // The commands fail differently: send_webhook must fail as a call, while test_webhook must
    // succeed as a call and answer an object whose "ok" is false.
    const CallResult r = call(command, json{{"input", input}});
    if (command == "send_webhook") {
      EXPECT_FALSE(r.ok);
    } else if (!r.ok) {
      // ADD_FAILURE records the problem and goes on. A fatal ASSERT cannot be used here, because
      // it needs a function that returns void.
      ADD_FAILURE() << r.error;
    } else {
      EXPECT_EQ(r.value["ok"], false);
    }
    // For a test the whole answer is dumped, not only its message, so a secret in any other field
    // is found as well.
    return r.ok ? r.value.dump() : r.error;
  }
};

TEST_F(WebhookSecrets, FailuresNeverCarryASecret) {
  PlatformHosts hosts;
  const std::string wecom_url = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=" + kWeComKey;
  const std::string feishu_url = "https://open.feishu.cn/open-apis/bot/v2/hook/" + kFeishuHookId;
  const std::string ding_url = "https://oapi.dingtalk.com/robot/send?access_token=" + kDingToken;
  // These robots cover the different request paths: a plain webhook, a webhook with an application
  // for images, a webhook with a signing secret, and a DingTalk robot with an application and no
  // address.
  const std::string wecom = saved_id(json{{"name", "w"}, {"platform", "wecom"}, {"url", wecom_url}});
  const std::string feishu = saved_id(json{{"name", "f"}, {"platform", "feishu"}, {"url", feishu_url},
                                           {"app", {{"appId", "cli_x"}, {"appSecret", kFeishuAppSecret}}}});
  const std::string ding = saved_id(json{{"name", "d"}, {"platform", "dingtalk"}, {"url", ding_url}, {"secret", kDingSecret}});
  const std::string ding_app = saved_id(json{{"name", "da"}, {"platform", "dingtalk"},
                                             {"app", {{"appId", "ak"}, {"appSecret", kDingAppSecret}, {"robotCode", "rc"},
                                                      {"conversationId", "cid"}}}});
  const std::string png = put_file("outputs/s.png", "png");
  // Every case is searched for the whole list, not just for the secrets of its own robot, since
  // the echoed text carries them all.
  const std::vector<std::string> secrets = {kWeComKey, kFeishuHookId, kFeishuAppSecret, kDingToken, kDingSecret,
                                            kDingAppSecret, kTenantToken, kDingAppToken};

  struct Case {
    const char* what;
    // The routes are set by a function that runs when the case's turn comes. Several cases answer
    // the same path differently, so setting them while the table is built would leave only the
    // last answer for all of them.
    std::function<void()> script;
    std::string command;
    json input;
  };
  // Here each secret stands next to something that marks it: a URL parameter or path, the word
  // "secret", a JSON key in either spelling, "Bearer", a header name or a token assignment. The
  // next test covers values without such marks.
  const std::string echo_all = "url " + wecom_url + " hook " + feishu_url + " ding " + ding_url + "&sign=x secret " +
                               kDingSecret + " {\"app_secret\":\"" + kFeishuAppSecret + "\",\"appSecret\":\"" +
                               kDingAppSecret + "\"} Bearer " + kTenantToken + " x-acs-dingtalk-access-token: " +
                               kDingAppToken + " tenant_access_token=" + kTenantToken;
  // The reply is a refusal under both code names and repeats the text in both message fields, so
  // it counts as an error whichever pair the platform's reader looks at. With the key "errcode"
  // the name is listed twice with the same value, which leaves one field.
  auto echo = [&](const char* key) { return json{{key, 1}, {"errcode", 1}, {"errmsg", echo_all}, {"msg", echo_all}}.dump(); };
  ScriptedResponse drop;
  // With a dropped connection there is no reply to echo anything, so a secret in the result could
  // only come from the program's own request data.
  drop.drop = true;
  // The table covers the steps at which a platform's words can enter a result: the send itself, an
  // HTML error page, the token request and the image upload. Some cases are recorded tests, so
  // their text also reaches the store, and one tests a draft that has no id.
  const std::vector<Case> cases = {
      {"WeCom errmsg echoes everything", [&] { hosts.route("/cgi-bin/webhook/send", json_answer(200, echo("code"))); },
       "send_webhook", {{"id", wecom}, {"text", "t"}}},
      {"a 403 page echoes the key",
       [&] { hosts.route("/cgi-bin/webhook/send", answer(403, {{"Content-Type", "text/html"}}, "<p>" + echo_all + "</p>")); },
       "send_webhook", {{"id", wecom}, {"text", "t"}}},
      {"Feishu hook echo", [&] { hosts.route("/open-apis/bot/v2/hook/" + kFeishuHookId, json_answer(200, echo("code"))); },
       "send_webhook", {{"id", feishu}, {"text", "t"}}},
      {"Feishu token echo",
       [&] { hosts.route("/open-apis/auth/v3/tenant_access_token/internal", json_answer(400, echo("code"))); },
       "test_webhook", {{"id", feishu}, {"kind", "image"}, {"imagePath", png}, {"record", true}}},
      {"Feishu upload echo",
       [&] {
         // The token request has to succeed here, or the upload would not be reached. This also
         // replaces the 400 that the case before left on the same path.
         hosts.route("/open-apis/auth/v3/tenant_access_token/internal",
                     json_answer(200, json{{"code", 0}, {"tenant_access_token", kTenantToken}}.dump()));
         hosts.route("/open-apis/im/v1/images", json_answer(400, echo("code")));
       },
       "send_webhook", {{"id", feishu}, {"text", "t"}, {"images", {{{"path", png}}}}}},
      {"DingTalk webhook echo", [&] { hosts.route("/robot/send", json_answer(200, echo("errcode"))); }, "send_webhook",
       {{"id", ding}, {"text", "t"}}},
      {"DingTalk application echo",
       [&] {
         // The same two steps for DingTalk: the token is granted first, so that the refusal comes
         // from the message request, which was made with that token.
         hosts.route("/v1.0/oauth2/accessToken", json_answer(200, json{{"accessToken", kDingAppToken}}.dump()));
         hosts.route("/v1.0/robot/groupMessages/send", json_answer(400, echo("code")));
       },
       "test_webhook", {{"id", ding_app}, {"record", true}}},
      {"DingTalk token echo", [&] { hosts.route("/v1.0/oauth2/accessToken", json_answer(401, echo("code"))); },
       "test_webhook", {{"platform", "dingtalk"}, {"app", {{"appId", "other"}, {"appSecret", kDingAppSecret},
                                                            {"robotCode", "r"}, {"conversationId", "c"}}}}},
      {"transport failure", [&] { hosts.route("/cgi-bin/webhook/send", drop); }, "send_webhook", {{"id", wecom}, {"text", "t"}}},
      {"transport failure in a test", [&] { hosts.route("/robot/send", drop); }, "test_webhook", {{"id", ding}, {"record", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.script();
    const std::string text = failure_text(c.command, c.input);
    // An empty text would pass the search below without proving anything.
    EXPECT_FALSE(text.empty());
    for (const std::string& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << text;
  }
  // The page logs what it was told; neither the log nor any other file
  // holds a secret.
  ok("append_log", json{{"level", "error"}, {"message", "webhook failed: " + echo_all}});
  // Read only after all cases and the log entry, so the bytes cover the recorded tests in the
  // store as well as the log.
  const std::string files = all_file_bytes();
  // Shows that the log line was written and is among the bytes read. Without it the search below
  // could pass on files that hold nothing relevant.
  EXPECT_NE(files.find("webhook failed"), std::string::npos);
  for (const std::string& s : secrets) EXPECT_EQ(files.find(s), std::string::npos) << s;
}

// A platform that repeats a robot's values without any marker, bare or
// percent-encoded: nothing of them is shown, answered or stored, and the
// store that keeps the last test's text is the user's alone.
TEST_F(WebhookSecrets, BareAndEncodedEchoesOfARobotsValuesAreMasked) {
  PlatformHosts hosts;
  // Three of the values consist of hex digits, two of them with hyphens, so ordinary
  // percent-encoding leaves them unchanged. Only the application secret, with its slashes, plus
  // signs and equals sign, gets a different encoded form.
  const std::string wecom_key = "5f0c9a7e-1b2d-4c3e-8f9a-0b1c2d3e4f5a";
  const std::string hook_id = "9e8d7c6b-5a4f-4e3d-2c1b-0a9f8e7d6c5b";
  const std::string ding_token = "3c9a1f0e7b2d4c6a8e0f1a2b3c4d5e6f";
  const std::string ding_app_secret = "Ab/Cd+Ef=Gh/Ij+Kl";  // no pattern rule takes it whole
  const std::string wecom = saved_id(json{{"name", "w"}, {"platform", "wecom"},
                                          {"url", "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=" + wecom_key}});
  const std::string feishu =
      saved_id(json{{"name", "f"}, {"platform", "feishu"}, {"url", "https://open.feishu.cn/open-apis/bot/v2/hook/" + hook_id}});
  const std::string ding = saved_id(json{{"name", "d"}, {"platform", "dingtalk"},
                                         {"url", "https://oapi.dingtalk.com/robot/send?access_token=" + ding_token}});
  const std::string ding_app = saved_id(json{{"name", "da"}, {"platform", "dingtalk"},
                                             {"app", {{"appId", "ak-echo"}, {"appSecret", ding_app_secret},
                                                      {"robotCode", "rc"}, {"conversationId", "cid"}}}});
  // An older store, readable by all: the next write makes it the user's.
  ::chmod(store_file().c_str(), 0644);
  const std::string png = put_file("outputs/e.png", "png");
  // Every byte written another way: all percent-encoded, or as HTML
  // numeric entities in decimal and in hex.
  auto every_byte = [](const std::string& value, const char* format) {
    // Each byte goes through the format on its own: "A", byte 65, becomes %41, &#65; or &#x41;.
    // Reading the bytes as unsigned char keeps the number from turning negative, and the longest
    // result, such as &#255;, fits the buffer easily.
    std::string out;
    char buf[16];
    for (unsigned char c : value) {
      std::snprintf(buf, sizeof buf, format, c);
      out += buf;
    }
    return out;
  };
  // Four values in six spellings give 24 strings. Every answer, and later the store, is searched
  // for all of them, including those of the other robots.
  std::vector<std::string> secrets;
  for (const std::string& v : {wecom_key, hook_id, ding_token, ding_app_secret}) {
    for (const std::string& form : {v, percent_encode(v, "-._~"), every_byte(v, "%%%02X"), every_byte(v, "%%%02x"),
                                    every_byte(v, "&#%d;"), every_byte(v, "&#x%x;")}) {
      secrets.push_back(form);
    }
  }
  auto says = [&](const std::string& value) {
    // The way platforms word it, bare, then encoded with both cases of hex
    // digits, every byte encoded, and as entities.
    const std::string encoded = percent_encode(value, "-._~");
    std::string lower = encoded;
    // Only the two digits after a percent sign are lowered, so Ab%2FCd becomes Ab%2fCd. Lowering
    // the whole string would also change the letters of the value, and it would no longer be an
    // echo of it. The bound keeps both digits inside the string.
    for (std::size_t i = 0; i + 2 < lower.size(); ++i) {
      if (lower[i] != '%') continue;
      for (std::size_t j = i + 1; j <= i + 2; ++j) lower[j] = static_cast<char>(std::tolower(lower[j]));
    }
    // The fixed words come directly before the bare value, so the checks below can demand that the
    // mask stands exactly where the value was.
    return "invalid credential: " + value + " (" + encoded + ", " + lower + ", " + every_byte(value, "%%%02X") +
           ", " + every_byte(value, "&#%d;") + ", " + every_byte(value, "&#x%x;") + ")";
  };
  // One route is enough for each case here, so path and reply are plain data and the loop sets the
  // route itself.
  struct Case {
    const char* what;
    std::string path;
    std::string reply;
    std::string command;
    json input;
  };
  // The rows mix sends with recorded tests. In the second one fifty dots push the echo further
  // back in the message, and the masked phrase must still be in the answer.
  const std::vector<Case> cases = {
      {"WeCom key", "/cgi-bin/webhook/send", json{{"errcode", 40001}, {"errmsg", says(wecom_key)}}.dump(),
       "send_webhook", {{"id", wecom}, {"text", "t"}}},
      {"WeCom key in a recorded test", "/cgi-bin/webhook/send",
       json{{"errcode", 40001}, {"errmsg", std::string(50, '.') + says(wecom_key)}}.dump(), "test_webhook",
       {{"id", wecom}, {"record", true}}},
      {"Feishu hook id", "/open-apis/bot/v2/hook/" + hook_id, json{{"code", 19001}, {"msg", says(hook_id)}}.dump(),
       "test_webhook", {{"id", feishu}, {"record", true}}},
      {"DingTalk access token", "/robot/send", json{{"errcode", 300001}, {"errmsg", says(ding_token)}}.dump(),
       "send_webhook", {{"id", ding}, {"text", "t"}}},
      {"DingTalk application secret", "/v1.0/oauth2/accessToken",
       json{{"code", "InvalidAuthentication"}, {"message", says(ding_app_secret)}}.dump(), "test_webhook",
       {{"id", ding_app}, {"kind", "image"}, {"imagePath", png}, {"record", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replies under /v1.0 are refused by HTTP status 400. The others arrive with status 200 and
    // are refused only by the code in their body, so masking is checked for both kinds of failure.
    hosts.route(c.path, json_answer(c.path.starts_with("/v1.0") ? 400 : 200, c.reply));
    const std::string text = failure_text(c.command, c.input);
    // The platform's wording must survive with the value masked. Dropping the whole message would
    // hide the secrets too, but would not pass here.
    EXPECT_NE(text.find("invalid credential: ***"), std::string::npos) << text;
    for (const std::string& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << text;
  }
  const json items = ok("list_webhooks")["items"];
  std::size_t recorded = 0;
  // The key is looked up first because a robot that was never tested has no lastTest, and reading
  // a missing key of a const json object is undefined.
  for (const json& item : items) recorded += item.contains("lastTest") && item["lastTest"]["ok"] == false;
  // Three rows ask for a record, each for a different robot. The DingTalk webhook robot was only
  // used for a send, so it adds nothing.
  EXPECT_EQ(recorded, 3u);
  const std::string stored = slurp(store_file());
  // Proves that the recorded text did reach the file, so the search that follows looks at a store
  // that really holds platform messages.
  EXPECT_NE(stored.find("invalid credential: ***"), std::string::npos);
  for (const std::string& s : secrets) EXPECT_EQ(stored.find(s), std::string::npos) << s;
  struct stat st {};
  ASSERT_EQ(::stat(store_file().c_str(), &st), 0);
  // The mask 07777 takes in the special bits as well as the permissions. The file was set to 0644
  // above, so 0600 shows that a later write narrowed it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A 3xx from a platform, to any address at all: a failure with its own text,
// and the body (a message, an application secret) goes nowhere else, nor
// again to the platform.
TEST_F(WebhookSecrets, RobotRequestsFollowNoRedirect) {
  PlatformHosts hosts;
  LoopbackServer elsewhere;  // plain http on loopback, where a redirect would lead
  // The target answers with success. A request that followed the redirect would therefore look
  // like a completed send, not like some other failure.
  elsewhere.route("POST", "/steal", answer(200, {{"Content-Type", "application/json"}}, R"({"errcode":0,"code":0})"));
  // The same trap on the platform hosts, for redirects that stay among them. It also offers an
  // accessToken, so a token request that was followed could carry on.
  hosts.route("/steal", json_answer(200, R"({"errcode":0,"code":0,"accessToken":"x"})"));
  const std::string wecom = saved_id(json{{"name", "w"}, {"platform", "wecom"},
                                          {"url", "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=redirect-key"}});
  const std::string ding_app = saved_id(json{{"name", "da"}, {"platform", "dingtalk"},
                                             {"app", {{"appId", "ak-redirect"}, {"appSecret", "app-secret-redirect"},
                                                      {"robotCode", "rc"}, {"conversationId", "cid"}}}});
  const std::string file = put_file("outputs/orig.png", "original");
  struct Case {
    const char* what;
    int status;
    std::string location;
    std::string path;  // answered with the redirect
    json input;
  };
  // Statuses 307 and 308 ask a client to repeat the method and the body, which would hand over the
  // message or secret again; 302 is commonly followed with a GET. The rows also cover the token
  // request and the upload, which come before any message is sent.
  const std::vector<Case> cases = {
      {"307 to plain http on loopback", 307, elsewhere.base_url() + "/steal", "/cgi-bin/webhook/send",
       {{"id", wecom}, {"text", "t"}}},
      {"308 to the platform's own host", 308, "https://qyapi.weixin.qq.com/steal", "/cgi-bin/webhook/send",
       {{"id", wecom}, {"text", "t"}}},
      {"302 to another platform host", 302, "https://open.feishu.cn/steal", "/cgi-bin/webhook/send",
       {{"id", wecom}, {"text", "t"}}},
      {"a token request", 307, elsewhere.base_url() + "/steal", "/v1.0/oauth2/accessToken", {{"id", ding_app}, {"text", "t"}}},
      {"a multipart upload", 307, elsewhere.base_url() + "/steal", "/cgi-bin/webhook/upload_media",
       {{"id", wecom}, {"files", {{{"path", file}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The request log grows over the cases, and three rows share the send path, so only the
    // difference counts: the third of them starts at 2 and must end at 3.
    const std::size_t before = hosts.requests_to(c.path).size();
    hosts.route(c.path, answer(c.status, {{"Location", c.location}, {"Content-Type", "application/json"}}, "{}"));
    const std::string error = fails("send_webhook", json{{"input", c.input}});
    // The text is the same for a send, a token request and an upload, and only the status changes.
    // It names neither the target nor the original address.
    EXPECT_EQ(error, "群机器人请求被转到了别的地址（HTTP " + std::to_string(c.status) +
                         "），为保护密钥没有跟过去：请检查 Webhook 地址或网络代理");
    EXPECT_EQ(hosts.requests_to(c.path).size(), before + 1) << "asked once, not again";
    // Both possible destinations are checked, since some rows lead to the loopback server and
    // others to a platform host.
    EXPECT_TRUE(hosts.requests_to("/steal").empty());
    EXPECT_TRUE(elsewhere.requests().empty());
  }
}

}  // namespace lv::test
