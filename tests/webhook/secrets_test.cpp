// Platform replies and transport failures that carry the robots' secrets:
// none of them reaches an error text, a step, a record or a file.
#include <gtest/gtest.h>

#include "webhook/webhook_fixture.hpp"

namespace lv::test {
namespace {

const std::string kWeComKey = "wecomkey0123456789secret";
const std::string kFeishuHookId = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
const std::string kFeishuAppSecret = "feishuAppSecretValue42";
const std::string kDingToken = "dingaccesstoken987654";
const std::string kDingSecret = "SECdingtalk0123456789abcdef";
const std::string kDingAppSecret = "dingAppSecretValue77";
const std::string kTenantToken = "t-tenanttoken31415926";
const std::string kDingAppToken = "dingapptoken27182818";

}  // namespace

class WebhookSecrets : public WebhookTest {};

TEST_F(WebhookSecrets, FailuresNeverCarryASecret) {
  PlatformHosts hosts;
  const std::string wecom_url = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=" + kWeComKey;
  const std::string feishu_url = "https://open.feishu.cn/open-apis/bot/v2/hook/" + kFeishuHookId;
  const std::string ding_url = "https://oapi.dingtalk.com/robot/send?access_token=" + kDingToken;
  const std::string wecom = saved_id(json{{"name", "w"}, {"platform", "wecom"}, {"url", wecom_url}});
  const std::string feishu = saved_id(json{{"name", "f"}, {"platform", "feishu"}, {"url", feishu_url},
                                           {"app", {{"appId", "cli_x"}, {"appSecret", kFeishuAppSecret}}}});
  const std::string ding = saved_id(json{{"name", "d"}, {"platform", "dingtalk"}, {"url", ding_url}, {"secret", kDingSecret}});
  const std::string ding_app = saved_id(json{{"name", "da"}, {"platform", "dingtalk"},
                                             {"app", {{"appId", "ak"}, {"appSecret", kDingAppSecret}, {"robotCode", "rc"},
                                                      {"conversationId", "cid"}}}});
  const std::string png = put_file("outputs/s.png", "png");
  const std::vector<std::string> secrets = {kWeComKey, kFeishuHookId, kFeishuAppSecret, kDingToken, kDingSecret,
                                            kDingAppSecret, kTenantToken, kDingAppToken};

  struct Case {
    const char* what;
    std::function<void()> script;
    std::string command;
    json input;
  };
  const std::string echo_all = "url " + wecom_url + " hook " + feishu_url + " ding " + ding_url + "&sign=x secret " +
                               kDingSecret + " {\"app_secret\":\"" + kFeishuAppSecret + "\",\"appSecret\":\"" +
                               kDingAppSecret + "\"} Bearer " + kTenantToken + " x-acs-dingtalk-access-token: " +
                               kDingAppToken + " tenant_access_token=" + kTenantToken;
  auto echo = [&](const char* key) { return json{{key, 1}, {"errcode", 1}, {"errmsg", echo_all}, {"msg", echo_all}}.dump(); };
  ScriptedResponse drop;
  drop.drop = true;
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
         hosts.route("/open-apis/auth/v3/tenant_access_token/internal",
                     json_answer(200, json{{"code", 0}, {"tenant_access_token", kTenantToken}}.dump()));
         hosts.route("/open-apis/im/v1/images", json_answer(400, echo("code")));
       },
       "send_webhook", {{"id", feishu}, {"text", "t"}, {"images", {{{"path", png}}}}}},
      {"DingTalk webhook echo", [&] { hosts.route("/robot/send", json_answer(200, echo("errcode"))); }, "send_webhook",
       {{"id", ding}, {"text", "t"}}},
      {"DingTalk application echo",
       [&] {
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
    const CallResult r = call(c.command, json{{"input", c.input}});
    const std::string text = r.ok ? r.value.dump() : r.error;
    if (c.command == "send_webhook") {
      EXPECT_FALSE(r.ok);
    } else {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.value["ok"], false);
    }
    EXPECT_FALSE(text.empty());
    for (const std::string& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << text;
  }
  // The page logs what it was told; neither the log nor any other file
  // holds a secret.
  ok("append_log", json{{"level", "error"}, {"message", "webhook failed: " + echo_all}});
  const std::string files = all_file_bytes();
  EXPECT_NE(files.find("webhook failed"), std::string::npos);
  for (const std::string& s : secrets) EXPECT_EQ(files.find(s), std::string::npos) << s;
}

}  // namespace lv::test
