#pragma once
// The robot manager's three commands and the draft it sends. A save is a
// patch: plain fields come whole, a secret only when it changes.
#include <optional>
#include <string>

#include "bridge/record.hpp"
#include "core/json.hpp"
#include "webhook/store.hpp"

namespace lv {
class AppContext;
class Args;
}  // namespace lv

namespace lv::webhook {

struct WebhookAppDraft {
  std::string app_id;
  std::optional<std::string> app_secret;
  std::optional<std::string> robot_code;
  std::optional<std::string> conversation_id;

  static constexpr const char* record_name = "WebhookAppDraft";
  static WebhookAppDraft read(RecordReader& r);
};

// `app` of a draft: absent keeps the application, null removes it, an
// object replaces it.
enum class AppPatch { Keep, Remove, Replace };

struct WebhookDraft {
  std::optional<std::string> id;
  std::string name;      // "" when absent; null is refused
  std::string platform;  // likewise
  std::optional<std::string> url;
  std::optional<std::string> secret;
  std::optional<std::string> keyword;  // none when absent or null
  AppPatch app_patch = AppPatch::Keep;
  std::optional<WebhookAppDraft> app;  // set for Replace
  std::optional<LastTest> last_test;

  static constexpr const char* record_name = "WebhookDraft";
  static WebhookDraft read(RecordReader& r);
};

// The application of a draft: its id trimmed, a blank robot code or
// conversation id left out. The secret is not part of it.
WebhookApp app_from_draft(const WebhookAppDraft& draft);

ordered_json list_webhooks(AppContext& ctx, const Args& args);
ordered_json save_webhook(AppContext& ctx, const Args& args);
json delete_webhook(AppContext& ctx, const Args& args);

}  // namespace lv::webhook
