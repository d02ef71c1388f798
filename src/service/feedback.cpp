#include "service/feedback.hpp"

#include "account/account.hpp"
#include "account/trusted_time.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"

namespace lv::feedback {

namespace {

constexpr const char* kNotSent = "暂时发不出去，稍后再试";
constexpr const char* kBadImage = "只支持 JPG、PNG 或 WebP";
constexpr std::size_t kStemMaxChars = 40;

// Code points of valid UTF-8 (the bridge hands over nothing else).
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

struct Sniffed {
  const char* mime;
  const char* ext;
};

std::optional<Sniffed> sniff(std::string_view b) {
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return Sniffed{"image/jpeg", "jpg"};
  if (b.size() >= 4 && b.starts_with("\x89PNG")) return Sniffed{"image/png", "png"};
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return Sniffed{"image/webp", "webp"};
  return std::nullopt;
}

// The part's file name: the cleaned stem of the last path component, with
// the extension of what the bytes are.
std::string part_file_name(std::string_view name, const char* ext) {
  std::string_view last;
  std::string_view rest = trim_unicode(name);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!component.empty() && component != ".") last = component;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == "..") last = "image";
  const std::size_t dot = last.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? last : last.substr(0, dot);
  std::string kept;
  for (char c : stem) {
    if (kept.size() == kStemMaxChars) break;
    if (ascii_alnum(c) || c == ' ' || c == '-' || c == '_') kept += c;
  }
  const std::size_t first = kept.find_first_not_of(' ');
  kept = first == std::string::npos ? std::string() : kept.substr(first, kept.find_last_not_of(' ') - first + 1);
  return (kept.empty() ? std::string("image") : kept) + "." + ext;
}

}  // namespace

FileIn FileIn::read(RecordReader& r) {
  FileIn f;
  f.name = r.text("name");
  f.bytes_base64 = r.text("bytesBase64");
  return f;
}

std::string safe_id(std::string_view id) {
  const std::string_view trimmed = trim_unicode(id);
  bool ok = !trimmed.empty();
  for (char c : trimmed) ok = ok && (ascii_alnum(c) || c == '-' || c == '_');
  if (!ok) throw CommandError("编号无效");
  return std::string(trimmed);
}

std::optional<std::string> check_text(std::string_view kind, std::string_view title, std::string_view body,
                                       bool check_kind) {
  if (check_kind && kind != "feature" && kind != "bug") return "种类不对";
  if (chars(title) > kTitleMaxChars) return "标题最多 40 字";
  if (body.empty()) return "请写正文";
  if (chars(body) > kBodyMaxChars) return "正文最多 2000 字";
  return std::nullopt;
}

DecodedImage decode_file(const FileIn& file) {
  std::optional<std::string> bytes = base64_decode_strict(file.bytes_base64);
  if (!bytes) throw CommandError(kBadImage);
  if (bytes->size() > kImageMaxBytes) throw CommandError("单张图片不能超过 4MB");
  const std::optional<Sniffed> kind = sniff(*bytes);
  if (!kind) throw CommandError(kBadImage);
  return DecodedImage{part_file_name(file.name, kind->ext), kind->mime, std::move(*bytes)};
}

void attach_images(std::vector<MultipartPart>& form, const std::vector<FileIn>& files) {
  if (files.size() > kMaxImages) throw CommandError("最多 4 张图");
  std::vector<DecodedImage> images;
  images.reserve(files.size());
  for (const FileIn& f : files) images.push_back(decode_file(f));
  for (DecodedImage& img : images) {
    form.push_back(MultipartPart{"images", std::move(img.bytes), std::move(img.file_name), std::move(img.mime)});
  }
}

boost::asio::awaitable<bool> session_ready(Runtime& rt) {
  const std::uint64_t now = (co_await trusted_now(rt)).now_ms;
  co_return co_await account::session_refresh(rt, now);
}

boost::asio::awaitable<std::string> require_token(Runtime& rt) {
  const std::uint64_t now = (co_await trusted_now(rt)).now_ms;
  co_return co_await run_blocking(rt, [now] {
    if (!account::read_file().session_valid_at(now)) throw CommandError("请先到「账号」验证邮箱");
    return account::session_token(now);
  });
}

namespace {

// Sends one authorised request and reads the answer.
boost::asio::awaitable<json> send(Runtime& rt, HttpRequest req) {
  const std::string token = co_await require_token(rt);
  HttpClient& client = http_client();
  // A token that cannot stand in a header cannot be sent.
  if (!add_bearer(req, token)) throw CommandError(kNotSent);
  req.timeout = kTimeout;
  ServiceAnswer answer;
  try {
    answer = co_await send_service_request(rt, client, std::move(req));
  } catch (const HttpError&) {
    throw CommandError(kNotSent);
  }
  co_return read_json(answer);
}

}  // namespace

boost::asio::awaitable<json> send_json(Runtime& rt, std::string method, std::string path) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = service_url(path);
  req.headers.push_back({"Accept", "application/json"});
  // No body, so no type (the client would name a form).
  if (req.method != "GET") req.headers.push_back({"Content-Type", " "});
  co_return co_await send(rt, std::move(req));
}

boost::asio::awaitable<json> send_multipart(Runtime& rt, std::string path, std::vector<MultipartPart> form) {
  HttpRequest req;
  req.method = "POST";
  req.url = service_url(path);
  req.headers.push_back({"Accept", " "});  // none at all, not the client's "*/*"
  req.multipart = std::move(form);
  co_return co_await send(rt, std::move(req));
}

json read_json(const ServiceAnswer& answer) {
  if (answer.ok_status()) {
    if (answer.oversized) throw CommandError(kNotSent);
    const std::string text = to_utf8_lossy(answer.body_or_empty());
    if (trim_unicode(text).empty()) return json::object();
    try {
      return parse_json_tracking_duplicates(text).value;
    } catch (const std::exception&) {
      throw CommandError(kNotSent);
    }
  }
  if (std::optional<std::string> own = remote_error(answer.body_or_empty())) throw CommandError(*own);
  if (answer.status == 401) throw CommandError("请重新验证邮箱");
  if (answer.status == 409) throw CommandError("这条已经关闭，请新开一条");
  throw CommandError(kNotSent);
}

}  // namespace lv::feedback
