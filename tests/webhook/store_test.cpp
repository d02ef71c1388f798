// The robot store and the editing commands, through the dispatcher.
#include <gtest/gtest.h>

#include <thread>

#include "support/file_limit.hpp"
#include "webhook/webhook_fixture.hpp"

namespace fs = std::filesystem;

namespace lv::test {
namespace {

// One address for each platform, in the form that a save accepts for that platform. Used with
// another platform, the same address is refused.
const std::string kFeishuUrl = "https://open.feishu.cn/open-apis/bot/v2/hook/0f1e2d3c-aaaa-bbbb-cccc-123456789abc";
const std::string kWeComUrl = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=5e7a-wecom-key-0042";
const std::string kDingTalkUrl = "https://oapi.dingtalk.com/robot/send?access_token=ding-token-9f9f9f";
// The answer when a save names an id that is malformed or not stored, and when a delete names a
// well-formed id that is not stored.
const char* const kNotSaved = "请先在「账号 › 群机器人」保存这个机器人";

// A complete draft without an id, so each save of it creates another robot. Tests also use it as a
// neighbour or to fill the store.
json feishu_draft(const std::string& name = "飞书群") {
  return json{{"name", name}, {"platform", "feishu"}, {"url", kFeishuUrl}, {"keyword", "日报"}};
}

// One stored item of webhooks.json, as text.
std::string item_text(const std::string& id, const std::string& platform, const std::string& extra = "") {
  // The extra text is pasted in before the closing brace, so it must start with its own comma, as
  // in ,"keyword":"k". Nothing is escaped, which lets a test write values that the program itself
  // would not.
  return R"({"id":")" + id + R"(","name":"n","platform":")" + platform + R"(","createdAt":5)" + extra + "}";
}

// Both arguments go in as raw JSON. The items must already be joined by commas, and an empty
// string gives an empty list.
std::string store_text(const std::string& version, const std::string& items) {
  return R"({"version":)" + version + R"(,"items":[)" + items + "]}";
}

}  // namespace

// Adds nothing to the fixture; it gives the tests below a suite name of their own.
class WebhookStore : public WebhookTest {};

TEST_F(WebhookStore, ReadingTable) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file
    std::string outcome;              // "ok" or the error text (a prefix when it ends in ": ")
  };
  // There are two kinds of refusal. A version other than 1 or 2 gets the bare text, while a file
  // that does not decode gets the text, a colon and the reason. A null is accepted for app and
  // lastTest but not for keyword, and a repeated key is refused even when both values agree.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "ok"},
      {"version 1", store_text("1", item_text("wh_a1", "wecom")), "ok"},
      {"version 2", store_text("2", item_text("wh_a1", "dingtalk", R"(,"keyword":"k","app":null,"lastTest":null)")), "ok"},
      {"unknown keys are ignored", store_text("2", item_text("wh_a1", "feishu", R"(,"extra":[1,{"x":2}])")) , "ok"},
      {"version 0", store_text("0", ""), "群机器人配置损坏"},
      {"version 3", store_text("3", item_text("wh_a1", "wecom")), "群机器人配置损坏"},
      {"capitalised platform", store_text("2", item_text("wh_a1", "WeCom")), "群机器人配置损坏: "},
      {"another platform's name", store_text("2", item_text("wh_a1", "slack")), "群机器人配置损坏: "},
      {"keyword null", store_text("2", item_text("wh_a1", "wecom", R"(,"keyword":null)")),
       "群机器人配置损坏: invalid type: null, expected a string"},
      {"lastTest without message", store_text("2", item_text("wh_a1", "wecom", R"(,"lastTest":{"ok":true,"at":1})")),
       "群机器人配置损坏: missing field `message`"},
      {"duplicate key", R"({"version":2,"version":2,"items":[]})", "群机器人配置损坏: duplicate field `version`"},
      {"trailing text", store_text("2", "") + " x", "群机器人配置损坏: "},
      {"not JSON", "{", "群机器人配置损坏: "},
      {"createdAt missing", R"({"version":2,"items":[{"id":"wh_a","name":"n","platform":"wecom"}]})",
       "群机器人配置损坏: missing field `createdAt`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous row's file has to go first, or the row without a file would read what was left
    // behind.
    fs::remove(store_file());
    if (c.file) spit(store_file(), *c.file);
    const CallResult listed = call("list_webhooks", json::object());
    if (c.outcome == "ok") {
      ASSERT_TRUE(listed.ok) << listed.error;
      // Each accepted file in the table holds exactly one item, so the expected count is 1 with a
      // file and 0 without.
      EXPECT_EQ(listed.value["items"].size(), c.file ? 1u : 0u);
      EXPECT_EQ(fs::exists(store_file()), c.file.has_value()) << "reading never creates the file";
      continue;
    }
    ASSERT_FALSE(listed.ok);
    // An outcome that ends in a colon and a space is only a prefix: the wording of the reason is
    // left open, but there must be one.
    if (c.outcome.ends_with(": ")) {
      EXPECT_TRUE(listed.error.starts_with(c.outcome)) << listed.error;
      EXPECT_GT(listed.error.size(), c.outcome.size()) << "the reader's description follows";
    } else {
      EXPECT_EQ(listed.error, c.outcome);
    }
    // Every command that reads the store fails the same way and changes nothing.
    EXPECT_EQ(fails("save_webhook", json{{"input", feishu_draft()}}), listed.error);
    // Several of these files do contain wh_a1, yet the answer is the reading error: the store is
    // decoded before any item is looked up.
    EXPECT_EQ(fails("delete_webhook", json{{"id", "wh_a1"}}), listed.error);
    // The row without a file expects "ok" and has already left the loop, so the optional holds a
    // value here.
    EXPECT_EQ(slurp(store_file()), *c.file);
  }
}

TEST_F(WebhookStore, PublicViewFollowsTheFileAndTheKeyring) {
  // Both items come from a version 1 file. The first has only the required fields; the second has
  // an application without a conversation id and a recorded test.
  spit(store_file(), store_text("1", item_text("wh_old", "wecom") + "," +
                                         item_text("wh_ding", "dingtalk",
                                                   R"(,"app":{"appId":"ak","robotCode":"rc"},"lastTest":{"ok":false,"at":7,"message":"m"})")));
  // These ids come from a file written by hand and not from a save, so the test enters them in the
  // fixture's list itself.
  ids_seen_ = {"wh_old", "wh_ding"};
  write_secret("webhook:wh_old:url", "   ");  // only spaces: not present
  write_secret("webhook:wh_ding:app_secret", "s");
  const json items = ok("list_webhooks")["items"];
  // A missing keyword is shown as an empty string. The WeCom robot counts as able to send images
  // although it has no address, so that flag does not depend on hasUrl here.
  EXPECT_EQ(items[0], (json{{"id", "wh_old"}, {"name", "n"}, {"platform", "wecom"}, {"keyword", ""},
                            {"hasUrl", false}, {"hasSecret", false}, {"hasAppSecret", false},
                            {"canSendImages", true}}))
      << "no app and no lastTest key at all";
  EXPECT_EQ(items[1]["app"], (json{{"appId", "ak"}, {"robotCode", "rc"}}));
  EXPECT_EQ(items[1]["lastTest"], (json{{"ok", false}, {"at", 7}, {"message", "m"}}));
  // The secret itself is not in the view. Only this flag tells that the keyring has an entry for
  // it.
  EXPECT_EQ(items[1]["hasAppSecret"], true);
  EXPECT_EQ(items[1]["canSendImages"], false) << "no conversation id";

  // The next save writes version 2 in the declared key order, through the
  // atomic writer, and keeps the first item's place.
  ok("save_webhook", json{{"input", {{"id", "wh_old"}, {"name", "新名字"}, {"platform", "wecom"}, {"url", kWeComUrl}}}});
  // The whole text is compared, so key order, two-space indent, unescaped Chinese and the missing
  // final newline are all fixed. Values that the public view leaves out are written as null here,
  // such as app, lastTest and conversationId. The second item, which the save did not name, keeps
  // all its values.
  EXPECT_EQ(slurp(store_file()),
            "{\n  \"version\": 2,\n  \"items\": [\n    {\n      \"id\": \"wh_old\",\n      \"name\": \"新名字\",\n"
            "      \"platform\": \"wecom\",\n      \"keyword\": \"\",\n      \"createdAt\": 5,\n      \"app\": null,\n"
            "      \"lastTest\": null\n    },\n    {\n      \"id\": \"wh_ding\",\n      \"name\": \"n\",\n"
            "      \"platform\": \"dingtalk\",\n      \"keyword\": \"\",\n      \"createdAt\": 5,\n      \"app\": {\n"
            "        \"appId\": \"ak\",\n        \"robotCode\": \"rc\",\n        \"conversationId\": null\n      },\n"
            "      \"lastTest\": {\n        \"ok\": false,\n        \"at\": 7,\n        \"message\": \"m\"\n      }\n"
            "    }\n  ]\n}");
  // A temporary file left over after the save would show up here.
  for (const auto& name : names_in(data_.path())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(WebhookStore, ANewRobotGetsARandomIdAndItsSecretsOnlyInTheKeyring) {
  // Every text field has blanks around it, to show that each is trimmed before use. The robotCode
  // has nothing but blanks and must count as not given.
  const json view = save(json{{"name", "  周报  "}, {"platform", " wecom\t"}, {"url", "  " + kWeComUrl + " "},
                              {"secret", " sec-value-77 "}, {"keyword", " 周报 "},
                              {"app", {{"appId", " app-1 "}, {"appSecret", " app-secret-99 "}, {"robotCode", "  "}}}});
  const std::string id = view["id"];
  // "wh_" and a version-4 UUID's 32 lower-case hex digits.
  ASSERT_EQ(id.size(), 35u);
  EXPECT_TRUE(id.starts_with("wh_"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos) << id;
  // Without hyphens, twelve digits come before the version digit of a UUID, so it stands at 3 + 12
  // after the prefix. The variant digit stands at 3 + 16 and can only be 8, 9, a or b.
  EXPECT_EQ(id[3 + 12], '4');
  EXPECT_NE(std::string("89ab").find(id[3 + 16]), std::string::npos);
  EXPECT_NE(saved_id(feishu_draft()), id);

  // The view shows trimmed values and replaces each secret with a flag. The blank robotCode is
  // missing from app altogether.
  EXPECT_EQ(view, (json{{"id", id}, {"name", "周报"}, {"platform", "wecom"}, {"keyword", "周报"},
                        {"hasUrl", true}, {"hasSecret", true}, {"hasAppSecret", true}, {"canSendImages", true},
                        {"app", {{"appId", "app-1"}}}}));
  EXPECT_EQ(stored(id, "url"), kWeComUrl);
  EXPECT_EQ(stored(id, "secret"), "sec-value-77");
  EXPECT_EQ(stored(id, "app_secret"), "app-secret-99");
  // For the address only the key part is searched, so it would also be found if the address had
  // been stored in pieces or in another form.
  const std::string files = all_file_bytes();
  for (const char* secret : {"5e7a-wecom-key-0042", "sec-value-77", "app-secret-99"}) {
    EXPECT_EQ(files.find(secret), std::string::npos) << secret;
  }
  // With a real keyring the entries are looked up from outside the program as well, which fixes
  // their names as webhook:, the id and the kind of entry.
  if (real_keyring_) {
    const ProcessResult found = run_process({"secret-tool", "search", "--all", "service", "veltrano"});
    for (const char* which : {":url", ":secret", ":app_secret"}) {
      EXPECT_NE(found.out.find("webhook:" + id + which), std::string::npos) << which;
    }
  }
  // This robot and the one saved above to compare the ids.
  EXPECT_EQ(ok("list_webhooks")["items"].size(), 2u);
}

TEST_F(WebhookStore, ASaveIsAPatch) {
  // Every field is set, so a later save can show for each one whether it was kept, replaced or
  // removed. A lastTest given with a new robot is stored too.
  const json base{{"name", "钉钉群"}, {"platform", "dingtalk"}, {"url", kDingTalkUrl}, {"secret", "SECold0000000000"},
                  {"keyword", "kw"},
                  {"app", {{"appId", "ak"}, {"appSecret", "as-old"}, {"robotCode", "rc"}, {"conversationId", "cid"}}},
                  {"lastTest", {{"ok", true}, {"at", 11}, {"message", "已发到群里"}}}};
  struct Case {
    const char* what;
    json changes;          // merged into {id, name, platform}
    json app;              // expected public app (null: none)
    std::string app_secret;  // expected entry ("" : none)
    std::string secret;
    std::string keyword;
    json last_test;
  };
  // What the view shows of the application in base: the same fields without the secret.
  const json old_app{{"appId", "ak"}, {"robotCode", "rc"}, {"conversationId", "cid"}};
  // An absent app is kept, null removes it together with its secret, and an object replaces it as
  // a whole. In the row with "ak2" the old robotCode is gone because the draft does not repeat it,
  // yet the blank appSecret keeps "as-old". The keyword differs from the other fields: leaving it
  // out empties it.
  const std::vector<Case> cases = {
      {"app absent keeps application and secret", json::object(), old_app, "as-old", "SECold0000000000", "",
       base["lastTest"]},
      {"app null removes both", {{"app", nullptr}}, nullptr, "", "SECold0000000000", "", base["lastTest"]},
      {"blank app secret keeps the stored one",
       {{"app", {{"appId", " ak2 "}, {"appSecret", "  "}, {"conversationId", "c2"}}}},
       {{"appId", "ak2"}, {"conversationId", "c2"}}, "as-old", "SECold0000000000", "", base["lastTest"]},
      {"a new app secret replaces it", {{"app", {{"appId", "ak"}, {"appSecret", " as-new "}}}}, {{"appId", "ak"}},
       "as-new", "SECold0000000000", "", base["lastTest"]},
      {"blank URL and secret keep theirs, keyword trimmed", {{"url", " "}, {"secret", ""}, {"keyword", " k2 "}}, old_app,
       "as-old", "SECold0000000000", "k2", base["lastTest"]},
      {"a new secret replaces the old", {{"secret", " SECnew1111111111 "}}, old_app, "as-old", "SECnew1111111111", "",
       base["lastTest"]},
      {"a given lastTest replaces the stored", {{"lastTest", {{"ok", false}, {"at", 3}, {"message", "x"}}}}, old_app,
       "as-old", "SECold0000000000", "", json{{"ok", false}, {"at", 3}, {"message", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(store_file());
    // One robot is saved before and one after the tested robot, so it sits in the middle and a
    // move to either end would be noticed.
    const std::string first = saved_id(feishu_draft("first"));
    const json created = save(base);
    const std::string id = created["id"];
    const std::string after = saved_id(feishu_draft("after"));
    const json created_at = json::parse(slurp(store_file()))["items"][1]["createdAt"];
    // The clock moves on between the two saves, so a creation time that was written anew would
    // differ from the first one.
    FakeClock::advance(3'600'000);
    json draft{{"id", id}, {"name", "钉钉群"}, {"platform", "dingtalk"}};
    // The merge works on the top-level keys only, so an app in the changes goes into the draft
    // exactly as the row gives it.
    draft.update(c.changes);
    const json view = save(draft);
    // The view leaves out the key when there is no application. Reading it with a null default
    // lets that match the null in the table.
    EXPECT_EQ(view.value("app", json(nullptr)), c.app);
    // A removed entry reads as no value at all, which the table writes as an empty string.
    EXPECT_EQ(stored(id, "app_secret").value_or(""), c.app_secret);
    EXPECT_EQ(view["hasAppSecret"], !c.app_secret.empty());
    EXPECT_EQ(stored(id, "secret"), c.secret);
    // No row gives a new address, and one gives a blank one, so the first address must still be
    // there each time.
    EXPECT_EQ(stored(id, "url"), kDingTalkUrl);
    EXPECT_EQ(view["keyword"], c.keyword) << "an update without keyword stores an empty one";
    EXPECT_EQ(view["lastTest"], c.last_test);
    // Place and creation time stay.
    const json listed = ok("list_webhooks")["items"];
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["id"], first);
    EXPECT_EQ(listed[1]["id"], id);
    EXPECT_EQ(listed[2]["id"], after);
    EXPECT_EQ(json::parse(slurp(store_file()))["items"][1]["createdAt"], created_at);
  }
}

TEST_F(WebhookStore, NamesPlatformsIdsAndTheLimitInTheirOrder) {
  // Names: cut to 20 characters, not bytes.
  EXPECT_EQ(save(feishu_draft("abcdefghijklmnopqrstuvwxy"))["name"], "abcdefghijklmnopqrst");
  // Twenty characters that take 60 bytes in UTF-8. The name must be kept whole, and with a 21st
  // character it is cut back to these twenty.
  const std::string chinese = "一二三四五六七八九十一二三四五六七八九十";
  EXPECT_EQ(save(feishu_draft(chinese))["name"], chinese);
  EXPECT_EQ(save(feishu_draft(chinese + "多"))["name"], chinese);
  // The ideographic space U+3000 counts as blank, just like the space and the tab, so nothing is
  // left of this name.
  EXPECT_EQ(fails("save_webhook", json{{"input", feishu_draft(" \t\u3000")}}), "请填写名称");

  struct Case {
    json draft;
    std::string error;
  };
  json capital = feishu_draft();
  capital["platform"] = "WeCom";
  json lark = feishu_draft();
  lark["platform"] = "lark";
  // Three ids that a save cannot find: one with nothing after the prefix, one with a space in it,
  // and one that is well formed but not stored. All get the same answer.
  json bad_id = feishu_draft();
  bad_id["id"] = "wh_";
  json spaced_id = feishu_draft();
  spaced_id["id"] = "wh_ x";
  json unknown_id = feishu_draft();
  unknown_id["id"] = "wh_0000";
  for (const Case& c : std::vector<Case>{{capital, "群机器人配置无效"},
                                         {lark, "群机器人配置无效"},
                                         {bad_id, kNotSaved},
                                         {spaced_id, kNotSaved},
                                         {unknown_id, kNotSaved}}) {
    EXPECT_EQ(fails("save_webhook", json{{"input", c.draft}}), c.error) << c.draft.dump();
  }
  // Blanks around the platform are trimmed, but its case is not changed: "wecom " is accepted
  // while "WeCom" was refused above.
  EXPECT_EQ(save(json{{"name", "w"}, {"platform", "wecom "}, {"url", kWeComUrl}})["platform"], "wecom");
  // A delete, unlike a save, tells a malformed id apart from one that is only unknown.
  EXPECT_EQ(fails("delete_webhook", json{{"id", "wh_"}}), "群机器人配置无效");
  EXPECT_EQ(fails("delete_webhook", json{{"id", "wh_ x"}}), "群机器人配置无效");

  // Twenty robots: a new one is refused, but only after the platform and the
  // name passed; an update still works.
  while (ok("list_webhooks")["items"].size() < 20) save(feishu_draft());
  json blank_name = feishu_draft(" ");
  // With the store full, each draft here has at most one other fault, so the text that comes back
  // shows which check ran first.
  EXPECT_EQ(fails("save_webhook", json{{"input", blank_name}}), "请填写名称");
  EXPECT_EQ(fails("save_webhook", json{{"input", capital}}), "群机器人配置无效");
  EXPECT_EQ(fails("save_webhook", json{{"input", feishu_draft()}}), "群机器人最多 20 个");
  const std::string last = ok("list_webhooks")["items"][19]["id"];
  // The draft has no address, and the stored one is enough. The limit does not apply, since no
  // robot is added.
  EXPECT_EQ(save(json{{"id", last}, {"name", "更新"}, {"platform", "feishu"}})["name"], "更新");
}

TEST_F(WebhookStore, AddressRulesOfASave) {
  struct Case {
    const char* what;
    json draft;
    std::string outcome;  // "ok" or the error
  };
  // The application that lets a DingTalk robot do without a webhook address. The copy below lacks
  // only the conversation id, and that is enough to make the address required again.
  const json ding_app{{"appId", "ak"}, {"appSecret", "as"}, {"robotCode", "rc"}, {"conversationId", "cid"}};
  json ding_app_no_conv = ding_app;
  ding_app_no_conv.erase("conversationId");
  const std::vector<Case> cases = {
      {"WeCom without URL", {{"name", "n"}, {"platform", "wecom"}}, "请填写 Webhook"},
      {"DingTalk with a complete application needs none", {{"name", "n"}, {"platform", "dingtalk"}, {"app", ding_app}},
       "ok"},
      {"DingTalk without conversation id", {{"name", "n"}, {"platform", "dingtalk"}, {"app", ding_app_no_conv}},
       "请填写 Webhook"},
      {"http", {{"name", "n"}, {"platform", "wecom"}, {"url", "http://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k"}},
       "Webhook 必须是 https"},
      {"another platform's address", {{"name", "n"}, {"platform", "feishu"}, {"url", kWeComUrl}},
       "这个地址不是飞书 / 钉钉 / 企微的官方机器人"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CallResult r = call("save_webhook", json{{"input", c.draft}});
    if (c.outcome == "ok") {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.value["hasUrl"], false);
      // The robot can send images through its application although it has no address.
      EXPECT_EQ(r.value["canSendImages"], true);
    } else {
      EXPECT_EQ(r.error, c.outcome);
    }
  }
  // A change of platform needs an address of the new platform.
  const std::string id = saved_id(feishu_draft());
  // The stored Feishu address is checked against the new platform, so leaving the address out does
  // not get round the rule.
  EXPECT_EQ(fails("save_webhook", json{{"input", {{"id", id}, {"name", "n"}, {"platform", "wecom"}}}}),
            "这个地址不是飞书 / 钉钉 / 企微的官方机器人");
  EXPECT_EQ(save(json{{"id", id}, {"name", "n"}, {"platform", "wecom"}, {"url", kWeComUrl}})["platform"], "wecom");
}

TEST_F(WebhookStore, ARefusedOrFailedSaveLeavesTheKeyringAsItWas) {
  // Address, secret and application secret all have entries, so each one can be compared after the
  // refused saves.
  const std::string id = saved_id(json{{"name", "n"}, {"platform", "feishu"}, {"url", kFeishuUrl}, {"secret", "s-old"},
                                       {"app", {{"appId", "a"}, {"appSecret", "as-old"}}}});
  const std::string before = slurp(store_file());
  // Refused after the secrets were read: a platform change without an address.
  EXPECT_EQ(fails("save_webhook", json{{"input", {{"id", id}, {"name", "n"}, {"platform", "wecom"}, {"secret", "s-new"},
                                                  {"app", {{"appId", "b"}, {"appSecret", "as-new"}}}}}}),
            "这个地址不是飞书 / 钉钉 / 企微的官方机器人");
  // Refused: the typed address breaks the rules.
  EXPECT_EQ(fails("save_webhook", json{{"input", {{"id", id}, {"name", "n"}, {"platform", "feishu"}, {"secret", "s-new"},
                                                  {"url", "https://open.feishu.cn.evil.com/open-apis/bot/v2/hook/x"}}}}),
            "这个地址不是飞书 / 钉钉 / 企微的官方机器人");
  // The file cannot be written (a full disk): the answer says so, and the
  // secrets written for the save are put back.
  {
    // The limit on file size makes the write of the store fail with the system's "File too large".
    // It ends with this block, so the checks after it run under normal conditions.
    ScopedFileSizeLimit full(1);
    // This save replaces one entry and, through the null app, removes another. Putting things back
    // therefore has to cover an overwritten secret as well as a deleted one.
    const std::string text = fails("save_webhook", json{{"input", {{"id", id}, {"name", "n"}, {"platform", "feishu"},
                                                                   {"secret", "s-new"}, {"app", nullptr}}}});
    EXPECT_EQ(text, "写入群机器人失败: File too large");
  }
  EXPECT_EQ(stored(id, "secret"), "s-old");
  EXPECT_EQ(stored(id, "app_secret"), "as-old");
  EXPECT_EQ(stored(id, "url"), kFeishuUrl);
  EXPECT_EQ(slurp(store_file()), before);

  // A new robot whose file write fails leaves no entry behind.
  if (real_keyring_) {
    {
      // The failed save answers no id, so the entries cannot be looked up by name. The address and
      // the secret carry marks of their own, and the whole keyring listing is searched for them.
      ScopedFileSizeLimit full(1);
      fails("save_webhook", json{{"input", {{"name", "n"}, {"platform", "wecom"}, {"url", kWeComUrl + "-fresh-417"},
                                            {"secret", "fresh-secret-417"}}}});
    }
    const ProcessResult found = run_process({"secret-tool", "search", "--all", "service", "veltrano"});
    EXPECT_EQ(found.out.find("fresh-secret-417"), std::string::npos);
    EXPECT_EQ(found.out.find("-fresh-417"), std::string::npos);
  }
  // Only the robot from the start is listed, so the failed creation left no item either.
  EXPECT_EQ(ok("list_webhooks")["items"].size(), 1u);

  // A keyring that cannot be opened: the save fails before writing, the list
  // still answers, with every flag false.
  {
    // A store name that is not known makes opening the keyring fail. The setting ends with this
    // block.
    ScopedEnv env("LUMAVESTA_CREDENTIALS", "unknown-store");
    EXPECT_TRUE(fails("save_webhook", json{{"input", {{"id", id}, {"name", "n"}, {"platform", "feishu"}}}})
                    .starts_with("无法打开系统凭据库: "));
    const json item = ok("list_webhooks")["items"][0];
    // The entries still exist but cannot be read, so the list shows them as missing and does not
    // fail as a whole.
    EXPECT_EQ(item["hasUrl"], false);
    EXPECT_EQ(item["hasAppSecret"], false);
    EXPECT_EQ(item["canSendImages"], false);
  }
  EXPECT_EQ(slurp(store_file()), before);
}

TEST_F(WebhookStore, DeleteRemovesTheItemAndAllThreeEntries) {
  // A second robot shows that the delete takes out only the item it names.
  const std::string keep = saved_id(feishu_draft("keep"));
  const std::string id = saved_id(json{{"name", "n"}, {"platform", "feishu"}, {"url", kFeishuUrl}, {"secret", "s"},
                                       {"app", {{"appId", "a"}, {"appSecret", "as"}}}});
  EXPECT_EQ(ok("delete_webhook", json{{"id", id}}), nullptr);
  // The entry must be gone, not just empty: nullopt is different from an empty string.
  for (const char* which : {"url", "secret", "app_secret"}) EXPECT_EQ(stored(id, which), std::nullopt) << which;
  const json items = ok("list_webhooks")["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], keep);

  // Deleting a robot that is not stored touches no entry.
  ids_seen_.push_back("wh_ghost");
  // An entry whose id is not in the store file. The delete must look for the item before it
  // touches the keyring, or this entry would be lost although the command fails.
  write_secret("webhook:wh_ghost:url", kWeComUrl);
  EXPECT_EQ(fails("delete_webhook", json{{"id", "wh_ghost"}}), kNotSaved);
  EXPECT_EQ(stored("wh_ghost", "url"), kWeComUrl);
}

TEST_F(WebhookStore, DraftsThatDoNotDecodeAreRefusedByTheBridge) {
  // Each draft breaks the expected shape in one place: a null name, a number as platform, a string
  // as app, an app with only a robotCode, and a lastTest without a message.
  for (const json& draft : {json{{"name", nullptr}, {"platform", "wecom"}}, json{{"name", "n"}, {"platform", 3}},
                            json{{"name", "n"}, {"platform", "wecom"}, {"app", "x"}},
                            json{{"name", "n"}, {"platform", "wecom"}, {"app", {{"robotCode", "r"}}}},
                            json{{"name", "n"}, {"platform", "wecom"}, {"lastTest", {{"ok", true}, {"at", 1}}}}}) {
    const std::string text = fails("save_webhook", json{{"input", draft}});
    // The prefix names the argument and the command, which shows that the draft was refused while
    // the arguments were decoded and not by the rules for saving.
    EXPECT_TRUE(text.starts_with("invalid args `input` for command `save_webhook`: ")) << text;
  }
  // None of the refused drafts got as far as writing a store.
  EXPECT_FALSE(fs::exists(store_file()));
}

// Saves on the main executor and recorded tests on the runtime rewrite the
// same file; neither may lose the other's change. Each recorded failure
// names its round, so a save that wrote back what it read before a record
// shows as an older round.
TEST_F(WebhookStore, SavesRacingRecordedTestsLoseNothing) {
  PlatformHosts hosts;
  // The platform refuses each message and repeats its text as the error, so the text sent in a
  // round comes back in that round's recorded failure.
  hosts.route("/cgi-bin/webhook/send", [](const RecordedRequest& req) {
    const std::string round = json::parse(req.body)["text"]["content"];
    return json_answer(200, R"({"errcode":93000,"errmsg":")" + round + "\"}");
  });
  // Saved before the other robots, so it stays at index 0, where the tester thread looks for it.
  const std::string tested = saved_id(json{{"name", "tested"}, {"platform", "wecom"}, {"url", kWeComUrl}});
  // Both are atomic because two threads use them: the main thread ends the tester's loop through
  // one, and the tester counts finished rounds in the other.
  std::atomic<bool> saving{true};
  std::atomic<int> rounds{0};
  std::thread tester([&] {
    // Runs for as long as robots are being saved, and for three rounds in any case. If the saves
    // are done during the first round, two more still follow.
    for (int i = 0; saving || i < 3; ++i) {
      const std::string text = "round " + std::to_string(i);
      const CallResult r = h_.call("test_webhook", json{{"input", {{"id", tested}, {"record", true}, {"text", text}}}},
                                   std::chrono::seconds(60));
      // A fatal failure leaves only this lambda. The main thread goes on saving and can still
      // join.
      ASSERT_TRUE(r.ok) << r.error;
      const CallResult listed = h_.call("list_webhooks", json::object());
      ASSERT_TRUE(listed.ok) << listed.error;
      // Listed right after the record was made, while saves may be running, so the message must
      // name this very round.
      EXPECT_EQ(listed.value["items"][0]["lastTest"]["message"],
                "Webhook 失效：机器人可能已被删，或地址复制错了（" + text + "）");
      ++rounds;
    }
  });
  std::vector<std::string> added;
  while (added.size() < 19) added.push_back(saved_id(feishu_draft("added " + std::to_string(added.size()))));
  // Must come before the join, because the tester loops until it sees this. The final list and the
  // count are read only after the thread has ended.
  saving = false;
  tester.join();
  const json items = ok("list_webhooks")["items"];
  // Nineteen added robots and the tested one make twenty, exactly the limit, so no save in the
  // race is refused for a full store.
  ASSERT_EQ(items.size(), 20u) << "a recorded test dropped a robot saved meanwhile";
  // The added robots follow the tested one in the order they were saved, so a lost, doubled or
  // moved item shows up here.
  for (std::size_t i = 0; i < added.size(); ++i) EXPECT_EQ(items[1 + i]["id"], added[i]);
  EXPECT_GE(rounds.load(), 3);
}

}  // namespace lv::test
