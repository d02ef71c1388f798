/*
 * Sends one real message to a robot's group and reports how far it got. The input is first
 * resolved into a complete target by mixing typed fields with the saved robot and its credentials.
 * The target then takes the text road, a single send, or the image road, which may need a token
 * and an upload before it. Each road appends to one list of steps, ending at the first failure.
 * The messages are masked before they are returned or, on request, stored as the saved robot's
 * last test.
 */
#include "webhook/probe.hpp"

#include "base/clock.hpp"
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "net/mask.hpp"
#include "webhook/deliver.hpp"
#include "webhook/edit.hpp"
#include "webhook/url.hpp"

namespace lv::webhook {

namespace asio = boost::asio;

namespace {

const char* const kSendStep = "发到群里";
const char* const kTokenStep = "获取凭证";
const char* const kUploadStep = "上传图片";
const char* const kSentMessage = "已发到群里";

// The draft's fields and the test's own fields lie side by side in one object, so both are read
// from the same reader.
struct TestWebhookInput {
  WebhookDraft draft;
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::string> image_path;
  bool record = false;

  static constexpr const char* record_name = "TestWebhookInput";
  static TestWebhookInput read(RecordReader& r) {
    TestWebhookInput in;
    in.draft = WebhookDraft::read(r);
    in.kind = text_or_empty(r, "kind");
    in.text = r.opt_text("text");
    in.image_path = r.opt_text("imagePath");
    in.record = r.opt_boolean("record").value_or(false);
    return in;
  }
};

// The robot the test sends with: each field from the input when it gives
// one, else from the saved robot, else a default. Blocking (store and
// credential reads).
WebhookTarget resolve(const WebhookDraft& draft, bool robot_id) {
  std::optional<WebhookItem> saved;
  if (robot_id) {
    for (WebhookItem& item : read_store()) {
      if (item.id == *draft.id) {
        saved = std::move(item);
        break;
      }
    }
  }
  WebhookTarget robot;
  WebhookItem& item = robot.item;
  item.id = robot_id ? *draft.id : "draft";
  // A blank platform falls back to the saved one; a non-blank one that is unknown throws in
  // parse_platform instead of falling back.
  if (!is_blank(draft.platform)) {
    item.platform = parse_platform(draft.platform);
  } else if (saved) {
    item.platform = saved->platform;
  } else {
    throw CommandError("群机器人配置无效");
  }
  const std::string_view name = trim_unicode(draft.name);
  item.name = !name.empty() ? std::string(name) : saved ? saved->name : "未命名";
  // Unlike the name, an empty keyword that is given counts as given, so a test can run without the
  // saved keyword. Only an absent or null one falls back.
  item.keyword = draft.keyword ? *draft.keyword : saved ? saved->keyword : "";
  item.created_at = saved ? saved->created_at : now_ms_i64();
  if (saved) item.last_test = saved->last_test;

  const std::string typed_url(trim_unicode(draft.url.value_or("")));
  if (!typed_url.empty()) {
    robot.url = typed_url;
  } else if (saved) {
    robot.url = read_credential(credential_account(item.id, Secret::Url));
  }
  // For a saved robot a blank secret means "unchanged" and the stored one is read. Without a saved
  // robot there is nothing to read, so the field is taken as it came.
  if (!is_blank(draft.secret.value_or("")) || !saved) {
    robot.secret = draft.secret.value_or("");
  } else {
    robot.secret = read_credential(credential_account(item.id, Secret::Secret));
  }
  switch (draft.app_patch) {
    case AppPatch::Replace:
      item.app = app_from_draft(*draft.app);
      break;
    // item.app is still unset at this point, so removing needs no action.
    case AppPatch::Remove:
      break;
    case AppPatch::Keep:
      if (saved) item.app = saved->app;
      break;
  }
  const std::string typed_app_secret =
      draft.app_patch == AppPatch::Replace ? draft.app->app_secret.value_or("") : std::string();
  // Three cases end with the typed value: a new secret, a removed application, where it is empty,
  // and no saved robot. Otherwise the stored secret is used, also when Replace came with a blank
  // one.
  if (!is_blank(typed_app_secret) || draft.app_patch == AppPatch::Remove || !saved) {
    robot.app_secret = typed_app_secret;
  } else {
    robot.app_secret = read_credential(credential_account(item.id, Secret::AppSecret));
  }

  // An address may be missing only when the DingTalk application can do the sending. The address
  // is then made truly empty, since a stored one may consist of white space.
  if (is_blank(robot.url)) {
    if (!dingtalk_app_ready(item, robot.app_secret)) {
      throw CommandError(robot_id ? "请先保存 Webhook" : "请填写 Webhook");
    }
    robot.url.clear();
  } else {
    robot.url = validate_webhook_url(item.platform, robot.url);
  }
  return robot;
}

// The image road, step by step; answers whether "发到群里" succeeded.
asio::awaitable<bool> image_test(Runtime& rt, const WebhookTarget& robot, const std::optional<std::string>& path,
                                 std::vector<TestStep>& steps) {
  const WebhookItem& item = robot.item;
  if (!path || is_blank(*path)) {
    // Refusals before the first request are reported as a failed send step, so the list is never
    // empty when the test fails.
    push_step(steps, "请提供测试图片");
    co_return false;
  }
  if (!can_send_images(item, !is_blank(robot.app_secret))) {
    push_step(steps, image_note(item.platform, 1));
    co_return false;
  }
  const std::string& image_path = *path;
  std::string bytes;
  bool readable = true;
  try {
    // Capturing by reference holds because this coroutine stays suspended, with the path alive in
    // its caller, until the read is done.
    bytes = co_await run_blocking(rt, [&image_path] { return read_app_data_bytes(image_path); });
  } catch (const CommandError&) {
    readable = false;
  }
  if (!readable) {
    push_step(steps, "图片文件找不到了");
    co_return false;
  }
  const std::string name = file_name(image_path);

  // A failed step ends the test with the operation's text as its message.
  std::optional<std::string> failure;
  // Reads failure at the time of the call, so it must be set before. The returned false is the
  // test's result, handed straight to co_return.
  auto fail_at = [&](const char* label) {
    steps.push_back(TestStep{label, false, failure});
    return false;
  };

  std::string token;
  std::string uploaded;
  // WeCom gets the image bytes directly and skips token and upload. A successful test therefore
  // shows one step for WeCom and three for Feishu or DingTalk.
  if (item.platform != Platform::WeCom) {
    try {
      if (item.platform == Platform::Feishu) {
        token = co_await feishu_token(rt, robot);
      } else {
        token = co_await dingtalk_token(rt, robot);
      }
    } catch (const CommandError& e) {
      failure = e.what();
    }
    // Stopping here keeps the failed step last in the list, where test_webhook looks for the
    // message.
    if (failure) co_return fail_at(kTokenStep);
    steps.push_back(TestStep{kTokenStep, true, std::nullopt});
    try {
      if (item.platform == Platform::Feishu) {
        uploaded = co_await feishu_upload_image_with(rt, robot, token, bytes, name);
      } else {
        uploaded = co_await dingtalk_upload_image_with(rt, robot, token, bytes, name);
      }
    } catch (const CommandError& e) {
      failure = e.what();
    }
    if (failure) co_return fail_at(kUploadStep);
    steps.push_back(TestStep{kUploadStep, true, std::nullopt});
  }
  try {
    // The rate is taken inside the try, so a CommandError from it shows up as a failed send. It
    // comes after the upload, so a test that fails earlier does not reach it.
    co_await paced_take_rate(item.id, item, robot.app_secret);
    switch (item.platform) {
      case Platform::WeCom:
        co_await deliver_wecom_image(rt, robot, bytes);
        break;
      case Platform::Feishu:
        co_await feishu_send_image_key(rt, robot, uploaded);
        break;
      case Platform::DingTalk:
        co_await dingtalk_send_image_id(rt, robot, uploaded);
        break;
    }
  } catch (const CommandError& e) {
    failure = e.what();
  }
  if (failure) co_return fail_at(kSendStep);
  steps.push_back(TestStep{kSendStep, true, std::nullopt});
  co_return true;
}

// Stores the outcome as the saved robot's last test; a robot that is gone,
// or a store that cannot be read or written, records nothing.
void record_outcome(const std::string& id, bool ok, const std::string& message) {
  try {
    StoreLock lock;
    // The list is read again under the lock because the robot may have been edited or deleted
    // while the test ran. Only last_test is replaced, so such an edit survives.
    std::vector<WebhookItem> items = read_store();
    for (WebhookItem& item : items) {
      if (item.id != id) continue;
      item.last_test = LastTest{ok, now_ms_i64(), clip_message(message)};
      write_store(items);
      return;
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

void push_step(std::vector<TestStep>& steps, const std::string& message) {
  steps.push_back(TestStep{kSendStep, false, message});
}

asio::awaitable<json> test_webhook(AppContext& ctx, const Args& args) {
  const TestWebhookInput input = args.record<TestWebhookInput>("input");
  Runtime& rt = ctx.runtime();
  const bool robot_id = input.draft.id && is_robot_id(*input.draft.id);
  const WebhookDraft& draft = input.draft;
  // An input that cannot be resolved throws out of the command: no steps are returned and no
  // outcome is recorded.
  const WebhookTarget robot = co_await run_blocking(rt, [&draft, robot_id] { return resolve(draft, robot_id); });

  std::vector<TestStep> steps;
  bool ok = false;
  // Any kind other than "image" is treated as a text test.
  if (trim_unicode(input.kind) == "image") {
    ok = co_await image_test(rt, robot, input.image_path, steps);
  } else {
    const std::string text = input.text && !is_blank(*input.text) ? *input.text : "Lumavesta 测试消息";
    const std::vector<SendImage> none;
    std::optional<std::string> failure;
    // Only CommandError becomes a failed step; other exceptions leave the command.
    try {
      const SendResult sent = co_await dispatch_send(rt, robot, text, none, none, false);
      (void)sent;
    } catch (const CommandError& e) {
      failure = e.what();
    }
    ok = !failure;
    steps.push_back(TestStep{kSendStep, ok, failure});
  }
  // What is shown and stored passes the robot's own mask.
  const RobotMask mask(robot);
  // Must come before message is built and the list is filled, as both copy from the steps.
  for (TestStep& s : steps) {
    if (s.message) s.message = mask(*s.message);
  }
  // On failure the last step is the failed one, so its message describes the whole test.
  const std::string message = ok ? std::string(kSentMessage) : steps.back().message.value_or("");

  // A draft without a well-formed id has no record to write to. An id the store does not know
  // passes here, but record_outcome finds no match and writes nothing.
  if (input.record && robot_id) {
    const std::string& id = robot.item.id;
    co_await run_blocking(rt, [&id, ok, &message] { record_outcome(id, ok, message); });
  }

  json list = json::array();
  for (const TestStep& s : steps) {
    json step{{"label", s.label}, {"ok", s.ok}};
    if (!s.ok && s.message) step["message"] = *s.message;
    list.push_back(std::move(step));
  }
  co_return json{{"ok", ok}, {"steps", std::move(list)}};
}

}  // namespace lv::webhook
