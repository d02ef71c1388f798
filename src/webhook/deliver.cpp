/*
 * Sends one message to a saved group robot on Feishu, DingTalk or WeCom. send_webhook loads the
 * robot with its credentials, checks the address and hands over to dispatch_send, which sends the
 * text, then the images, then the WeCom files, one after another, taking a rate turn before each.
 * What differs between platforms sits in one PlatformRules table per platform, so the sequence
 * itself is shared. An image or file that gets no turn or cannot be read is recorded as skipped
 * and the rest goes on, while a failed request ends the delivery with a CommandError.
 */
#include "webhook/deliver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "core/fd.hpp"
#include "net/mask.hpp"
#include "platform/data_dir.hpp"
#include "store/json_store.hpp"
#include "store/paths.hpp"
#include "webhook/url.hpp"

namespace fs = std::filesystem;

namespace lv::webhook {

namespace asio = boost::asio;

namespace {

// Serves both as the reason shown for a skipped piece and as the marker dispatch_send compares
// against to see whether the rate limit alone stopped everything, so both uses must keep sharing
// this constant.
const char* const kRateSkip = "群机器人每分钟条数到上限，剩下的没发";
const char* const kNothingToSend = "没有可发送的内容";
const char* const kOutsideDataDir = "本机图片只能从应用数据目录读取";

// Only the id is required; text falls back to "", mentionAll to false and both lists to empty.
// Whether anything is left to send is decided later, in dispatch_send.
struct SendWebhookInput {
  std::string id;
  std::string text;
  bool mention_all = false;
  std::vector<SendImage> images;
  std::vector<SendImage> files;

  static constexpr const char* record_name = "SendWebhookInput";
  static SendWebhookInput read(RecordReader& r) {
    SendWebhookInput in;
    in.id = r.text("id");
    in.text = r.opt_text("text").value_or("");
    in.mention_all = r.opt_boolean("mentionAll").value_or(false);
    in.images = list_of(r, "images");
    in.files = list_of(r, "files");
    return in;
  }
  // A missing field and an explicit null both give an empty list; any other value is handed to the
  // record reader, which gets the outer reader's duplicates along with it.
  static std::vector<SendImage> list_of(RecordReader& r, const char* field) {
    const json& v = r.value();
    auto it = v.find(field);
    if (it == v.end() || it->is_null()) return {};
    return RecordReader::read_record_list<SendImage>(*it, r.duplicates());
  }
};

std::string errno_text(int err) { return system_text(std::error_code(err, std::generic_category())); }

// Never returns, so callers need no return or break after it.
[[noreturn]] void read_failed(int err) { throw CommandError(sanitize("读文件失败: " + errno_text(err))); }

// JPEG or PNG by its declared type; an empty or generic type defers to the
// path's extension.
bool wecom_image_type_ok(const SendImage& image) {
  // The declared type wins over the name: "image/gif" on a.png is refused, while " IMAGE/PNG "
  // passes after trimming and lowering, and "application/octet-stream" on a.PNG passes by its
  // extension.
  const std::string type = to_lower_ascii(trim_unicode(image.mime_type.value_or("")));
  if (type == "image/jpeg" || type == "image/jpg" || type == "image/png") return true;
  if (!type.empty() && type != "application/octet-stream") return false;
  const std::string path = to_lower_ascii(image.path);
  return ends_with(path, ".jpg") || ends_with(path, ".jpeg") || ends_with(path, ".png");
}

// Affects only the number in the receipt, not what is sent. An explicit false counts the same as
// an absent flag, so a JPEG whose path contains "webhook-tmp" is still counted.
bool counts_as_compressed(const SendImage& image) {
  if (image.compressed.value_or(false)) return true;
  return image.mime_type && *image.mime_type == "image/jpeg" && image.path.find("webhook-tmp") != std::string::npos;
}

// DingTalk's msgParam {"content": …} for the message, cut with
// truncate_utf8 to the longest text whose serialised form fits the limit
// (escapes make the two lengths differ).
std::string dingtalk_text_param(const std::string& message) {
  // Each candidate is measured after serialisation, because a quote or a newline is one byte in
  // the text but two in the JSON.
  auto param_of = [](const std::string& text) { return dump_compact(json{{"content", text}}); };
  std::string best = param_of(message);
  // At 3 bytes or less there is nothing shorter to try, since a cut text is never smaller than the
  // 3 bytes of "…".
  if (best.size() <= kDingTalkMsgParamLimit || message.size() <= 3) return best;
  // Limit 3 leaves no room for text and yields "…" alone. It is the fallback if no larger limit
  // fits, and the search therefore starts at 4.
  best = param_of(truncate_utf8(message, 3));
  std::size_t lo = 4;
  std::size_t hi = message.size() - 1;
  // Binary search over the byte limit given to truncate_utf8. It works because a longer head never
  // serialises shorter: a fit is kept and the search moves up, a miss moves it down. As mid is at
  // least 4, hi cannot wrap below zero. For a 4-byte message hi starts at 3, the loop does not run
  // and "…" stands.
  while (lo <= hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    std::string param = param_of(truncate_utf8(message, mid));
    if (param.size() <= kDingTalkMsgParamLimit) {
      best = std::move(param);
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

}  // namespace

// The type and the flag stay optional here, so the later checks can give an absent value its own
// meaning.
SendImage SendImage::read(RecordReader& r) {
  SendImage s;
  s.path = r.text("path");
  s.mime_type = r.opt_text("mimeType");
  s.compressed = r.opt_boolean("compressed");
  return s;
}

json SendResult::to_json() const {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json list = json::array();
  for (const SkippedImage& s : skipped) list.push_back(json{{"index", s.index}, {"reason", s.reason}});
  return json{{"receipt", receipt}, {"sentImages", sent_images}, {"skipped", std::move(list)}};
}

std::string truncate_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Three bytes are set aside for "…", which is 3 bytes in UTF-8. For 10 ASCII letters and a limit
  // of 8, room is 5 and the result is 5 letters plus the mark, 8 bytes in all. Below 3 the mark
  // alone is returned, which is longer than the limit.
  const std::size_t room = limit >= 3 ? limit - 3 : 0;
  return std::string(cut_utf8(text, room)) + "…";
}

// Walks the parts between slashes and remembers the last one that is neither empty nor ".":
// "a/b/./" gives "b". A path that ends in ".." has no usable name and gets the fallback.
std::string file_name(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  // pos may equal the size after a trailing slash; substr still accepts that position and yields
  // an empty part, and the find result then ends the loop.
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::string_view part = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (last.empty() || last == ".." || !is_valid_utf8(last)) return "image.bin";
  return std::string(last);
}

std::string read_app_data_bytes(std::string_view raw, std::uint64_t max_bytes) {
  const std::string_view trimmed = trim_unicode(raw);
  // An embedded NUL is refused because a C path call would stop reading there and open a
  // different, shorter path than the one given.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) throw CommandError(kOutsideDataDir);
  DataRoot root;
  open_data_root(root);
  fs::path path(std::string{trimmed});
  if (trimmed.front() != '/') path = root.path() / path;
  // Reached as every file of the data directory is, and checked on the
  // descriptor read from: never a key file, never a FIFO waited on.
  Fd fd;
  struct stat st {};
  if (int err = root.open_file_path(path, fd, &st)) {
    // A path outside the directory, a key file and a missing file all get the same message, so the
    // answer does not tell them apart.
    if (err == kLeadsOutside || err == kKeyFile || err == ENOENT || err == ENOTDIR) throw CommandError(kOutsideDataDir);
    // kNotRegularFile is the opener's own code and no errno, so it is turned into EINVAL before a
    // system text is looked up for it.
    read_failed(err == kNotRegularFile ? EINVAL : err);
  }
  const std::string too_large = "文件超过 " + std::to_string(max_bytes) + " 字节";
  // Rejects a large file before any memory is reserved for it. A file of exactly max_bytes passes.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw FileTooLarge(too_large);

  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  // Takes 256 KiB of the calling thread's stack; dispatch_send makes this call through
  // run_blocking.
  char buf[256 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      read_failed(errno);
    }
    if (got == 0) break;
    // Checked again on the bytes actually read, since the file can grow after its size was taken.
    // The check comes before the append, so out never exceeds max_bytes.
    if (out.size() + static_cast<std::size_t>(got) > max_bytes) throw FileTooLarge(too_large);
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string dingtalk_signed_url(const std::string& url, std::string_view secret) {
  // One timestamp string goes into both the signed text and the query. Reading the clock twice
  // could give two values, and the signature would then not match the address.
  const std::string ts = std::to_string(now_ms_i64());
  const std::string to_sign = ts + "\n" + std::string(secret);
  // Base64 can contain "+", "/" and "=", which have their own meaning in a query, so the signature
  // is percent-encoded before it is appended.
  const std::string sign = percent_encode(base64_encode(hmac_sha256(secret, to_sign)), "");
  return url + (url.find('?') != std::string::npos ? "&" : "?") + "timestamp=" + ts + "&sign=" + sign;
}

namespace {

// The webhook's text message on each platform; a signed DingTalk address
// replaces `url`.
json feishu_text_body(const WebhookTarget& robot, const std::string& message, bool, std::string&) {
  // The mention flag is unused here because dispatch_send has already put the Feishu mention tag
  // into the message. The address stays as it is, as the signature travels in the body.
  json body{{"msg_type", "text"}, {"content", {{"text", message}}}};
  if (!is_blank(robot.secret)) {
    // The same seconds value is signed and sent; the two must stay equal for the signature to
    // verify.
    const std::string ts = now_secs_str();
    body["timestamp"] = ts;
    body["sign"] = sign_feishu(ts, robot.secret);
  }
  return body;
}

json dingtalk_text_body(const WebhookTarget& robot, const std::string& message, bool mention_all, std::string& url) {
  // DingTalk carries its signature in the address, so url is rewritten and the body holds no trace
  // of the secret.
  if (!is_blank(robot.secret)) url = dingtalk_signed_url(robot.url, robot.secret);
  return json{{"msgtype", "text"}, {"text", {{"content", message}}}, {"at", {{"isAtAll", mention_all}}}};
}

json wecom_text_body(const WebhookTarget&, const std::string& message, bool mention_all, std::string&) {
  json body{{"msgtype", "text"}, {"text", {{"content", message}}}};
  if (mention_all) body["text"]["mentioned_list"] = json::array({"@all"});
  return body;
}

asio::awaitable<void> feishu_send_image(Runtime& rt, const WebhookTarget& robot, const std::string& bytes,
                                        const std::string& name) {
  // Two requests in order: the upload returns a key, and the message then refers to the image by
  // that key. If the upload throws, no message is sent.
  const std::string key = co_await feishu_upload_image(rt, robot, bytes, name);
  co_await feishu_send_image_key(rt, robot, key);
}

asio::awaitable<void> dingtalk_send_image(Runtime& rt, const WebhookTarget& robot, const std::string& bytes,
                                          const std::string& name) {
  const std::string media_id = co_await dingtalk_upload_image(rt, robot, bytes, name);
  co_await dingtalk_send_image_id(rt, robot, media_id);
}

asio::awaitable<void> wecom_send_image(Runtime& rt, const WebhookTarget& robot, const std::string& bytes,
                                       const std::string&) {
  co_await deliver_wecom_image(rt, robot, bytes);
}

// What sets one platform's delivery apart, in one place.
struct PlatformRules {
  // Counted in UTF-8 bytes, not characters. At 2'048 a long Chinese text keeps 681 characters of 3
  // bytes each, 2'043 bytes, and "…" brings it to 2'046.
  std::size_t text_limit;
  // Added to the text when everyone is mentioned (else the body says it).
  const char* mention_all_text;
  // The text goes through the enterprise application whenever images can.
  bool app_text_with_images;
  // Why images cannot go without the application ("" where they always can).
  const char* needs_app;
  // Passed to read_app_data_bytes, so it bounds how much of a file is held in memory as well as
  // what is sent.
  std::uint64_t image_max_bytes;
  const char* image_too_large;  // the skip reason
  // Only a non-empty JPEG or PNG is sent.
  bool strict_image_type;
  // Original files are sent after the images.
  bool sends_files;
  // url comes in as a copy of the robot's address and is an output too: the request must use its
  // value after this call.
  json (*text_body)(const WebhookTarget&, const std::string& message, bool mention_all, std::string& url);
  asio::awaitable<void> (*send_image)(Runtime&, const WebhookTarget&, const std::string& bytes,
                                      const std::string& name);
};

constexpr const char* kImageMissing = "图片文件找不到了";
constexpr const char* kWeComImageRefused = "图片不符合企微要求";

// Feishu text goes through the webhook even when the application is set up; the mention is written
// into the text and not into a body field.
constexpr PlatformRules kFeishuRules{.text_limit = kTextLimit,
                                     .mention_all_text = kFeishuMentionAll,
                                     .app_text_with_images = false,
                                     .needs_app = kFeishuNeedsApp,
                                     .image_max_bytes = kMaxImageBytes,
                                     .image_too_large = kImageMissing,
                                     .strict_image_type = false,
                                     .sends_files = false,
                                     .text_body = feishu_text_body,
                                     .send_image = feishu_send_image};
// With the application ready, DingTalk text goes through deliver_dingtalk_app_text, which applies
// the stricter limit on the serialised parameter on top of this one.
constexpr PlatformRules kDingTalkRules{.text_limit = kTextLimit,
                                       .mention_all_text = nullptr,
                                       .app_text_with_images = true,
                                       .needs_app = kDingTalkNeedsApp,
                                       .image_max_bytes = kMaxImageBytes,
                                       .image_too_large = kImageMissing,
                                       .strict_image_type = false,
                                       .sends_files = false,
                                       .text_body = dingtalk_text_body,
                                       .send_image = dingtalk_send_image};
// The only table with a type check and with files. An image that is too large, empty or of another
// type gets one and the same reason.
constexpr PlatformRules kWeComRules{.text_limit = kWeComTextLimit,
                                    .mention_all_text = nullptr,
                                    .app_text_with_images = false,
                                    .needs_app = "",
                                    .image_max_bytes = kWeComImageMaxBytes,
                                    .image_too_large = kWeComImageRefused,
                                    .strict_image_type = true,
                                    .sends_files = true,
                                    .text_body = wecom_text_body,
                                    .send_image = wecom_send_image};

// WeCom leaves the switch and shares the final return, which gives the function a result on every
// path. With no default label, compilers can warn when a new platform is not handled.
const PlatformRules& rules_of(Platform platform) {
  switch (platform) {
    case Platform::Feishu:
      return kFeishuRules;
    case Platform::DingTalk:
      return kDingTalkRules;
    case Platform::WeCom:
      break;
  }
  return kWeComRules;
}

}  // namespace

asio::awaitable<void> deliver_webhook_text(Runtime& rt, const WebhookTarget& robot, const std::string& message,
                                           bool mention_all) {
  // A blank address can get this far, because send_webhook accepts a DingTalk robot that has only
  // its application configured.
  if (is_blank(robot.url)) throw CommandError("请填写 Webhook");
  std::string url = robot.url;
  // Must run before the request, since building the body may replace url with the signed address.
  const json body = rules_of(robot.item.platform).text_body(robot, message, mention_all, url);
  const std::vector<HttpHeader> no_headers;
  const PlatformReply reply = co_await post_json(rt, url, body, no_headers);
  // The result is not used, so a refusal by the platform stops the delivery only through an
  // exception from this call. The mask is passed along for the error text.
  parse_official(robot.item.platform, reply.status, reply.body, "text", RobotMask(robot));
}

asio::awaitable<void> deliver_dingtalk_app_text(Runtime& rt, const WebhookTarget& robot, const std::string& message) {
  if (!robot.item.app) throw CommandError("请填写企业机器人");
  const std::string token = co_await dingtalk_token(rt, robot);
  const WebhookApp& app = *robot.item.app;
  // msgParam is a string that itself holds JSON, not a nested object, so its content is escaped a
  // second time when the body is serialised.
  const json body{{"robotCode", app.robot_code.value_or("")},
                  {"openConversationId", app.conversation_id.value_or("")},
                  {"msgKey", "sampleText"},
                  {"msgParam", dingtalk_text_param(message)}};
  const std::string url = dingtalk_api_url("/v1.0/robot/groupMessages/send");
  const std::vector<HttpHeader> headers{HttpHeader{"x-acs-dingtalk-access-token", token}};
  const PlatformReply reply = co_await post_json(rt, url, body, headers);
  parse_official(Platform::DingTalk, reply.status, reply.body, "send", RobotMask(robot));
}

asio::awaitable<void> deliver_wecom_image(Runtime& rt, const WebhookTarget& robot, const std::string& bytes) {
  // The digest is taken over the raw image bytes, not over their Base64 form. Base64 adds a third:
  // an image at the limit of 2'097'152 bytes becomes 2'796'204 characters.
  const json body{{"msgtype", "image"}, {"image", {{"base64", base64_encode(bytes)}, {"md5", to_hex(md5(bytes))}}}};
  const std::vector<HttpHeader> no_headers;
  const PlatformReply reply = co_await post_json(rt, robot.url, body, no_headers);
  parse_official(Platform::WeCom, reply.status, reply.body, "image", RobotMask(robot));
}

// Uploads the file first and then sends a message that names the returned media_id. The upload
// address takes its key from the webhook's own query, so an address that does not parse or has no
// key is refused before any request.
asio::awaitable<void> deliver_wecom_file(Runtime& rt, const WebhookTarget& robot, const std::string& bytes,
                                         const std::string& name) {
  const std::string& url = robot.url;
  const std::optional<ParsedUrl> parsed = parse_url(url);
  std::optional<std::string> key;
  if (parsed) key = query_value(parsed->query, "key");
  if (!key) throw CommandError(kNotOfficial);
  const std::string upload_url =
      "https://" + std::string(kWeComHost) + "/cgi-bin/webhook/upload_media?key=" + query_escape(*key) + "&type=file";
  const RobotMask mask(robot);
  const std::string media_id = co_await upload_media(rt, Platform::WeCom, upload_url, bytes, name, "上传原图失败", mask);
  const json body{{"msgtype", "file"}, {"file", {{"media_id", media_id}}}};
  const std::vector<HttpHeader> no_headers;
  const PlatformReply sent = co_await post_json(rt, url, body, no_headers);
  parse_official(Platform::WeCom, sent.status, sent.body, "file", mask);
}

std::string image_note(Platform platform, std::size_t count) {
  return "另有 " + std::to_string(count) + " 张图片没发：" + rules_of(platform).needs_app;
}

asio::awaitable<void> send_one_image(Runtime& rt, const WebhookTarget& robot, const std::string& bytes,
                                     const std::string& name) {
  co_await rules_of(robot.item.platform).send_image(rt, robot, bytes, name);
}

// Builds the line from left to right and leaves out empty parts, except that a WeCom send with
// files asked for shows their number even when it is 0.
std::string receipt_text(Platform platform, const DeliveryCount& c) {
  std::string receipt = std::string("已发送 · ") + platform_label(platform);
  if (c.text_sent) receipt += " · 文字 1 条";
  if (c.images_sent > 0) {
    receipt += " · 图片 " + std::to_string(c.images_sent) + " 张";
    if (c.compressed > 0) receipt += "（" + std::to_string(c.compressed) + " 张已压缩）";
  }
  if (rules_of(platform).sends_files && c.files_asked > 0) {
    // Sent files are derived, not counted: 3 asked and 1 skipped give 2. This holds because a file
    // that fails to send throws and no receipt is written. The comparison keeps the unsigned
    // subtraction from wrapping.
    const std::size_t sent = c.files_asked > c.files_skipped ? c.files_asked - c.files_skipped : 0;
    receipt += " · 原图文件 " + std::to_string(sent) + " 个";
  }
  if (c.skipped > 0) receipt += " · 跳过 " + std::to_string(c.skipped) + " 张";
  return receipt;
}

asio::awaitable<SendResult> dispatch_send(Runtime& rt, const WebhookTarget& robot, const std::string& text,
                                          const std::vector<SendImage>& images, const std::vector<SendImage>& files,
                                          bool mention_all) {
  const WebhookItem& item = robot.item;
  const Platform platform = item.platform;
  const PlatformRules& rules = rules_of(platform);
  const bool can_images = can_send_images(item, !is_blank(robot.app_secret));
  const bool has_text = !is_blank(text);
  if (!has_text && images.empty() && files.empty()) throw CommandError(kNothingToSend);
  std::optional<std::string> note;
  // Images that cannot go are replaced by a note in the text. They do not appear in the skipped
  // list, because the image step is then not entered at all.
  if (!images.empty() && !can_images) note = image_note(platform, images.size());

  SendResult result;
  bool text_sent = false;
  std::size_t compressed = 0;
  std::size_t files_sent = 0;

  // 1. The text, or the note alone.
  if (has_text || note) {
    const std::string& body = has_text ? text : *note;
    const std::string keyword(trim_unicode(item.keyword));
    // The keyword is added only when the body lacks it: with keyword "报警", "CPU 90%" becomes "报警
    // CPU 90%". It goes in front because the cut below removes the tail.
    std::string message = !keyword.empty() && body.find(keyword) == std::string::npos ? keyword + " " + body : body;
    if (has_text && note) message += "\n" + *note;
    message = truncate_utf8(message, rules.text_limit);
    // Added after the cut, so the tag cannot be broken in the middle.
    if (mention_all && rules.mention_all_text != nullptr) message += rules.mention_all_text;
    // Not caught, unlike the turns taken for images and files: if the text gets no turn, the whole
    // send fails before anything has gone out.
    co_await paced_take_rate(item.id, item, robot.app_secret);
    if (rules.app_text_with_images && can_images) {
      co_await deliver_dingtalk_app_text(rt, robot, message);
    } else {
      co_await deliver_webhook_text(rt, robot, message, mention_all);
    }
    text_sent = true;
  }

  // 2. The images.
  if (can_images) {
    for (std::size_t i = 0; i < images.size(); ++i) {
      const SendImage& image = images[i];
      // Goes by position, not by the number sent: of 12 images, indices 9, 10 and 11 are always
      // skipped, even if an earlier one was. The check stands before the rate call, so these take
      // no turn.
      if (i >= kMaxImagesPerSend) {
        result.skipped.push_back({i, "一次最多发 9 张"});
        continue;
      }
      try {
        co_await paced_take_rate(item.id, item, robot.app_secret);
      } catch (const CommandError&) {
        result.skipped.push_back({i, kRateSkip});
        continue;
      }
      const std::uint64_t limit = rules.image_max_bytes;
      std::string bytes;
      std::optional<std::string> skip;
      try {
        // The lambda holds references into this coroutine's frame; they stay valid because the
        // coroutine waits here until the read is done.
        bytes = co_await run_blocking(rt, [&image, limit] { return read_app_data_bytes(image.path, limit); });
      } catch (const FileTooLarge&) {
        skip = rules.image_too_large;
      } catch (const CommandError&) {
        skip = kImageMissing;
      }
      if (!skip && rules.strict_image_type && (bytes.empty() || !wecom_image_type_ok(image))) {
        skip = kWeComImageRefused;
      }
      if (skip) {
        result.skipped.push_back({i, *skip});
        continue;
      }
      const std::string name = file_name(image.path);
      std::optional<std::string> failure;
      try {
        // A failed send is not a skip. It ends the delivery, leaving later images and files
        // untried, since the handler below turns it into an exception.
        co_await send_one_image(rt, robot, bytes, name);
      } catch (const CommandError& e) {
        failure = e.what();
      }
      if (failure) {
        // Once something is out, the error says how far the send got: after the text and 2 images,
        // a failure on the next one reads "已发文字和 2 张图，第 3 张失败：" and the cause.
        if (text_sent || result.sent_images > 0) {
          throw CommandError("已发文字和 " + std::to_string(result.sent_images) + " 张图，第 " +
                             std::to_string(result.sent_images + 1) + " 张失败：" + *failure);
        }
        throw CommandError(*failure);
      }
      ++result.sent_images;
      if (counts_as_compressed(image)) ++compressed;
    }
  }

  // 3. The original files, WeCom only.
  if (rules.sends_files) {
    for (std::size_t j = 0; j < files.size(); ++j) {
      const SendImage& file = files[j];
      // Files are numbered on from the images in the shared skipped list: with 3 images the first
      // file has index 3. The count of skipped files below relies on this.
      const std::size_t index = images.size() + j;
      try {
        co_await paced_take_rate(item.id, item, robot.app_secret);
      } catch (const CommandError&) {
        result.skipped.push_back({index, kRateSkip});
        continue;
      }
      std::string bytes;
      std::optional<std::string> skip;
      try {
        bytes = co_await run_blocking(rt, [&file] { return read_app_data_bytes(file.path, kWeComFileMaxBytes); });
      } catch (const FileTooLarge&) {
        skip = "原图超过 20MB";
      } catch (const CommandError&) {
        skip = "原图文件找不到了";
      }
      if (skip) {
        result.skipped.push_back({index, *skip});
        continue;
      }
      const std::string name = file_name(file.path);
      // An error here passes straight to the caller and ends the send, without a summary of the
      // pieces already delivered.
      co_await deliver_wecom_file(rt, robot, bytes, name);
      ++files_sent;
    }
  }

  // 4. The outcome.
  if (!text_sent && result.sent_images == 0 && files_sent == 0) {
    // Reached with an empty list when, for example, only files were given for a platform that
    // sends none.
    if (result.skipped.empty()) throw CommandError(kNothingToSend);
    bool all_rate = true;
    for (const SkippedImage& s : result.skipped) all_rate = all_rate && s.reason == kRateSkip;
    // Only a send stopped entirely by the rate limit becomes an error. If one image lacked a turn
    // and another was missing, the call still returns a result with sentImages 0 and both reasons.
    if (all_rate) throw CommandError(kTooFast);
  }
  DeliveryCount count;
  count.text_sent = text_sent;
  count.images_sent = result.sent_images;
  count.compressed = compressed;
  count.files_asked = files.size();
  // Adds 1 for each index past the images, as the comparison converts to 0 or 1.
  for (const SkippedImage& s : result.skipped) count.files_skipped += s.index >= images.size();
  count.skipped = result.skipped.size();
  result.receipt = receipt_text(platform, count);
  co_return result;
}

namespace {

struct LoadedRobot {
  WebhookItem item;
  std::string url;
  std::string secret;
  std::string app_secret;
};

// Reads the three credentials only for the entry that matches, and the first match wins. The url
// is returned as stored; send_webhook validates it.
LoadedRobot load_saved_robot(const std::string& id) {
  std::vector<WebhookItem> items = read_store();
  for (WebhookItem& item : items) {
    if (item.id != id) continue;
    LoadedRobot robot;
    robot.url = read_credential(credential_account(id, Secret::Url));
    robot.secret = read_credential(credential_account(id, Secret::Secret));
    robot.app_secret = read_credential(credential_account(id, Secret::AppSecret));
    robot.item = std::move(item);
    return robot;
  }
  throw CommandError("请先在「账号 › 群机器人」保存这个机器人");
}

}  // namespace

asio::awaitable<json> send_webhook(AppContext& ctx, const Args& args) {
  const SendWebhookInput input = args.record<SendWebhookInput>("input");
  // Checked before the id is used to look up the store and to build credential account names.
  if (!is_robot_id(input.id)) throw CommandError("群机器人配置无效");
  Runtime& rt = ctx.runtime();
  const std::string& id = input.id;
  LoadedRobot loaded = co_await run_blocking(rt, [&id] { return load_saved_robot(id); });
  WebhookTarget robot;
  robot.item = std::move(loaded.item);
  robot.secret = std::move(loaded.secret);
  robot.app_secret = std::move(loaded.app_secret);
  if (is_blank(loaded.url)) {
    // Without an address only a DingTalk robot with a ready application may go on; robot.url then
    // stays empty.
    if (!dingtalk_app_ready(robot.item, robot.app_secret)) throw CommandError("请先保存 Webhook");
  } else {
    robot.url = validate_webhook_url(robot.item.platform, loaded.url);
  }
  std::optional<SendResult> result;
  std::optional<std::string> failure;
  // Keeps the message and throws a new error after the block, so that the text can be masked with
  // this robot's own values first.
  try {
    result = co_await dispatch_send(rt, robot, input.text, input.images, input.files, input.mention_all);
  } catch (const CommandError& e) {
    failure = e.what();
  }
  // Every text on its way to the page and its log passes the robot's mask.
  if (failure) throw CommandError(RobotMask(robot)(*failure));
  co_return result->to_json();
}

}  // namespace lv::webhook
