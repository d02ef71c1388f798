#pragma once
// Group robots: their plain records in webhooks.json, their three secrets in
// the credential store, and the public view the page gets. Every operation
// reads the file or the store anew; nothing is cached.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/record.hpp"
#include "core/file_lock.hpp"
#include "core/json.hpp"

namespace lv::webhook {

enum class Platform { Feishu, DingTalk, WeCom };

// Trimmed, then exactly "feishu", "dingtalk" or "wecom"; anything else throws
// CommandError("群机器人配置无效").
Platform parse_platform(std::string_view text);
// "feishu", "dingtalk", "wecom".
const char* platform_text(Platform p);
// "飞书", "钉钉", "企微".
const char* platform_label(Platform p);

struct WebhookApp {
  std::string app_id;
  std::optional<std::string> robot_code;
  std::optional<std::string> conversation_id;

  static constexpr const char* record_name = "WebhookApp";
  static WebhookApp read(RecordReader& r);
};

struct LastTest {
  bool ok = false;
  std::int64_t at = 0;
  std::string message;

  static constexpr const char* record_name = "LastTest";
  static LastTest read(RecordReader& r);
  ordered_json to_json() const;  // {ok, at, message} in this order
};

struct WebhookItem {
  std::string id;
  std::string name;
  Platform platform = Platform::Feishu;
  std::string keyword;
  std::int64_t created_at = 0;
  std::optional<WebhookApp> app;
  std::optional<LastTest> last_test;

  static constexpr const char* record_name = "WebhookItem";
  static WebhookItem read(RecordReader& r);
};

inline constexpr std::size_t kMaxRobots = 20;
inline constexpr std::size_t kMaxNameChars = 20;
inline constexpr const char* kStoreFileName = "webhooks.json";

// A text field that may be left out (then empty) but is never null.
std::string text_or_empty(const RecordReader& r, const char* field);

// Blank: empty after trimming white space.
bool is_blank(std::string_view s);

// "wh_" followed by at least one ASCII letter, digit or "-", and nothing else.
bool is_robot_id(std::string_view id);
// "wh_" and the 32 hex digits of a fresh random version-4 UUID.
std::string new_robot_id();

// The robots of webhooks.json, in stored order; none when the file is
// missing. Throws CommandError: the data directory's text,
// "读取群机器人失败: {}", "群机器人配置损坏: {}" or "群机器人配置损坏".
std::vector<WebhookItem> read_store();

// Replaces webhooks.json (version 2) through the atomic writer. Throws
// CommandError("无法创建数据目录: {}" / "写入群机器人失败: {}").
void write_store(const std::vector<WebhookItem>& items);

// The exact bytes write_store writes.
std::string store_file_bytes(const std::vector<WebhookItem>& items);

// Held from the read to the write of every read-modify-write of
// webhooks.json (save, delete, a test's record), across threads and across
// the app's processes. Throws CommandError when the lock file cannot be
// opened.
class StoreLock {
 public:
  StoreLock();
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  std::unique_lock<std::mutex> thread_lock_;
  std::unique_ptr<FileLock> file_lock_;
};

enum class Secret { Url, Secret, AppSecret };
// "webhook:{id}:url", "webhook:{id}:secret", "webhook:{id}:app_secret".
std::string credential_account(std::string_view id, Secret which);

// The stored value, untrimmed; "" when missing or unreadable. Throws
// CommandError("无法打开系统凭据库: {}") when the store cannot be opened.
std::string read_credential(std::string_view account);
// Throws CommandError("无法打开系统凭据库: {}" / "保存群机器人失败: {}").
void write_credential(std::string_view account, std::string_view value);
// Never fails: a missing entry and every error are ignored.
void clear_credential(std::string_view account);

// WeCom always; Feishu with an application id and its secret; DingTalk with
// an application id, robot code, conversation id and its secret.
bool can_send_images(const WebhookItem& item, bool has_app_secret);

// The public view: never a secret, only whether each one is stored. Keys
// in the order the page is sent them.
ordered_json to_public(const WebhookItem& item);

}  // namespace lv::webhook
