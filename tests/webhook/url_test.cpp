// The address rules, through save_webhook, and the form that is sent.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "webhook/url.hpp"
#include "webhook/webhook_fixture.hpp"

namespace lv::test {
namespace {

// The two refusal texts are compared with the command's error by equality, so a change to the
// wording in the command has to be made here too.
const char* const kNotOfficial = "这个地址不是飞书 / 钉钉 / 企微的官方机器人";
const char* const kNeedsHttps = "Webhook 必须是 https";

// One row of the address table. The platform string does double duty: it is sent as the draft's
// platform and is also the key that finds the robot and its starting address, so each value used
// in a row needs an entry in `first`.
struct UrlCase {
  const char* platform;
  std::string url;
  std::string outcome;  // "ok" or the error
};

}  // namespace

class WebhookUrlRules : public WebhookTest {};

// Runs each row as an update of an existing robot and checks two things: the command's answer, and
// which address the credential store holds afterwards.
TEST_F(WebhookUrlRules, EveryAddressPassesThePlatformsRules) {
  const std::string hook = "/open-apis/bot/v2/hook/0f1e2d3c-4b5a";
  // This prefix and the next end in "=", so text appended to them becomes the parameter's value;
  // used bare, they give an empty value, which has to be refused.
  const std::string ding = "/robot/send?access_token=";
  const std::string wecom = "/cgi-bin/webhook/send?key=";
  // Rows differ from an accepted address in one respect where possible. Query names are matched
  // after percent-decoding but with case kept: "ke%79" counts as "key", "KEY" does not. A value
  // that decodes to blanks, such as "%20+", counts as missing. The https message is for addresses
  // with another scheme; one with no scheme gets the general refusal.
  const std::vector<UrlCase> cases = {
      // Feishu and Lark
      {"feishu", "https://open.feishu.cn" + hook, "ok"},
      {"feishu", "https://open.larksuite.com" + hook, "ok"},
      {"feishu", "https://open.larkoffice.com" + hook, "ok"},
      {"feishu", "HTTPS://OPEN.FEISHU.CN" + hook, "ok"},
      {"feishu", "https://open.feishu.cn:8443" + hook, "ok"},
      {"feishu", "https://open.feishu.cn/extra" + hook, "ok"},
      {"feishu", "https://open.feishu.cn" + hook + "#fragment", "ok"},
      {"feishu", "https://name:pw@open.feishu.cn" + hook, "ok"},
      {"feishu", "http://open.feishu.cn" + hook, kNeedsHttps},
      {"feishu", "ftp://open.feishu.cn" + hook, kNeedsHttps},
      {"feishu", "https://open.feishu.cn/open-apis/bot/v2/hooks/x", kNotOfficial},
      {"feishu", "https://open.feishu.cn", kNotOfficial},
      {"feishu", "https://www.open.feishu.cn" + hook, kNotOfficial},
      {"feishu", "https://open.feishu.cn.evil.example" + hook, kNotOfficial},
      {"feishu", "https://open.feishu.cn@evil.example" + hook, kNotOfficial},
      {"feishu", "https://evil.example\\@open.feishu.cn" + hook, kNotOfficial},
      {"feishu", "https://open.feishu.cn\\.evil.example" + hook, kNotOfficial},
      {"feishu", "https://open.fei\tshu.cn" + hook, kNotOfficial},
      {"feishu", "https://open.feishu.cn\n" + hook, kNotOfficial},
      {"feishu", "https://open%2Efeishu.cn" + hook, kNotOfficial},
      {"feishu", "https://open.feishu.cn." + hook, kNotOfficial},
      {"feishu", "https://open.feishu\u3002cn" + hook, kNotOfficial},
      {"feishu", "https://ｏpen.feishu.cn" + hook, kNotOfficial},
      {"feishu", "https://127.0.0.1" + hook, kNotOfficial},
      {"feishu", "https://localhost" + hook, kNotOfficial},
      {"feishu", "https://[::1]" + hook, kNotOfficial},
      {"feishu", "open.feishu.cn" + hook, kNotOfficial},
      {"feishu", "not an address", kNotOfficial},
      {"feishu", "https://api.dingtalk.com/robot/send?access_token=t", kNotOfficial},
      // DingTalk
      {"dingtalk", "https://oapi.dingtalk.com" + ding + "t0", "ok"},
      {"dingtalk", "https://oapi.dingtalk.com/robot/send?x=1&&access_token=t0", "ok"},
      {"dingtalk", "https://oapi.dingtalk.com/robot/send", kNotOfficial},
      {"dingtalk", "https://oapi.dingtalk.com" + ding, kNotOfficial},
      {"dingtalk", "https://oapi.dingtalk.com" + ding + "%20+", kNotOfficial},
      {"dingtalk", "https://api.dingtalk.com" + ding + "t0", kNotOfficial},
      {"dingtalk", "https://oapi.dingtalk.com/robot/sent?access_token=t0", kNotOfficial},
      // WeCom
      {"wecom", "https://qyapi.weixin.qq.com" + wecom + "k-1", "ok"},
      {"wecom", "https://qyapi.weixin.qq.com" + wecom + "&key=k-1", "ok"},
      {"wecom", "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?ke%79=k-1", "ok"},
      {"wecom", "https://qyapi.weixin.qq.com" + wecom, kNotOfficial},
      {"wecom", "https://qyapi.weixin.qq.com" + wecom + "%20%09", kNotOfficial},
      {"wecom", "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?KEY=k-1", kNotOfficial},
      {"wecom", "https://qyapi.weixin.qq.com/cgi-bin/webhook/send#?key=k-1", kNotOfficial},
      {"wecom", "https://qyapi.weixin.qq.com.cn" + wecom + "k-1", kNotOfficial},
      {"wecom", "https://1.2.3.4" + wecom + "k-1", kNotOfficial},
  };
  // One saved robot per platform; every address is tried as its update, so
  // a refusal shows as the robot's URL left alone.
  std::map<std::string, std::string> ids;
  const std::map<std::string, std::string> first = {{"feishu", "https://open.feishu.cn" + hook},
                                                    {"dingtalk", "https://oapi.dingtalk.com" + ding + "first"},
                                                    {"wecom", "https://qyapi.weixin.qq.com" + wecom + "first"}};
  for (const auto& [platform, url] : first) {
    // Saving through the fixture also records the id, which is how TearDown finds the credential
    // entries to delete.
    ids[platform] = saved_id(json{{"name", platform}, {"platform", platform}, {"url", url}});
  }
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.url);
    const std::string& id = ids[c.platform];
    write_secret("webhook:" + id + ":url", first.at(c.platform));
    // Uses `call` and not `ok`, since a refusal is an expected outcome here. The id in the draft
    // makes this an update of the saved robot.
    const CallResult r = call("save_webhook", json{{"input", {{"id", id}, {"name", "n"}, {"platform", c.platform},
                                                              {"url", c.url}}}});
    if (c.outcome == "ok") {
      EXPECT_TRUE(r.ok) << r.error;
      EXPECT_EQ(read_secret("webhook:" + id + ":url"), std::string(trim_unicode(c.url)));
    } else {
      EXPECT_EQ(r.error, c.outcome);
      EXPECT_EQ(read_secret("webhook:" + id + ":url"), first.at(c.platform));
    }
  }
}

TEST_F(WebhookUrlRules, TheCheckedFormIsWhatIsSent) {
  struct Case {
    std::string url;
    std::string expected;
  };
  // The first row loses its outer blanks and fragment and gets a lower-case scheme and host, while
  // the key "K" keeps its case. The second has "/a/.." resolved away, and the third keeps its
  // explicit port 8443.
  const std::vector<Case> cases = {
      {"  HTTPS://QYAPI.Weixin.QQ.com/cgi-bin/webhook/send?key=K#frag ",
       "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=K"},
      {"https://qyapi.weixin.qq.com/a/../cgi-bin/webhook/send?key=K", "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=K"},
      {"https://open.feishu.cn:8443/open-apis/bot/v2/hook/x", "https://open.feishu.cn:8443/open-apis/bot/v2/hook/x"},
  };
  for (const Case& c : cases) {
    // The search is case-sensitive and any address without "feishu" is taken as WeCom, so a new
    // row for another platform needs a change here.
    const auto platform = c.url.find("feishu") != std::string::npos ? webhook::Platform::Feishu : webhook::Platform::WeCom;
    EXPECT_EQ(webhook::validate_webhook_url(platform, c.url), c.expected) << c.url;
  }
  // This proves that a blank address throws, but not with which text; the block after it catches
  // the error to compare the message.
  EXPECT_THROW(webhook::validate_webhook_url(webhook::Platform::WeCom, " \t"), CommandError);
  try {
    webhook::validate_webhook_url(webhook::Platform::WeCom, "  ");
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "请填写 Webhook");
  }

  // A request to an upper-case address with a fragment reaches the
  // platform's host under its lower-case name, without the fragment.
  PlatformHosts hosts;
  hosts.route("/cgi-bin/webhook/send", json_answer(200, R"({"errcode":0})"));
  // Saves the untidy first row, blanks, capitals and fragment included, so the tidying seen below
  // happened between the draft and the request.
  const std::string id = saved_id(json{{"name", "n"}, {"platform", "wecom"}, {"url", cases[0].url}});
  ok("send_webhook", json{{"input", {{"id", id}, {"text", "hi"}}}});
  const auto reqs = hosts.requests();
  // Must be an ASSERT: with no request recorded, indexing `reqs[0]` below would be out of range.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Host"), "qyapi.weixin.qq.com");
  EXPECT_EQ(reqs[0].target, "/cgi-bin/webhook/send?key=K");
}

}  // namespace lv::test
