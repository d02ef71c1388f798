#pragma once
// Delivery of one message to one robot: the text, then the images, then (for
// WeCom) the original files, each on its platform's road, answered by a
// receipt with the pieces that were skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/record.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "webhook/access.hpp"

namespace lv {
class AppContext;
class Args;
}  // namespace lv

namespace lv::webhook {

struct SendImage {
  std::string path;
  std::optional<std::string> mime_type;
  std::optional<bool> compressed;

  static constexpr const char* record_name = "SendImage";
  static SendImage read(RecordReader& r);
};

struct SkippedImage {
  std::size_t index = 0;
  std::string reason;
};

struct SendResult {
  std::string receipt;
  std::size_t sent_images = 0;
  std::vector<SkippedImage> skipped;
  json to_json() const;  // {receipt, sentImages, skipped: [{index, reason}]}
};

inline constexpr std::size_t kTextLimit = 18'000;
inline constexpr std::size_t kWeComTextLimit = 2'048;
// DingTalk takes the serialised msgParam of its group-message API up to this.
inline constexpr std::size_t kDingTalkMsgParamLimit = 15'000;
inline constexpr std::size_t kMaxImagesPerSend = 9;
inline constexpr std::uint64_t kWeComImageMaxBytes = 2'097'152;
inline constexpr std::uint64_t kWeComFileMaxBytes = 20'971'520;
// No platform takes a larger image; a larger file is never read whole.
inline constexpr std::uint64_t kMaxImageBytes = 64ull * 1024 * 1024;
inline constexpr const char* kFeishuMentionAll = "<at user_id=\"all\">所有人</at>";

// A file that holds more than the reader's limit.
class FileTooLarge : public CommandError {
 public:
  using CommandError::CommandError;
};

// "另有 {count} 张图片没发：…" for a Feishu or DingTalk robot that cannot send
// images.
std::string image_note(Platform platform, std::size_t count);

// The text of `limit` bytes at most: unchanged when it fits, else the longest
// head of whole characters of at most limit - 3 bytes and "…".
std::string truncate_utf8(std::string_view text, std::size_t limit);

// The last name of a path ("." components and trailing separators ignored);
// "image.bin" when there is none or it is not UTF-8.
std::string file_name(std::string_view path);

// The bytes of a file inside the application data directory: a relative path
// is taken from the directory, links are resolved, and the file as opened is
// checked again, so a link swapped in after the check leads nowhere else.
// Key files are never read. Throws CommandError ("本机图片只能从应用数据目录读取",
// "无法定位应用数据目录: {}", "读文件失败: {}") or FileTooLarge past `max_bytes`.
std::string read_app_data_bytes(std::string_view path, std::uint64_t max_bytes = kMaxImageBytes);

// The DingTalk webhook address with "timestamp" and "sign" added (the time in
// milliseconds, Base64 of the HMAC-SHA256 of "{timestamp}\n{secret}").
std::string dingtalk_signed_url(const std::string& url, std::string_view secret);

boost::asio::awaitable<void> deliver_webhook_text(Runtime& rt, const WebhookTarget& robot,
                                                  const std::string& message, bool mention_all);
boost::asio::awaitable<void> deliver_dingtalk_app_text(Runtime& rt, const WebhookTarget& robot,
                                                       const std::string& message);
boost::asio::awaitable<void> deliver_wecom_image(Runtime& rt, const WebhookTarget& robot, const std::string& bytes);
boost::asio::awaitable<void> deliver_wecom_file(Runtime& rt, const WebhookTarget& robot, const std::string& bytes,
                                                const std::string& name);
boost::asio::awaitable<void> send_one_image(Runtime& rt, const WebhookTarget& robot, const std::string& bytes,
                                            const std::string& name);

// What a delivery did, for its receipt.
struct DeliveryCount {
  bool text_sent = false;
  std::size_t images_sent = 0;
  std::size_t compressed = 0;     // of the images sent
  std::size_t files_asked = 0;    // original files asked for
  std::size_t files_skipped = 0;  // of those
  std::size_t skipped = 0;        // images and files skipped
};
// "已发送 · {platform} · 文字 1 条 · 图片 N 张（M 张已压缩） · 原图文件 K 个 · 跳过 S 张",
// each part only when it has something to say.
std::string receipt_text(Platform platform, const DeliveryCount& count);

// Sends the text, the images and the WeCom files in this order. Throws
// CommandError when the delivery fails, its text masked with the robot's
// own values (RobotMask); skipped pieces are in the answer.
boost::asio::awaitable<SendResult> dispatch_send(Runtime& rt, const WebhookTarget& robot, const std::string& text,
                                                 const std::vector<SendImage>& images,
                                                 const std::vector<SendImage>& files, bool mention_all);

// The send_webhook command.
boost::asio::awaitable<json> send_webhook(AppContext& ctx, const Args& args);

}  // namespace lv::webhook
