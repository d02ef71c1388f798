// Delivery through send_webhook: stages, roads, receipts and skip reasons.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "webhook/access.hpp"
#include "webhook/deliver.hpp"
#include "webhook/webhook_fixture.hpp"

namespace fs = std::filesystem;

namespace lv::test {
namespace {

// Exercises the send_webhook command end to end for WeCom, Feishu and DingTalk robots, and checks
// the helpers for file names, text cuts and receipts directly. A delivery test scripts answers by
// path on PlatformHosts, saves a robot through a fixture helper, puts files into the data
// directory and calls send; it then compares the receipt or error with the requests the hosts
// recorded. Routes must be in place before send, and a later route for the same path replaces the
// earlier one. The clock is shared state: its step decides whether the rate window fills, so tests
// that count takes freeze it.
const std::string kWeComKey = "wecom+key/ä 42";  // sent percent-encoded to the upload
// The key is form-encoded on purpose: %2B stands for a plus sign, while the bare plus stands for a
// space. Code that re-escapes the key without decoding it first, or that decodes the bare plus as
// a plus, gives a different upload query.
const std::string kWeComUrl = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=wecom%2Bkey%2F%C3%A4+42";
const std::string kFeishuUrl = "https://open.feishu.cn/open-apis/bot/v2/hook/1a2b3c4d-0000";
const std::string kDingTalkUrl = "https://oapi.dingtalk.com/robot/send?access_token=dt-token-7";
const std::string kWeComSend = "/cgi-bin/webhook/send";
const std::string kWeComUpload = "/cgi-bin/webhook/upload_media";
const std::string kFeishuToken = "/open-apis/auth/v3/tenant_access_token/internal";
const std::string kFeishuImages = "/open-apis/im/v1/images";
const std::string kFeishuHook = "/open-apis/bot/v2/hook/1a2b3c4d-0000";
const std::string kDingToken = "/v1.0/oauth2/accessToken";
const std::string kDingGroup = "/v1.0/robot/groupMessages/send";
const std::string kDingUpload = "/media/upload";
// Success is read from errcode 0, not from the HTTP status: the refusals scripted for WeCom below
// also come with status 200.
const char* const kWeComOk = R"({"errcode":0,"errmsg":"ok"})";

// Throws on a body that is not JSON, so multipart uploads have to be checked through their parts.
json body_of(const RecordedRequest& r) { return json::parse(r.body); }

}  // namespace

// Saves robots through the real save path and sends through the real command, so that the tests
// see the same stored addresses, secrets and keywords as a delivery does.
class WebhookDelivery : public WebhookTest {
 protected:
  // The WeCom window holds 20 takes per minute: the clock moves 4 s a reading.
  std::int64_t clock_step_ms() const override { return 4000; }

  std::string wecom(const std::string& keyword = "") {
    return saved_id(json{{"name", "企微"}, {"platform", "wecom"}, {"url", kWeComUrl}, {"keyword", keyword}});
  }
  // Without the application the robot has only its webhook and can send text alone; with it,
  // images can be uploaded. An empty secret leaves the messages unsigned.
  std::string feishu(bool with_app, const std::string& secret = "", const std::string& keyword = "") {
    json draft{{"name", "飞书"}, {"platform", "feishu"}, {"url", kFeishuUrl}, {"keyword", keyword}, {"secret", secret}};
    if (with_app) draft["app"] = {{"appId", "cli_1"}, {"appSecret", "feishu-app-secret"}};
    return saved_id(draft);
  }
  // Both forms carry the complete application; the URL is the only difference, which lets a test
  // show that its presence does not change the road taken.
  std::string dingtalk_app(bool with_url) {
    json draft{{"name", "钉钉"}, {"platform", "dingtalk"},
               {"app", {{"appId", "ding-ak"}, {"appSecret", "ding-as"}, {"robotCode", "rc-1"}, {"conversationId", "cid-1"}}}};
    if (with_url) draft["url"] = kDingTalkUrl;
    return saved_id(draft);
  }
  CallResult send(const json& input) { return call("send_webhook", json{{"input", input}}); }
  // Builds one entry for either the images or the files list, since both have the same shape.
  json image(const std::string& path, const json& mime = nullptr, bool compressed = false) {
    json i{{"path", path}, {"compressed", compressed}};
    // A null type leaves the key out altogether, which makes the command work out the type from
    // the file name.
    if (!mime.is_null()) i["mimeType"] = mime;
    return i;
  }
  // Scripts the token and the message hook. The image upload is left to each test, because its
  // answer is what those tests vary.
  void feishu_app_routes(PlatformHosts& hosts) {
    hosts.route(kFeishuToken, json_answer(200, R"({"code":0,"tenant_access_token":"t-feishu","expire":7200})"));
    hosts.route(kFeishuHook, json_answer(200, R"({"code":0,"msg":"success"})"));
  }
};

TEST_F(WebhookDelivery, TheReceiptOfAWeComDelivery) {
  PlatformHosts hosts;
  hosts.route(kWeComSend, json_answer(200, kWeComOk));
  // The media_id is made from the uploaded file's name, so the message that follows shows which
  // upload it refers to: 原图.psd must come back as m-原图.psd.
  hosts.route(kWeComUpload, [](const RecordedRequest& r) {
    return json_answer(200, R"({"errcode":0,"media_id":"m-)" + r.parts.at(0).filename.value_or("") + "\"}");
  });
  const std::string id = wecom();
  const std::string a = put_file("webhook-tmp/a.jpg", "jpeg-a");
  const std::string b = put_file("outputs/b.png", "png-b");
  const std::string f1 = put_file("outputs/原图.psd", "psd-bytes");
  // An empty original file is still uploaded and counted, whereas an empty image is refused by the
  // WeCom image check.
  const std::string f2 = put_file("outputs/doc.pdf", "");
  // The middle image does not exist, so the skipped entry must carry its position in the input, 1,
  // and not stop the image after it. The first image has compressed false but lies in webhook-tmp,
  // the third has the flag set; the receipt counts both as compressed.
  const CallResult r = send({{"id", id},
                             {"text", "三张图"},
                             {"images", {image(a, "image/jpeg"), image((data_.path() / "gone.png").string(), "image/png"),
                                         image(b, "image/png", true)}},
                             {"files", {image(f1), image(f2)}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (json{{"receipt", "已发送 · 企微 · 文字 1 条 · 图片 2 张（2 张已压缩） · 原图文件 2 个 · 跳过 1 张"},
                           {"sentImages", 2},
                           {"skipped", {{{"index", 1}, {"reason", "图片文件找不到了"}}}}}));

  // Text, images, then each file's upload and message, in that order.
  std::vector<std::string> order;
  for (const auto& req : hosts.requests()) {
    // Uploads are told apart by path before the body is parsed, as their body is multipart and has
    // no msgtype.
    order.push_back(req.path + " " + (req.path == kWeComUpload ? "upload" : body_of(req)["msgtype"].get<std::string>()));
  }
  EXPECT_EQ(order, (std::vector<std::string>{kWeComSend + " text", kWeComSend + " image", kWeComSend + " image",
                                              kWeComUpload + " upload", kWeComSend + " file", kWeComUpload + " upload",
                                              kWeComSend + " file"}));
  const auto reqs = hosts.requests();
  EXPECT_EQ(body_of(reqs[0]), (json{{"msgtype", "text"}, {"text", {{"content", "三张图"}}}}));
  // Messages go to the address exactly as it was saved, with the space still written as a plus;
  // only the upload address is built anew.
  EXPECT_EQ(reqs[0].target, "/cgi-bin/webhook/send?key=wecom%2Bkey%2F%C3%A4+42");
  // The upload carries the form-decoded key, escaped again.
  EXPECT_EQ(reqs[3].query, "key=wecom%2Bkey%2F%C3%A4%2042&type=file");
  ASSERT_EQ(reqs[3].parts.size(), 1u);
  EXPECT_EQ(reqs[3].parts[0].name, "media");
  EXPECT_EQ(reqs[3].parts[0].filename, "原图.psd");
  EXPECT_EQ(reqs[3].parts[0].data, "psd-bytes");
  EXPECT_EQ(body_of(reqs[4]), (json{{"msgtype", "file"}, {"file", {{"media_id", "m-原图.psd"}}}}));
}

// The accepted range is 1 byte to 2 MiB, and PNG or JPEG only. An image outside it is skipped with
// a reason and the rest are still sent.
TEST_F(WebhookDelivery, WeComImagesAreCheckedAndSentAsBase64WithTheirMd5) {
  PlatformHosts hosts;
  hosts.route(kWeComSend, json_answer(200, kWeComOk));
  const std::string id = wecom();
  std::string big(2'097'152, '\0');
  // Varied bytes make a lost or reordered chunk change the digest and the base64 text, which a
  // buffer of equal bytes could hide. The length leaves a remainder of 2 when divided by 3, so the
  // padding at the end is covered too.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  const std::string exact = put_file("outputs/exact.png", big);
  const std::string over = put_file("outputs/over.png", big + "x");
  const std::string empty = put_file("outputs/empty.png", "");
  const std::string jpeg = put_file("outputs/UP.JPEG", "j");
  const std::string gif = put_file("outputs/a.gif", "g");
  const std::string webp = put_file("outputs/a.webp", "w");
  // A given type is trimmed and compared without regard to case, so the padded upper-case PNG
  // passes. A missing or generic type falls back to the extension: UP.JPEG passes both ways
  // although its content is a single letter, and a.gif fails. Positions 1, 4 and 6 are sent, the
  // other four skipped.
  const CallResult r = send({{"id", id},
                             {"images",
                              {image(empty, "image/png"), image(exact, " IMAGE/PNG "), image(over, "image/png"),
                               image(webp, "image/webp"), image(jpeg), image(gif, "application/octet-stream"),
                               image(jpeg, "application/octet-stream")}}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string bad = "图片不符合企微要求";
  EXPECT_EQ(r.value["skipped"], (json{{{"index", 0}, {"reason", bad}},
                                      {{"index", 2}, {"reason", bad}},
                                      {{"index", 3}, {"reason", bad}},
                                      {{"index", 5}, {"reason", bad}}}));
  EXPECT_EQ(r.value["receipt"], "已发送 · 企微 · 图片 3 张 · 跳过 4 张");
  const auto reqs = hosts.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Position 0 of the input was skipped, so the first request belongs to the file of exactly 2
  // MiB.
  const json sent = body_of(reqs[0]);
  EXPECT_EQ(sent["msgtype"], "image");
  EXPECT_EQ(sent["image"]["md5"], openssl_md5_hex(exact));
  EXPECT_EQ(sent["image"]["base64"], openssl_base64(exact));
}

TEST_F(WebhookDelivery, TwelveImagesAndTheOriginalFilesLimits) {
  PlatformHosts hosts;
  hosts.route(kWeComSend, json_answer(200, kWeComOk));
  hosts.route(kWeComUpload, json_answer(200, R"({"errcode":0,"media_id":"m"})"));
  // With the clock frozen, the takes of this delivery and those made by hand below all fall into
  // one window, which makes the count at the end exact.
  FakeClock::step() = 0;
  const std::string id = wecom();
  const std::string png = put_file("outputs/p.png", "png");
  json images = json::array();
  // The same path twelve times: repeated images are not merged, and each one uses up a place among
  // the nine.
  for (int i = 0; i < 12; ++i) images.push_back(image(png, "image/png"));
  // 20 × 1,048,576 = 20,971,520 bytes is the largest original file accepted; the next one has a
  // single byte more.
  const std::string twenty = put_file("outputs/twenty.bin", std::string(20'971'520, 'f'));
  const std::string more = put_file("outputs/more.bin", std::string(20'971'521, 'f'));
  const CallResult r = send({{"id", id}, {"images", images}, {"files", {image(more), image(twenty)}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["sentImages"], 9);
  // Skipped files are numbered on from the images: twelve images take 0 to 11, so the first file
  // is 12. That is the one over the limit, and the file after it is still uploaded.
  EXPECT_EQ(r.value["skipped"], (json{{{"index", 9}, {"reason", "一次最多发 9 张"}},
                                      {{"index", 10}, {"reason", "一次最多发 9 张"}},
                                      {{"index", 11}, {"reason", "一次最多发 9 张"}},
                                      {{"index", 12}, {"reason", "原图超过 20MB"}}}));
  EXPECT_EQ(r.value["receipt"], "已发送 · 企微 · 图片 9 张 · 原图文件 1 个 · 跳过 4 张");
  const auto uploads = hosts.requests_to(kWeComUpload);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].parts.at(0).data.size(), 20'971'520u);
  // Nine images and two files took eleven of the robot's twenty takes at
  // this instant; the skipped images took none.
  const webhook::WebhookItem item{id, "n", webhook::Platform::WeCom, "", 0, std::nullopt, std::nullopt};
  // The id is that of the saved robot, so these takes are counted with the delivery's. 20 − 11
  // leaves nine that must succeed, and the tenth must be refused.
  for (int i = 0; i < 9; ++i) EXPECT_NO_THROW(webhook::take_rate(id, item, "")) << i;
  EXPECT_THROW(webhook::take_rate(id, item, ""), CommandError);
}

TEST_F(WebhookDelivery, ImagesOutsideTheDataDirectoryAreSkipped) {
  PlatformHosts hosts;
  hosts.route(kWeComSend, json_answer(200, kWeComOk));
  const std::string id = wecom();
  // The process id keeps test runs at the same time from sharing this file in the common temporary
  // directory.
  const fs::path outside = fs::temp_directory_path() / ("lv-outside-" + std::to_string(::getpid()) + ".png");
  spit(outside, "outside");
  fs::create_directories(data_.path() / "outputs");
  // The link itself lies inside the data directory and only its target is outside, so a check on
  // the unresolved path would let it through.
  fs::create_symlink(outside, data_.path() / "outputs/link.png");
  put_file("outputs/in.png", "inside");
  spit(data_.path() / "credentials.json", "{}");
  fs::create_directories(data_.path() / "outputs/dir.png");
  // Six ways to name something that must not be sent: a link out, a relative path that climbs out,
  // an absolute path outside, a file of the data directory that holds credentials, a directory
  // with an image extension, and an empty path. The seventh is a proper image, which shows that
  // the refusals do not end the delivery.
  const std::vector<std::string> paths = {(data_.path() / "outputs/link.png").string(),
                                          "outputs/../../" + data_.path().filename().string() + "/../" +
                                              outside.filename().string(),
                                          outside.string(),
                                          (data_.path() / "credentials.json").string(),
                                          (data_.path() / "outputs/dir.png").string(),
                                          "",
                                          "outputs/in.png"};
  json images = json::array();
  for (const auto& p : paths) images.push_back(image(p, "image/png"));
  const CallResult r = send({{"id", id}, {"images", images}});
  // Removed before the assertions, because a failing ASSERT leaves the test at once and the file
  // would stay behind.
  fs::remove(outside);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(hosts.requests().size(), 1u);
  EXPECT_EQ(body_of(hosts.requests()[0])["image"]["md5"], openssl_md5_hex(data_.path() / "outputs/in.png"));
  json expected = json::array();
  // The reason is the same in all six cases, so the caller does not learn whether a path exists or
  // why it was refused.
  for (int i = 0; i < 6; ++i) expected.push_back({{"index", i}, {"reason", "图片文件找不到了"}});
  EXPECT_EQ(r.value["skipped"], expected);
  EXPECT_EQ(r.value["sentImages"], 1) << "a relative path is taken from the data directory";
}

TEST_F(WebhookDelivery, AFailedImageEndsTheDelivery) {
  PlatformHosts hosts;
  // Shared with the handler so that the test can set the count again after the route is installed.
  auto images_sent = std::make_shared<std::atomic<int>>(0);
  hosts.route(kWeComSend, [images_sent](const RecordedRequest& r) {
    // The type is tested first, so the text message does not advance the count and the third image
    // is the one refused.
    if (json::parse(r.body)["msgtype"] == "image" && ++*images_sent == 3) {
      return json_answer(200, R"({"errcode":40058,"errmsg":"invalid image"})");
    }
    return json_answer(200, kWeComOk);
  });
  const std::string id = wecom();
  const std::string png = put_file("outputs/p.png", "png");
  const json four = {image(png, "image/png"), image(png, "image/png"), image(png, "image/png"), image(png, "image/png")};
  // The error tells how far the delivery got, as earlier messages cannot be taken back: text and
  // two images are out, the third failed. The platform's own message is added in brackets.
  EXPECT_EQ(send({{"id", id}, {"text", "t"}, {"images", four}, {"files", {image(png)}}}).error,
            "已发文字和 2 张图，第 3 张失败：消息内容不合法（多半是图片不符合要求）（invalid image）");
  EXPECT_TRUE(hosts.requests_to(kWeComUpload).empty()) << "no file after a failed image";
  // Text, two good images and the refused third make four requests; the fourth image is not tried.
  EXPECT_EQ(hosts.requests().size(), 4u);

  // Nothing delivered before: the failure's text alone.
  *images_sent = 2;
  EXPECT_EQ(send({{"id", id}, {"images", four}}).error, "消息内容不合法（多半是图片不符合要求）（invalid image）");
}

TEST_F(WebhookDelivery, TextsAreCutAtTheirByteLimitsAndGetTheirKeyword) {
  PlatformHosts hosts;
  hosts.route(kWeComSend, json_answer(200, kWeComOk));
  feishu_app_routes(hosts);
  const std::string wecom_id = wecom();
  const std::string feishu_id = feishu(false, "", "日报");
  // The two platforms nest the text the opposite way round: Feishu has content.text, WeCom
  // text.content.
  auto last_content = [&](const std::string& path) {
    const json b = body_of(hosts.requests_to(path).back());
    return b.contains("content") ? b["content"]["text"].get<std::string>() : b["text"]["content"].get<std::string>();
  };
  struct Case {
    // Points at one of the two ids above, so that comparing addresses below tells which platform's
    // path to look at.
    const std::string* id;
    std::string text;
    bool mention;
    std::string expected;
  };
  const std::string feishu_text = "日报" + std::string(17'993, 'b') + "中";  // 18,002 bytes
  // The ellipsis takes 3 bytes and counts towards the limit: 2,049 letters become 2,045 plus 3,
  // which is 2,048. With 2,044 letters before 中 the cut at 2,045 would split the character, so it
  // moves back and the result is 2,047 bytes. On Feishu 6 + 17,991 + 3 gives 18,000, and the
  // mention is added after the cut, beyond that size. A keyword found anywhere in the text is not
  // added again.
  const std::vector<Case> cases = {
      {&wecom_id, std::string(2048, 'a'), false, std::string(2048, 'a')},
      {&wecom_id, std::string(2049, 'a'), false, std::string(2045, 'a') + "…"},
      {&wecom_id, std::string(2044, 'a') + "中中", false, std::string(2044, 'a') + "…"},
      {&feishu_id, feishu_text, false, "日报" + std::string(17'991, 'b') + "…"},
      {&feishu_id, feishu_text, true, "日报" + std::string(17'991, 'b') + "…" + "<at user_id=\"all\">所有人</at>"},
      {&feishu_id, "没有关键词", false, "日报 没有关键词"},
      {&feishu_id, "今天的日报到了", false, "今天的日报到了"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    const CallResult r = send({{"id", *c.id}, {"text", c.text}, {"mentionAll", c.mention}});
    ASSERT_TRUE(r.ok) << r.error;
    const std::string got = last_content(c.id == &wecom_id ? kWeComSend : kFeishuHook);
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(is_valid_utf8(got));
  }
  // WeCom mentions everybody through mentioned_list.
  ASSERT_TRUE(send({{"id", wecom_id}, {"text", "all"}, {"mentionAll", true}}).ok);
  EXPECT_EQ(body_of(hosts.requests_to(kWeComSend).back())["text"]["mentioned_list"], json::array({"@all"}));
}

// Without the application the images turn into a note in the text. They count neither as sent nor
// as skipped, and the receipt shows one text message.
TEST_F(WebhookDelivery, FeishuWithoutApplicationSendsTheNoteAndSignsItsMessages) {
  PlatformHosts hosts;
  feishu_app_routes(hosts);
  const std::string secret = "feishu-sign-secret";
  const std::string id = feishu(false, secret, "kw");
  const std::string png = put_file("outputs/p.png", "png");
  const json three = {image(png), image(png), image(png)};
  const std::string note = "另有 3 张图片没发：飞书机器人要填应用凭证才能发图";

  // No text was given, so the note alone becomes the message, and the keyword rule applies to it
  // as well.
  CallResult r = send({{"id", id}, {"images", three}, {"files", {image(png)}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (json{{"receipt", "已发送 · 飞书 · 文字 1 条"}, {"sentImages", 0}, {"skipped", json::array()}}));
  json b = body_of(hosts.requests().back());
  EXPECT_EQ(b["content"]["text"], "kw " + note);
  EXPECT_EQ(b["msg_type"], "text");
  // Signed: the time stamp is the clock's seconds, the sign the oracle's.
  const std::string ts = b["timestamp"];
  // Feishu signs with the time stamp, a newline and the secret as the HMAC key over an empty
  // message. DingTalk uses the secret as the key and the same kind of string as the message, so
  // the two must not share one call.
  EXPECT_EQ(b["sign"], openssl_hmac_base64(ts + "\n" + secret, ""));
  EXPECT_EQ(hosts.requests().size(), 1u) << "no token is fetched, no file is sent";

  r = send({{"id", id}, {"text", "正文"}, {"images", three}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(body_of(hosts.requests().back())["content"]["text"], "kw 正文\n" + note);

  // Original files count as content on WeCom only. For Feishu a delivery of files alone is empty,
  // and so is a text of nothing but white space.
  EXPECT_EQ(send({{"id", id}, {"files", {image(png)}}}).error, "没有可发送的内容");
  EXPECT_EQ(send({{"id", id}, {"text", "  \n"}}).error, "没有可发送的内容");
}

TEST_F(WebhookDelivery, FeishuImagesGoThroughTheApplication) {
  PlatformHosts hosts;
  feishu_app_routes(hosts);
  auto uploads = std::make_shared<std::atomic<int>>(0);
  // Each upload gets its own key, img-1 then img-2, so a message can be matched with its upload.
  // The third is refused with status 400, and the reason must still be read from the body.
  hosts.route(kFeishuImages, [uploads](const RecordedRequest&) {
    if (++*uploads == 3) return json_answer(400, R"({"code":234001,"msg":"no permission"})");
    return json_answer(200, R"({"code":0,"data":{"image_key":"img-)" + std::to_string(uploads->load()) + "\"}}");
  });
  const std::string id = feishu(true);
  const std::string jpg = put_file("webhook-tmp/fit.jpg", "jpg");
  const CallResult r = send({{"id", id}, {"text", "图来了"}, {"images", {image(jpg, "image/jpeg"), image(jpg, "image/jpeg")}}});
  ASSERT_TRUE(r.ok) << r.error;
  // Both entries have compressed false; they are counted as compressed while lying in webhook-tmp.
  EXPECT_EQ(r.value["receipt"], "已发送 · 飞书 · 文字 1 条 · 图片 2 张（2 张已压缩）");
  const auto tokens = hosts.requests_to(kFeishuToken);
  ASSERT_EQ(tokens.size(), 1u) << "the token is cached for the second image";
  const auto images = hosts.requests_to(kFeishuImages);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].header("Authorization"), "Bearer t-feishu");
  ASSERT_EQ(images[0].parts.size(), 2u);
  EXPECT_EQ(images[0].parts[0].name, "image_type");
  EXPECT_EQ(images[0].parts[0].data, "message");
  EXPECT_EQ(images[0].parts[1].name, "image");
  EXPECT_EQ(images[0].parts[1].filename, "fit.jpg");
  const auto hook = hosts.requests_to(kFeishuHook);
  // One text and two image messages; the hook receives only the key of an image, the bytes go to
  // the upload path.
  ASSERT_EQ(hook.size(), 3u);
  EXPECT_EQ(body_of(hook[1]), (json{{"msg_type", "image"}, {"content", {{"image_key", "img-1"}}}}));

  // The third upload fails after the text: nothing else is tried.
  const CallResult failed = send({{"id", id}, {"text", "再来"}, {"images", {image(jpg)}}});
  EXPECT_EQ(failed.error,
            "已发文字和 0 张图，第 1 张失败：上传图片失败：检查应用是否开了机器人能力和「获取与上传图片或文件资源」权限，并已发布版本（no permission）");
}

TEST_F(WebhookDelivery, AFeishuDeliveryOnTheSystemClockWaitsOutTheGapInsteadOfDropping) {
  // Loopback answers come far faster than 220 ms: text, token, upload and image
  // messages of one delivery must still all go out.
  FakeClock::stop();
  PlatformHosts hosts;
  feishu_app_routes(hosts);
  hosts.route(kFeishuImages, json_answer(200, R"({"code":0,"data":{"image_key":"img-k"}})"));
  const std::string id = feishu(true);
  const std::string png = put_file("outputs/p.png", "png");
  const CallResult r = send({{"id", id}, {"text", "快"}, {"images", {image(png, "image/png"), image(png, "image/png")}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["receipt"], "已发送 · 飞书 · 文字 1 条 · 图片 2 张");
  EXPECT_EQ(hosts.requests_to(kFeishuToken).size(), 1u);
  // Text plus two images: the messages are delayed to keep the gap, and none of them is refused or
  // left out.
  EXPECT_EQ(hosts.requests_to(kFeishuHook).size(), 3u);
}

TEST_F(WebhookDelivery, DingTalkSendsItsTextThroughTheApplicationOrASignedWebhook) {
  PlatformHosts hosts;
  hosts.route(kDingToken, json_answer(200, R"({"accessToken":"ding-at","expireIn":7200})"));
  hosts.route(kDingGroup, json_answer(200, R"({"processQueryKey":"pqk"})"));
  hosts.route(kDingUpload, json_answer(200, R"({"errcode":0,"media_id":"@media"})"));
  hosts.route("/robot/send", json_answer(200, R"({"errcode":0,"errmsg":"ok"})"));
  const std::string png = put_file("outputs/d.png", "png");
  // The hosts keep their requests across both passes, so the checks look at the end of the lists:
  // the image message is last and the text just before it.
  for (bool with_url : {false, true}) {
    SCOPED_TRACE(with_url);
    const std::string id = dingtalk_app(with_url);
    // A quote takes two bytes once msgParam is written as JSON inside the body, so a limit applied
    // to the raw text would let this one grow to more than twice the allowed size.
    const std::string text = std::string(16'000, '"');
    const CallResult r = send({{"id", id}, {"text", text}, {"mentionAll", true}, {"images", {image(png)}}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["receipt"], "已发送 · 钉钉 · 文字 1 条 · 图片 1 张");
    // Holds for both passes because the plain webhook is used only further down, after the loop.
    EXPECT_TRUE(hosts.requests_to("/robot/send").empty()) << "the application road, URL or not";
    const auto group = hosts.requests_to(kDingGroup);
    ASSERT_GE(group.size(), 2u);
    const auto& sent_text = group[group.size() - 2];
    EXPECT_EQ(sent_text.header("x-acs-dingtalk-access-token"), "ding-at");
    const json b = body_of(sent_text);
    EXPECT_EQ(b["msgKey"], "sampleText");
    EXPECT_EQ(b["robotCode"], "rc-1");
    EXPECT_EQ(b["openConversationId"], "cid-1");
    // msgParam fits DingTalk's 15,000 bytes; its content is the text cut.
    const std::string param = b["msgParam"];
    EXPECT_LE(param.size(), 15'000u);
    // The lower bound shows that the cut uses the space there is. The content wrapper takes 14
    // bytes and the ellipsis 3, so 7,491 quotes at 2 bytes each give 14,999, and one more would be
    // too many.
    EXPECT_GT(param.size(), 14'990u);
    const std::string content = json::parse(param)["content"];
    EXPECT_TRUE(content.ends_with("…"));
    // Everything before the 3 bytes of the ellipsis is a quote, so the cut left no half escape
    // behind, and the mention added no text on this road.
    EXPECT_EQ(content.find_first_not_of('"'), content.size() - 3);
    const json image_msg = body_of(group.back());
    EXPECT_EQ(image_msg["msgKey"], "sampleImageMsg");
    EXPECT_EQ(image_msg["msgParam"], R"({"photoURL":"@media"})");
    const auto upload = hosts.requests_to(kDingUpload).back();
    // The upload has to be aimed at the robot host, and the Host header shows that even though the
    // answer comes from the scripted hosts.
    EXPECT_EQ(upload.header("Host"), "oapi.dingtalk.com");
    EXPECT_EQ(upload.query, "access_token=ding-at&type=image");
    EXPECT_EQ(upload.parts.at(0).name, "media");
    EXPECT_EQ(upload.parts.at(0).filename, "d.png");
  }
  EXPECT_EQ(hosts.requests_to(kDingToken).size(), 1u) << "one application, one secret, one token";

  // A DingTalk robot without its application posts to its webhook, signed.
  const std::string secret = "SECsigning0123456789";
  const std::string id = saved_id(json{{"name", "d"}, {"platform", "dingtalk"}, {"url", kDingTalkUrl}, {"secret", secret}});
  const CallResult r = send({{"id", id}, {"text", "hi"}, {"mentionAll", true}});
  ASSERT_TRUE(r.ok) << r.error;
  const auto req = hosts.requests_to("/robot/send").back();
  EXPECT_EQ(body_of(req), (json{{"msgtype", "text"}, {"text", {{"content", "hi"}}}, {"at", {{"isAtAll", true}}}}));
  ASSERT_TRUE(req.query.starts_with("access_token=dt-token-7&timestamp=")) << req.query;
  // Takes the 13 digits of a time stamp in milliseconds; 10 is the length of the parameter name
  // with its equals sign.
  const std::string ts = req.query.substr(req.query.find("timestamp=") + 10, 13);
  std::string expected;
  // Base64 holds three characters with a meaning in a query, and all three must be escaped. A bare
  // plus would be read as a space and the signature would not match.
  for (char c : openssl_hmac_base64(secret, ts + "\n" + secret)) {
    expected += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  }
  EXPECT_EQ(req.query, "access_token=dt-token-7&timestamp=" + ts + "&sign=" + expected);
}

TEST_F(WebhookDelivery, TheCommandChecksTheRobotFirst) {
  PlatformHosts hosts;
  hosts.route(kWeComSend, json_answer(200, kWeComOk));
  // A store that cannot be parsed makes the order of checks visible: a malformed id is refused
  // with its own error, and a well-formed one gets as far as the store.
  spit(store_file(), "{broken");
  EXPECT_EQ(send({{"id", "wh_"}, {"text", "t"}}).error, "群机器人配置无效") << "before the store is read";
  EXPECT_EQ(send({{"id", "wh_a_b"}, {"text", "t"}}).error, "群机器人配置无效");
  EXPECT_TRUE(send({{"id", "wh_ok"}, {"text", "t"}}).error.starts_with("群机器人配置损坏: "));
  // The broken store has to go before a robot can be saved.
  fs::remove(store_file());

  const std::string id = wecom();
  EXPECT_EQ(send({{"id", "wh_missing"}, {"text", "t"}}).error, "请先在「账号 › 群机器人」保存这个机器人");
  EXPECT_EQ(send({{"id", id}}).error, "没有可发送的内容");
  // The stored address is checked again when sending, and on the whole host name: beginning with
  // the platform's host is not enough.
  write_secret("webhook:" + id + ":url", "https://qyapi.weixin.qq.com.evil.example/cgi-bin/webhook/send?key=k");
  EXPECT_EQ(send({{"id", id}, {"text", "t"}}).error, "这个地址不是飞书 / 钉钉 / 企微的官方机器人");
  delete_secret("webhook:" + id + ":url");
  EXPECT_EQ(send({{"id", id}, {"text", "t"}}).error, "请先保存 Webhook");
  EXPECT_TRUE(hosts.requests().empty());
  // A value of the wrong type is refused while the arguments are read, with the command's name in
  // the error.
  const CallResult wrong = call("send_webhook", json{{"input", {{"id", id}, {"images", {{{"path", 3}}}}}}});
  EXPECT_TRUE(wrong.error.starts_with("invalid args `input` for command `send_webhook`: ")) << wrong.error;

  // No text, every image refused by the robot's window.
  write_secret("webhook:" + id + ":url", kWeComUrl);
  FakeClock::step() = 0;
  const webhook::WebhookItem item{id, "n", webhook::Platform::WeCom, "", 0, std::nullopt, std::nullopt};
  // Fills the robot's window with the clock frozen, so no take can run out before the sends below.
  for (int i = 0; i < 20; ++i) webhook::take_rate(id, item, "");
  const std::string png = put_file("outputs/p.png", "png");
  const CallResult refused = send({{"id", id}, {"images", {image(png, "image/png"), image(png, "image/png")}}});
  // With nothing delivered, the refusal itself becomes the error instead of a receipt with zero
  // images.
  EXPECT_EQ(refused.error, "群机器人发太快了，等一分钟再跑");
  EXPECT_EQ(send({{"id", id}, {"text", "t"}}).error, "群机器人发太快了，等一分钟再跑");
  EXPECT_TRUE(hosts.requests().empty());
}

TEST_F(WebhookDelivery, WeComFilesAlone) {
  PlatformHosts hosts;
  hosts.route(kWeComSend, json_answer(200, kWeComOk));
  hosts.route(kWeComUpload, json_answer(200, R"({"errcode":0,"media_id":"m"})"));
  const std::string id = wecom();
  const std::string f = put_file("outputs/a.zip", "zip");
  // The same file twice is uploaded and counted twice.
  CallResult r = send({{"id", id}, {"files", {image(f), image(f)}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (json{{"receipt", "已发送 · 企微 · 原图文件 2 个"}, {"sentImages", 0}, {"skipped", json::array()}}));
  // Only unreadable files: the receipt still comes, with 0 files.
  r = send({{"id", id}, {"files", {image("outputs/none.zip")}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["receipt"], "已发送 · 企微 · 原图文件 0 个 · 跳过 1 张");
  EXPECT_EQ(r.value["skipped"][0], (json{{"index", 0}, {"reason", "原图文件找不到了"}}));
  // An upload without media_id.
  hosts.route(kWeComUpload, json_answer(200, R"({"errcode":0})"));
  // The upload answers errcode 0 but gives nothing to refer to, which counts as a failure. Unlike
  // a failed image, the error does not mention the text already sent.
  EXPECT_EQ(send({{"id", id}, {"text", "t"}, {"files", {image(f)}}}).error, "上传原图失败");
}

TEST(WebhookHelpers, NamesAndCuts) {
  // Trailing slashes and a final dot are ignored. Where no usable name is left, as for a parent
  // reference, the root, an empty path or a name that is not valid UTF-8, the upload still gets a
  // name, image.bin.
  for (const auto& [path, name] : std::vector<std::pair<std::string, std::string>>{
           {"/a/b/photo.png", "photo.png"}, {"photo.png", "photo.png"}, {"/a/b/", "b"}, {"/a/b/.", "b"},
           {"/a/b/..", "image.bin"}, {"/", "image.bin"}, {"", "image.bin"}, {"/a/\xff.png", "image.bin"},
           {"/图/片.jpg", "片.jpg"}}) {
    EXPECT_EQ(webhook::file_name(path), name) << path;
  }
  EXPECT_EQ(webhook::truncate_utf8("abc", 3), "abc");
  // The limit includes the 3-byte ellipsis, so a limit of 3 leaves no room for letters. With 8
  // bytes for 中文字, 5 remain and one character of 3 fits, which gives 6 bytes in all.
  EXPECT_EQ(webhook::truncate_utf8("abcd", 3), "…");
  EXPECT_EQ(webhook::truncate_utf8("中文字", 8), "中…");
  EXPECT_EQ(webhook::truncate_utf8("中文字", 9), "中文字");
}

// The receipt names only what happened; original files count on WeCom alone.
TEST(WebhookHelpers, ReceiptText) {
  using webhook::DeliveryCount;
  using webhook::Platform;
  struct Case {
    Platform platform;
    DeliveryCount count;
    const char* receipt;
  };
  // A part without a count is left out, down to the bare heading for an empty delivery, and the
  // bracket about compression appears only when an image was compressed.
  for (const Case& c : {
           Case{Platform::Feishu, DeliveryCount{}, "已发送 · 飞书"},
           Case{Platform::WeCom, DeliveryCount{true, 2, 1, 3, 1, 2},
                "已发送 · 企微 · 文字 1 条 · 图片 2 张（1 张已压缩） · 原图文件 2 个 · 跳过 2 张"},
           Case{Platform::DingTalk, DeliveryCount{false, 1, 0, 2, 0, 0}, "已发送 · 钉钉 · 图片 1 张"},
       }) {
    EXPECT_EQ(webhook::receipt_text(c.platform, c.count), c.receipt);
  }
}

}  // namespace lv::test
