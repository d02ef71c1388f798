#pragma once
// The feedback client: what the feedback commands share. Input is checked
// before anything leaves the machine; each call is authorised with the
// account's session token, read afresh; nothing is retried or kept.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/service.hpp"
#include "bridge/record.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

namespace lv {

class Runtime;

namespace feedback {

inline constexpr auto kTimeout = std::chrono::seconds(20);
inline constexpr std::size_t kTitleMaxChars = 40;
inline constexpr std::size_t kBodyMaxChars = 2000;
inline constexpr std::size_t kMaxImages = 4;
inline constexpr std::size_t kImageMaxBytes = 4'194'304;
// What a new thread reports as its operating system.
inline constexpr const char* kOs = "linux";

// One image as the page hands it over; other members (mime) are not read.
struct FileIn {
  std::string name;
  std::string bytes_base64;

  static constexpr const char* record_name = "FeedbackFileIn";
  static FileIn read(RecordReader& r);
};

struct DecodedImage {
  std::string file_name;  // "{cleaned stem}.{jpg|png|webp}"
  std::string mime;
  std::string bytes;
};

// The trimmed id when it is A-Z, a-z, 0-9, "-" and "_" only; else
// CommandError("编号无效").
std::string safe_id(std::string_view id);

// The first failing check of a message's texts (lengths in code points):
// "种类不对" (with the kind check), "标题最多 40 字", "请写正文",
// "正文最多 2000 字"; nullopt when all pass.
std::optional<std::string> check_text(std::string_view kind, std::string_view title, std::string_view body,
                                       bool check_kind);

// Decodes and sniffs one image. CommandError: "只支持 JPG、PNG 或 WebP",
// "单张图片不能超过 4MB".
DecodedImage decode_file(const FileIn& file);

// Appends one "images" part per file, in order, after checking all of them:
// CommandError "最多 4 张图" or decode_file's texts, and nothing is added.
void attach_images(std::vector<MultipartPart>& form, const std::vector<FileIn>& files);

// Whether the account's session is usable now, after touching it when due.
// Throws the account data's CommandError.
boost::asio::awaitable<bool> session_ready(Runtime& rt);

// The session token for one call. CommandError "请先到「账号」验证邮箱"
// without a valid stored session, "请重新验证邮箱", or the account data's text.
boost::asio::awaitable<std::string> require_token(Runtime& rt);

// A request without body to the service ("GET"/"POST", path such as
// "/feedback"), answered by read_json.
boost::asio::awaitable<json> send_json(Runtime& rt, std::string method, std::string path);

// A multipart POST to the service, answered by read_json.
boost::asio::awaitable<json> send_multipart(Runtime& rt, std::string path, std::vector<MultipartPart> form);

// The service's answer: a 2xx body as JSON ({} when blank, also when it broke
// off); otherwise the service's own "error" text, or the text of the status.
// CommandError.
json read_json(const ServiceAnswer& answer);

}  // namespace feedback
}  // namespace lv
