/*
 * Lists, saves and deletes group robots, keeping the plain records in webhooks.json and the
 * secrets in the credential store in step. A save reads a draft, resolves it against the stored
 * robot under a StoreLock, checks the result, and only then writes credentials and after them the
 * file. The credential writes go through a journal that is committed last, so an exception on the
 * way puts the old values back. Refusals leave as CommandError, and the commands themselves keep
 * no state between calls.
 */
#include "webhook/edit.hpp"

#include <memory>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "platform/credentials.hpp"
#include "webhook/url.hpp"

namespace lv::webhook {

namespace {

const char* const kNotSaved = "请先在「账号 › 群机器人」保存这个机器人";

// The non-blank value of an optional text, trimmed.
std::optional<std::string> typed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t(trim_unicode(*value));
  if (t.empty()) return std::nullopt;
  return t;
}

// Credential changes of one save, undone when a later step fails, so the
// store never keeps secrets of a save that did not happen.
class CredentialJournal {
 public:
  // The old value is remembered before the write, so it is restored even when write_credential
  // itself throws.
  void write(const std::string& account, const std::string& value) {
    remember(account);
    write_credential(account, value);
  }
  void clear(const std::string& account) {
    remember(account);
    clear_credential(account);
  }
  void commit() { undo_.clear(); }
  // Restores newest first, so if one account was changed twice its oldest value is put back last.
  // After commit the list is empty and nothing happens. Errors are swallowed for each entry
  // separately: one failure does not stop the rest, and an exception leaving a destructor would
  // end the process.
  ~CredentialJournal() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      try {
        auto store = open_credential_store();
        // No remembered value means the account had no entry, so undoing deletes it instead of
        // storing an empty text.
        if (it->second) {
          store->write_secret(it->first, *it->second);
        } else {
          store->delete_secret(it->first);
        }
      } catch (const CredentialError&) {
      }
    }
  }

 private:
  void remember(const std::string& account) {
    try {
      undo_.emplace_back(account, open_credential_store()->read_secret(account));
    } catch (const CredentialError&) {
      // What was there is unknown, so nothing can be put back; the write
      // that follows reports what is wrong with the store.
    }
  }
  // Account and its value before the change, in the order the changes were made.
  std::vector<std::pair<std::string, std::optional<std::string>>> undo_;
};

}  // namespace

WebhookAppDraft WebhookAppDraft::read(RecordReader& r) {
  WebhookAppDraft d;
  d.app_id = r.text("appId");
  d.app_secret = r.opt_text("appSecret");
  d.robot_code = r.opt_text("robotCode");
  d.conversation_id = r.opt_text("conversationId");
  return d;
}

WebhookDraft WebhookDraft::read(RecordReader& r) {
  WebhookDraft d;
  d.id = r.opt_text("id");
  d.name = text_or_empty(r, "name");
  d.platform = text_or_empty(r, "platform");
  d.url = r.opt_text("url");
  d.secret = r.opt_text("secret");
  d.keyword = r.opt_text("keyword");
  const json& v = r.value();
  // Absent and null mean different things for this key, so it is looked up in the raw object.
  // Without the key app_patch stays Keep; with Replace, app is always set, which later code relies
  // on when it dereferences it.
  if (auto it = v.find("app"); it != v.end()) {
    if (it->is_null()) {
      d.app_patch = AppPatch::Remove;
    } else {
      d.app_patch = AppPatch::Replace;
      d.app = r.record<WebhookAppDraft>("app");
    }
  }
  d.last_test = r.opt_record<LastTest>("lastTest");
  return d;
}

WebhookApp app_from_draft(const WebhookAppDraft& draft) {
  WebhookApp app;
  app.app_id = std::string(trim_unicode(draft.app_id));
  app.robot_code = typed(draft.robot_code);
  app.conversation_id = typed(draft.conversation_id);
  return app;
}

ordered_json list_webhooks(AppContext&, const Args&) {
  ordered_json items = ordered_json::array();
  for (const WebhookItem& item : read_store()) items.push_back(to_public(item));
  return ordered_json{{"items", std::move(items)}};
}

ordered_json save_webhook(AppContext&, const Args& args) {
  const WebhookDraft draft = args.record<WebhookDraft>("input");
  const Platform platform = parse_platform(draft.platform);
  const std::string_view trimmed_name = trim_unicode(draft.name);
  if (trimmed_name.empty()) throw CommandError("请填写名称");
  // A name that is too long is cut, not refused: of 25 characters the first 20 are kept.
  const std::string name(first_scalars(trimmed_name, kMaxNameChars));
  const std::string keyword(trim_unicode(draft.keyword.value_or("")));

  // Held until the function returns. It is declared before the journal and so destroyed after it,
  // which means a rollback still runs under the lock.
  StoreLock lock;
  std::vector<WebhookItem> items = read_store();

  // Which robot.
  const bool is_new = !draft.id || draft.id->empty();
  std::string id;
  // items.size() stands for "not found"; the search below stops as soon as index differs from it.
  std::size_t index = items.size();
  if (is_new) {
    // Counted under the lock, so two saves at once cannot both take the last place. With 19 robots
    // stored a new one passes, with 20 it is refused.
    if (items.size() >= kMaxRobots) throw CommandError("群机器人最多 20 个");
    id = new_robot_id();
  } else {
    id = *draft.id;
    if (!is_robot_id(id)) throw CommandError(kNotSaved);
    for (std::size_t i = 0; i < items.size() && index == items.size(); ++i) {
      if (items[i].id == id) index = i;
    }
    if (index == items.size()) throw CommandError(kNotSaved);
  }
  const std::string url_account = credential_account(id, Secret::Url);
  const std::string secret_account = credential_account(id, Secret::Secret);
  const std::string app_secret_account = credential_account(id, Secret::AppSecret);

  // Everything is checked on the values about to be stored before anything
  // is written, so a refused save leaves the credential store as it was.
  const std::optional<std::string> new_url = typed(draft.url);
  if (new_url) validate_webhook_url(platform, *new_url);
  const std::optional<std::string> new_secret = typed(draft.secret);
  // Starts from the stored application, which is what Keep leaves in place.
  std::optional<WebhookApp> app = is_new ? std::nullopt : items[index].app;
  std::optional<std::string> new_app_secret;
  if (draft.app_patch == AppPatch::Remove) {
    app.reset();
  } else if (draft.app_patch == AppPatch::Replace) {
    app = app_from_draft(*draft.app);
    new_app_secret = typed(draft.app->app_secret);
  }
  const std::string stored_url = read_credential(url_account);
  const std::string stored_app_secret = read_credential(app_secret_account);
  const std::string url = new_url.value_or(stored_url);
  // Replace without a typed secret goes on with the stored one. Remove must count as having none,
  // because the stored secret is cleared further down.
  const std::string app_secret = draft.app_patch == AppPatch::Remove ? std::string()
                                                                      : new_app_secret.value_or(stored_app_secret);

  // Copying the stored record keeps its creation time, and its last test unless the draft brings
  // one. The keyword is always overwritten, so a draft without it empties it.
  WebhookItem saved = is_new ? WebhookItem{} : items[index];
  saved.id = id;
  saved.name = name;
  saved.platform = platform;
  saved.keyword = keyword;
  saved.app = app;
  if (is_new) saved.created_at = now_ms_i64();
  if (draft.last_test) saved.last_test = draft.last_test;

  if (is_blank(url)) {
    // Only DingTalk can do without a webhook address, and only when its application is complete
    // enough to send images.
    if (platform != Platform::DingTalk || !can_send_images(saved, !is_blank(app_secret))) {
      throw CommandError("请填写 Webhook");
    }
  } else {
    // A kept address is checked too, since the draft may have changed the platform it has to fit.
    validate_webhook_url(platform, url);
  }

  CredentialJournal journal;
  // Blank input became nullopt in typed, so a blank address or secret leaves the stored one
  // untouched rather than erasing it.
  if (new_url) journal.write(url_account, *new_url);
  if (new_secret) journal.write(secret_account, *new_secret);
  if (draft.app_patch == AppPatch::Remove) journal.clear(app_secret_account);
  if (new_app_secret) journal.write(app_secret_account, *new_app_secret);

  if (is_new) {
    items.push_back(saved);
  } else {
    items[index] = saved;
  }
  // If this throws, the journal is still uncommitted and its destructor restores the credentials.
  // Committing earlier would leave new secrets beside the old file.
  write_store(items);
  journal.commit();
  return to_public(saved);
}

json delete_webhook(AppContext&, const Args& args) {
  const std::string id = args.text("id");
  if (!is_robot_id(id)) throw CommandError("群机器人配置无效");
  StoreLock lock;
  std::vector<WebhookItem> items = read_store();
  const auto before = items.size();
  std::erase_if(items, [&](const WebhookItem& item) { return item.id == id; });
  // An unchanged count means no record had this id; it is refused before a credential is touched.
  if (items.size() == before) throw CommandError(kNotSaved);
  for (Secret which : {Secret::Url, Secret::Secret, Secret::AppSecret}) {
    clear_credential(credential_account(id, which));
  }
  write_store(items);
  return nullptr;
}

}  // namespace lv::webhook
