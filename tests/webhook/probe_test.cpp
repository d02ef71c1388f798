// The connection test: how the robot is resolved, its steps, its record.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "webhook/access.hpp"
#include "webhook/webhook_fixture.hpp"

namespace fs = std::filesystem;

namespace lv::test {
namespace {

// Exercises the test_webhook command, which tries a robot and reports its steps, each with a label
// and, on failure, a message. The robot comes from the input alone for a draft, or from the input
// completed by the store for a saved id; the request then takes the platform's text or image road.
// A robot that cannot be resolved rejects the command, while a refusal during the test is a failed
// step in a successful answer. Tables of cases share one PlatformHosts, so routes and recorded
// requests carry over from case to case.
const std::string kWeComUrl = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=probe-key";
const std::string kFeishuUrl = "https://open.feishu.cn/open-apis/bot/v2/hook/feed-beef";
const std::string kFeishuHook = "/open-apis/bot/v2/hook/feed-beef";
const std::string kFeishuToken = "/open-apis/auth/v3/tenant_access_token/internal";
const std::string kFeishuImages = "/open-apis/im/v1/images";

// The message key exists only on failure. Steps are compared as whole JSON values, so a message on
// a successful step would make a test fail.
json step(const char* label, bool ok, const std::string& message = "") {
  json s{{"label", label}, {"ok", ok}};
  if (!ok) s["message"] = message;
  return s;
}

}  // namespace

class WebhookProbe : public WebhookTest {
 protected:
  // Expects the command itself to succeed, which it also does when the robot's test failed; the
  // outcome is in the ok field of the value. Use refused for input that is rejected before any
  // step.
  json test(const json& input) { return ok("test_webhook", json{{"input", input}}); }
  std::string refused(const json& input) { return fails("test_webhook", json{{"input", input}}); }
};

TEST_F(WebhookProbe, TextTestsSendLikeACanvasWould) {
  PlatformHosts hosts;
  hosts.route("/cgi-bin/webhook/send", json_answer(200, R"({"errcode":0})"));
  // A draft: no id, nothing stored, the default text, the keyword rule.
  EXPECT_EQ(test({{"platform", "wecom"}, {"url", kWeComUrl}, {"keyword", "测试"}, {"text", " \n"}, {"record", true}}),
            (json{{"ok", true}, {"steps", {step("发到群里", true)}}}));
  // White space counts as no text, so the default is sent. It already contains the keyword 测试, and
  // nothing is put in front of it.
  EXPECT_EQ(json::parse(hosts.requests().back().body)["text"]["content"], "Lumavesta 测试消息");
  EXPECT_FALSE(fs::exists(store_file())) << "a draft with record stores nothing";

  test({{"platform", "wecom"}, {"url", kWeComUrl}, {"keyword", "kw"}, {"text", "hello"}});
  EXPECT_EQ(json::parse(hosts.requests().back().body)["text"]["content"], "kw hello");

  // A card test sends only the id, name, platform and keyword; the rest
  // comes from the store, and the outcome is recorded.
  const std::string id = saved_id(json{{"name", "卡片"}, {"platform", "wecom"}, {"url", kWeComUrl}});
  EXPECT_EQ(test({{"id", id}, {"name", "卡片"}, {"platform", "wecom"}, {"keyword", ""}, {"record", true}})["ok"], true);
  const json item = ok("list_webhooks")["items"][0];
  EXPECT_EQ(item["lastTest"]["ok"], true);
  EXPECT_EQ(item["lastTest"]["message"], "已发到群里");
  // The input had no address, so the key in the target can only have come from the saved robot.
  EXPECT_EQ(hosts.requests().back().target, "/cgi-bin/webhook/send?key=probe-key");

  // A platform refusal is a failed step, recorded masked and clipped.
  const std::string long_msg = "invalid webhook url https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=probe-key " +
                               std::string(100, 'z');
  hosts.route("/cgi-bin/webhook/send",
              json_answer(200, json{{"errcode", 93000}, {"errmsg", long_msg}}.dump()));
  const json failed = test({{"id", id}, {"record", true}});
  EXPECT_EQ(failed["ok"], false);
  const std::string message = failed["steps"][0]["message"];
  EXPECT_TRUE(message.starts_with("Webhook 失效：机器人可能已被删，或地址复制错了（invalid webhook url")) << message;
  // The key must be gone from the answer to the caller too, not just from the stored record.
  EXPECT_EQ(message.find("probe-key"), std::string::npos);
  const json recorded = ok("list_webhooks")["items"][0]["lastTest"];
  EXPECT_EQ(recorded["ok"], false);
  const std::string kept = recorded["message"];
  // The length is counted in characters, not bytes: 80 are kept and the ellipsis is the 81st. A
  // cut at 80 bytes would keep far fewer of the Chinese ones.
  EXPECT_EQ(count_scalars(kept), 81u) << kept;
  EXPECT_TRUE(kept.ends_with("…"));
  EXPECT_EQ(kept, std::string(first_scalars(message, 80)) + "…");
}

TEST_F(WebhookProbe, RobotsAreResolvedFromTheInputTheStoreOrDefaults) {
  PlatformHosts hosts;
  hosts.route("/cgi-bin/webhook/send", json_answer(200, R"({"errcode":0})"));
  hosts.route("/v1.0/oauth2/accessToken", json_answer(200, R"({"accessToken":"at","expireIn":7200})"));
  hosts.route("/v1.0/robot/groupMessages/send", json_answer(200, R"({"processQueryKey":"q"})"));
  const json ding_app{{"appId", "ak"}, {"appSecret", "as"}, {"robotCode", "rc"}, {"conversationId", "cid"}};
  struct Case {
    const char* what;
    json input;
    std::string outcome;  // "ok" or the error
  };
  const std::string feishu_id = saved_id(json{{"name", "f"}, {"platform", "feishu"}, {"url", kFeishuUrl}});
  // Input fields win over stored ones, one by one: the saved Feishu robot tested as WeCom keeps
  // its Feishu address and fails the platform check. The missing-address error tells the two kinds
  // of robot apart: a draft is asked to fill it in, a well-formed id to save it first. An id with
  // nothing after wh_ counts as a draft.
  const std::vector<Case> cases = {
      {"DingTalk draft with a complete application needs no URL", {{"platform", "dingtalk"}, {"app", ding_app}}, "ok"},
      {"the same without application", {{"platform", "dingtalk"}}, "请填写 Webhook"},
      {"a draft without platform", {{"url", kWeComUrl}}, "群机器人配置无效"},
      {"an unknown platform", {{"platform", "Wecom"}, {"url", kWeComUrl}}, "群机器人配置无效"},
      {"a draft's address breaks the rules", {{"platform", "wecom"}, {"url", "http://qyapi.weixin.qq.com/x"}},
       "Webhook 必须是 https"},
      {"a robot id not in the store, no URL", {{"id", "wh_unknown"}, {"platform", "wecom"}}, "请先保存 Webhook"},
      {"a robot id not in the store, no platform", {{"id", "wh_unknown"}}, "群机器人配置无效"},
      {"a robot id not in the store with a URL", {{"id", "wh_unknown"}, {"platform", "wecom"}, {"url", kWeComUrl}}, "ok"},
      {"another platform with the stored URL", {{"id", feishu_id}, {"platform", "wecom"}},
       "这个地址不是飞书 / 钉钉 / 企微的官方机器人"},
      {"an id of another form is a draft", {{"id", "wh_"}, {"platform", "wecom"}}, "请填写 Webhook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Uses call instead of the helpers because the table mixes accepted and rejected input.
    const CallResult r = call("test_webhook", json{{"input", c.input}});
    if (c.outcome == "ok") {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.value["ok"], true) << r.value.dump();
    } else {
      EXPECT_EQ(r.error, c.outcome);
    }
  }
  // A keyring that cannot be opened rejects a saved robot's test, and its
  // delivery, before anything is sent.
  {
    // The count is taken first, since the cases above have already sent requests. The block ends
    // the changed environment before the store is read again below.
    const std::size_t before = hosts.requests().size();
    ScopedEnv env("LUMAVESTA_CREDENTIALS", "unknown-store");
    EXPECT_TRUE(refused({{"id", feishu_id}}).starts_with("无法打开系统凭据库: "));
    EXPECT_TRUE(fails("send_webhook", json{{"input", {{"id", feishu_id}, {"text", "t"}}}}).starts_with("无法打开系统凭据库: "));
    EXPECT_EQ(hosts.requests().size(), before);
  }
  // Nothing was recorded for the unknown id.
  EXPECT_EQ(ok("list_webhooks")["items"].size(), 1u);
  // The DingTalk draft went through the application.
  EXPECT_EQ(hosts.requests_to("/v1.0/robot/groupMessages/send").size(), 1u);

  // Every draft shares the one "draft" window.
  FakeClock::step() = 0;
  const webhook::WebhookItem item{"draft", "n", webhook::Platform::WeCom, "", 0, std::nullopt, std::nullopt};
  // The cases above have already used part of this window, so the loop takes until it is refused
  // instead of counting. It ends only because the clock stands still; with moving time old takes
  // would expire.
  while (true) {
    try {
      webhook::take_rate("draft", item, "");
    } catch (const CommandError&) {
      break;
    }
  }
  // Here the full window is reported as a failed step, whereas send_webhook returns the same text
  // as its error.
  EXPECT_EQ(test({{"platform", "wecom"}, {"url", kWeComUrl}}),
            (json{{"ok", false}, {"steps", {step("发到群里", false, "群机器人发太快了，等一分钟再跑")}}}));
}

TEST_F(WebhookProbe, ImageTestsWalkThePlatformsRoad) {
  PlatformHosts hosts;
  hosts.route("/cgi-bin/webhook/send", json_answer(200, R"({"errcode":0})"));
  hosts.route(kFeishuHook, json_answer(200, R"({"code":0})"));
  const std::string png = put_file("outputs/probe.png", "png-bytes");
  const json app{{"appId", "cli_probe"}, {"appSecret", "probe-app-secret"}};
  const json feishu_draft{{"platform", "feishu"}, {"url", kFeishuUrl}, {"app", app}, {"kind", "image"}, {"imagePath", png}};
  struct Case {
    const char* what;
    json input;
    std::function<void()> script;
    json steps;
  };
  // The answer is captured by value because the returned function runs later, when its case comes
  // up.
  auto route_token = [&](ScriptedResponse r) { return [&hosts, r] { hosts.route(kFeishuToken, r); }; };
  const ScriptedResponse token_ok = json_answer(200, R"({"code":0,"tenant_access_token":"tok","expire":7200})");
  // The order of the cases matters, as a route stays until it is replaced: the last case scripts
  // only the upload and relies on the good token set by the one before it. The step list ends at
  // the first failure, and input that fails before any request is reported under the posting step.
  // The padded kind is trimmed and still means an image test.
  const std::vector<Case> cases = {
      {"no image path", {{"platform", "wecom"}, {"url", kWeComUrl}, {"kind", "image"}}, [] {},
       {step("发到群里", false, "请提供测试图片")}},
      {"Feishu without application", {{"platform", "feishu"}, {"url", kFeishuUrl}, {"kind", "image"}, {"imagePath", png}},
       [] {}, {step("发到群里", false, "另有 1 张图片没发：飞书机器人要填应用凭证才能发图")}},
      {"an image outside the data directory", {{"platform", "wecom"}, {"url", kWeComUrl}, {"kind", " image "},
                                               {"imagePath", "/etc/hostname"}},
       [] {}, {step("发到群里", false, "图片文件找不到了")}},
      {"WeCom posts at once", {{"platform", "wecom"}, {"url", kWeComUrl}, {"kind", "image"}, {"imagePath", png}}, [] {},
       {step("发到群里", true)}},
      {"token refused", feishu_draft, route_token(json_answer(200, R"({"code":10014,"msg":"app secret invalid"})")),
       {step("获取凭证", false, "App ID 或 App Secret 不对（app secret invalid）")}},
      {"upload failed", feishu_draft,
       [&] {
         hosts.route(kFeishuToken, token_ok);
         hosts.route(kFeishuImages, json_answer(400, R"({"code":234001,"msg":"denied"})"));
       },
       {step("获取凭证", true),
        step("上传图片", false,
             "上传图片失败：检查应用是否开了机器人能力和「获取与上传图片或文件资源」权限，并已发布版本（denied）")}},
      {"Feishu all the way", feishu_draft,
       [&] { hosts.route(kFeishuImages, json_answer(200, R"({"code":0,"data":{"image_key":""}})")); },
       {step("获取凭证", true), step("上传图片", true), step("发到群里", true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.script();
    const json r = test(c.input);
    EXPECT_EQ(r["steps"], c.steps);
    // A test passes only when it reached the posting step and that step succeeded; a good token or
    // upload alone is not enough.
    EXPECT_EQ(r["ok"], c.steps.back()["label"] == "发到群里" && c.steps.back()["ok"] == true);
  }
  // No token was asked for the robot without application, and the upload
  // carried the token just fetched.
  const auto uploads = hosts.requests_to(kFeishuImages);
  // One upload was refused and one succeeded; the case with the refused token did not get this
  // far.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads.back().header("Authorization"), "Bearer tok");
  // Part 0 is the image_type field, so the file is part 1.
  EXPECT_EQ(uploads.back().parts.at(1).filename, "probe.png");
  EXPECT_EQ(json::parse(hosts.requests_to(kFeishuHook).back().body)["content"]["image_key"], "");
  // DingTalk: token, upload to the robot host, post through the application.
  hosts.route("/v1.0/oauth2/accessToken", json_answer(200, R"({"accessToken":"ding-tok"})"));
  hosts.route("/media/upload", json_answer(200, R"({"errcode":0,"media_id":"@m1"})"));
  hosts.route("/v1.0/robot/groupMessages/send", json_answer(200, R"({"processQueryKey":"k"})"));
  const json ding{{"platform", "dingtalk"}, {"kind", "image"}, {"imagePath", png},
                  {"app", {{"appId", "ak"}, {"appSecret", "as"}, {"robotCode", "rc"}, {"conversationId", "cid"}}}};
  EXPECT_EQ(test(ding), (json{{"ok", true},
                              {"steps", {step("获取凭证", true), step("上传图片", true), step("发到群里", true)}}}));
  EXPECT_EQ(hosts.requests_to("/media/upload").back().query, "access_token=ding-tok&type=image");
  EXPECT_EQ(json::parse(hosts.requests_to("/v1.0/robot/groupMessages/send").back().body)["msgParam"],
            R"({"photoURL":"@m1"})");

  // "Image" in another case is a text test.
  hosts.route("/cgi-bin/webhook/send", json_answer(200, R"({"errcode":0})"));
  // The number of requests so far is the index of the next one, which makes the check below look
  // at this test's own message.
  const std::size_t before = hosts.requests().size();
  // Only white space around the kind is forgiven, not its case. No image path is given, so taking
  // this for an image test would fail.
  EXPECT_EQ(test({{"platform", "wecom"}, {"url", kWeComUrl}, {"kind", "Image"}})["ok"], true);
  EXPECT_EQ(json::parse(hosts.requests().at(before).body)["msgtype"], "text");
}

}  // namespace lv::test
