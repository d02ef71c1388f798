/*
 * Keeps group robots in two places: plain records in a JSON file and three secrets per robot in
 * the credential store, tied together by account names built from the robot's id. Reading parses
 * the whole file or throws; writing replaces the whole file. Neither takes the lock, so a caller
 * that changes the list must hold a StoreLock from read_store to write_store. The public view
 * joins both places and tells only whether a secret is there.
 */
#include "webhook/store.hpp"

#include <filesystem>
#include <limits>

#include "base/random.hpp"
#include "base/text.hpp"
#include "core/atomic_file.hpp"
#include "core/errors.hpp"
#include "platform/credentials.hpp"
#include "platform/data_dir.hpp"
#include "store/json_store.hpp"

namespace fs = std::filesystem;

namespace lv::webhook {

namespace {

const char* const kBadConfig = "群机器人配置无效";

fs::path store_path() { return app_data_dir() / kStoreFileName; }

// The platform as the file holds it: exactly one of the three texts.
Platform stored_platform(const std::string& text) {
  for (Platform p : {Platform::Feishu, Platform::DingTalk, Platform::WeCom}) {
    if (text == platform_text(p)) return p;
  }
  throw ReadError("unknown variant `" + text + "`, expected one of `feishu`, `dingtalk`, `wecom`");
}

// Missing values are written as explicit nulls, so the keys are always in the file; to_public
// leaves them out instead.
ordered_json app_json(const std::optional<WebhookApp>& app) {
  if (!app) return nullptr;
  ordered_json o;
  o["appId"] = app->app_id;
  o["robotCode"] = app->robot_code ? ordered_json(*app->robot_code) : ordered_json(nullptr);
  o["conversationId"] = app->conversation_id ? ordered_json(*app->conversation_id) : ordered_json(nullptr);
  return o;
}

ordered_json last_test_json(const std::optional<LastTest>& t) { return t ? t->to_json() : ordered_json(nullptr); }

std::string open_failed(const CredentialError& e) { return std::string("无法打开系统凭据库: ") + e.what(); }

// Turns a store that cannot be opened into a CommandError for the user. Errors of single entries
// are left to the callers, which treat them differently.
std::unique_ptr<CredentialStore> open_store_or_throw() {
  try {
    return open_credential_store();
  } catch (const CredentialError& e) {
    throw CommandError(open_failed(e));
  }
}

// A static inside a function is created on first use, and C++ makes that safe across threads.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Platform parse_platform(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  for (Platform p : {Platform::Feishu, Platform::DingTalk, Platform::WeCom}) {
    if (t == platform_text(p)) return p;
  }
  throw CommandError(kBadConfig);
}

const char* platform_text(Platform p) {
  switch (p) {
    case Platform::Feishu:
      return "feishu";
    case Platform::DingTalk:
      return "dingtalk";
    case Platform::WeCom:
      return "wecom";
  }
  // Reached only with a value outside the enum, as the switch covers all three platforms.
  return "";
}

const char* platform_label(Platform p) {
  switch (p) {
    case Platform::Feishu:
      return "飞书";
    case Platform::DingTalk:
      return "钉钉";
    case Platform::WeCom:
      return "企微";
  }
  return "";
}

WebhookApp WebhookApp::read(RecordReader& r) {
  WebhookApp a;
  a.app_id = r.text("appId");
  a.robot_code = r.opt_text("robotCode");
  a.conversation_id = r.opt_text("conversationId");
  return a;
}

LastTest LastTest::read(RecordReader& r) {
  LastTest t;
  t.ok = r.boolean("ok");
  t.at = r.i64("at");
  t.message = r.text("message");
  return t;
}

ordered_json LastTest::to_json() const { return ordered_json{{"ok", ok}, {"at", at}, {"message", message}}; }

WebhookItem WebhookItem::read(RecordReader& r) {
  WebhookItem item;
  item.id = r.text("id");
  item.name = r.text("name");
  item.platform = stored_platform(r.text("platform"));
  // The keyword may be missing from a stored record, while id, name, platform and creation time
  // are read as required fields.
  item.keyword = text_or_empty(r, "keyword");
  item.created_at = r.i64("createdAt");
  item.app = r.opt_record<WebhookApp>("app");
  item.last_test = r.opt_record<LastTest>("lastTest");
  return item;
}

std::string text_or_empty(const RecordReader& r, const char* field) {
  const json& v = r.value();
  auto it = v.find(field);
  // Only a missing key gives the empty text; a key that is present goes through read_string, so
  // null is not taken for empty.
  return it == v.end() ? std::string() : read_string(*it);
}

bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

bool is_robot_id(std::string_view id) {
  // Size 3 is the bare prefix, which is refused. "wh_a-1" passes, while "wh_a_b" does not, because
  // an underscore is allowed only in the prefix. A colon is refused too, so an accepted id cannot
  // blur the parts of a credential account name.
  if (!id.starts_with("wh_") || id.size() == 3) return false;
  for (char c : id.substr(3)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string new_robot_id() { return "wh_" + random_uuid_v4_hex(); }

std::vector<WebhookItem> read_store() {
  const fs::path path = store_path();
  std::optional<std::string> text;
  try {
    text = read_text_if_present(path);
  } catch (const CommandError& e) {
    throw CommandError(std::string("读取群机器人失败: ") + e.what());
  }
  // No file yet is the normal state before the first save, not an error.
  if (!text) return {};
  std::uint64_t version = 0;
  std::vector<WebhookItem> items;
  try {
    const ParsedJson parsed = parse_stored_json(*text);
    RecordReader r(parsed.value, parsed.duplicates.get(), "WebhookStore");
    version = r.u64("version");
    // The version has to fit 32 bits: 4294967296 is refused here with a detailed text, while 3
    // fits and is refused after the items have been read.
    if (version > std::numeric_limits<std::uint32_t>::max()) {
      throw ReadError("invalid value: integer `" + std::to_string(version) + "`, expected u32");
    }
    // A ReadError leaving this call fails the whole read, so a caller cannot save back a partial
    // list and lose records.
    items = r.record_list<WebhookItem>("items");
  } catch (const ReadError& e) {
    throw CommandError(std::string("群机器人配置损坏: ") + e.what());
  }
  // Both versions are read the same way; the next write turns a version 1 file into version 2.
  if (version != 1 && version != 2) throw CommandError("群机器人配置损坏");
  return items;
}

std::string store_file_bytes(const std::vector<WebhookItem>& items) {
  // ordered_json keeps the keys in the order they are set here, so reordering these lines changes
  // the file's bytes.
  ordered_json list = ordered_json::array();
  for (const WebhookItem& item : items) {
    ordered_json o;
    o["id"] = item.id;
    o["name"] = item.name;
    o["platform"] = platform_text(item.platform);
    o["keyword"] = item.keyword;
    o["createdAt"] = item.created_at;
    o["app"] = app_json(item.app);
    o["lastTest"] = last_test_json(item.last_test);
    list.push_back(std::move(o));
  }
  ordered_json doc;
  doc["version"] = 2;
  doc["items"] = std::move(list);
  return dump_pretty(doc);
}

void write_store(const std::vector<WebhookItem>& items) {
  const fs::path path = store_path();
  std::error_code ec;
  // A directory that already exists is not an error here; ec is set only when it cannot be
  // created.
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw CommandError("无法创建数据目录: " + system_text(ec));
  // 0600 like a key file: a robot's last test text comes from its platform.
  AtomicWriteOptions options;
  options.secret = true;
  options.clean_fixed_temp = true;
  if (auto err = write_file_atomic_checked(path, store_file_bytes(items), options)) {
    throw CommandError("写入群机器人失败: " + system_text(err->ec));
  }
}

// The mutex is taken first, then the file lock, and they are released in reverse. If the file lock
// throws, the mutex is released as an already built member. The mutex is not recursive, so a
// thread that holds a StoreLock must not create a second one.
StoreLock::StoreLock() : thread_lock_(store_mutex()) {
  file_lock_ = std::make_unique<FileLock>(store_path());
}

StoreLock::~StoreLock() = default;

std::string credential_account(std::string_view id, Secret which) {
  const char* suffix = which == Secret::Url ? ":url" : which == Secret::Secret ? ":secret" : ":app_secret";
  return "webhook:" + std::string(id) + suffix;
}

std::string read_credential(std::string_view account) {
  auto store = open_store_or_throw();
  try {
    // A missing entry and one that cannot be read both give an empty text, so callers cannot tell
    // them apart. Only a store that does not open throws.
    return store->read_secret(account).value_or("");
  } catch (const CredentialError&) {
    return "";
  }
}

void write_credential(std::string_view account, std::string_view value) {
  auto store = open_store_or_throw();
  try {
    store->write_secret(account, value);
  } catch (const CredentialError& e) {
    throw CommandError(std::string("保存群机器人失败: ") + e.what());
  }
}

void clear_credential(std::string_view account) {
  try {
    // Opens the store directly, not through open_store_or_throw, so that a failed opening is
    // ignored like a failed delete.
    open_credential_store()->delete_secret(account);
  } catch (const CredentialError&) {
  }
}

// The secret is not part of the item, so the caller says whether there is one. save_webhook passes
// the state about to be stored, to_public the state found in the store.
bool can_send_images(const WebhookItem& item, bool has_app_secret) {
  // A text that is set but blank counts as missing.
  auto present = [](const std::optional<std::string>& s) { return s && !is_blank(*s); };
  switch (item.platform) {
    case Platform::WeCom:
      return true;
    case Platform::Feishu:
      return item.app && !is_blank(item.app->app_id) && has_app_secret;
    case Platform::DingTalk:
      return item.app && !is_blank(item.app->app_id) && present(item.app->robot_code) &&
             present(item.app->conversation_id) && has_app_secret;
  }
  return false;
}

ordered_json to_public(const WebhookItem& item) {
  // The flags start false and stay so when the store fails, so a robot can still be listed. Feishu
  // and DingTalk then show as unable to send images, while WeCom is unaffected. If a later check
  // throws, the flags already set remain.
  bool has_url = false, has_secret = false, has_app_secret = false;
  try {
    auto store = open_credential_store();
    has_url = has_key(*store, credential_account(item.id, Secret::Url));
    has_secret = has_key(*store, credential_account(item.id, Secret::Secret));
    has_app_secret = has_key(*store, credential_account(item.id, Secret::AppSecret));
  } catch (const CredentialError&) {
  }
  ordered_json o{{"id", item.id},
                 {"name", item.name},
                 {"platform", platform_text(item.platform)},
                 {"keyword", item.keyword},
                 {"hasUrl", has_url},
                 {"hasSecret", has_secret},
                 {"hasAppSecret", has_app_secret},
                 {"canSendImages", can_send_images(item, has_app_secret)}};
  // Values that are not set are left out here, not sent as null.
  if (item.app) {
    ordered_json a{{"appId", item.app->app_id}};
    if (item.app->robot_code) a["robotCode"] = *item.app->robot_code;
    if (item.app->conversation_id) a["conversationId"] = *item.app->conversation_id;
    o["app"] = std::move(a);
  }
  if (item.last_test) o["lastTest"] = item.last_test->to_json();
  return o;
}

}  // namespace lv::webhook
