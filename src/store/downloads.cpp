/*
 * Saves a remote picture into the outputs folder, and replaces a picture on disk with bytes sent
 * by the caller. A download streams into a temporary file while its first bytes are kept aside;
 * they decide the extension, so the file gets its name only once the body is complete. An
 * overwrite keeps the name as it is and refuses bytes whose real format does not fit it. Both
 * check protected places against an open folder descriptor and the final name before anything
 * appears under that name.
 */
#include "store/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/context.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "core/errors.hpp"
#include "net/http_client.hpp"
#include "net/mask.hpp"
#include "core/atomic_file.hpp"
#include "store/files.hpp"
#include "store/json_store.hpp"
#include "store/paths.hpp"

namespace fs = std::filesystem;

namespace lv {

namespace {

// The longest signature looked at is WebP's: "RIFF", four bytes of size, then "WEBP", which ends
// at byte 12.
constexpr std::size_t kMagicBytes = 12;

bool has_prefix(std::string_view s, std::string_view magic) { return starts_with(s, magic); }

// The last component of a path text, ignoring trailing slashes and "."
// components; empty when there is none (or it is "..").
std::string_view last_component(std::string_view p) {
  // Each turn drops one trailing "." component: "a/b/./" is cut to "a/b/.", then to "a/b", and
  // gives "b".
  while (!p.empty()) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last == ".") {
      p = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
      continue;
    }
    if (last == "..") return {};
    return last;
  }
  return {};
}

// Extension of a file name: after its last ".", unless that is its first
// character.
std::optional<std::string_view> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The counterpart of extension_of, with the same rule for a leading dot: "a.tar.gz" gives "a.tar",
// while ".png" has no extension and stays whole.
std::string_view stem_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

const char* const kRelay = "中转站";

// The scheme is compared as written: "HTTPS://" is refused.
void require_http_url(const std::string& url) {
  if (!starts_with(url, "https://") && !starts_with(url, "http://")) {
    throw CommandError("只允许下载 http/https 图片");
  }
}

}  // namespace

// The names returned here are used as file extensions, hence "jpg". Nothing is returned for
// unknown or too short data, and the suggested name is then kept.
std::optional<std::string> download_image_type(std::string_view b) {
  if (b.size() >= 3 && has_prefix(b, "\xFF\xD8\xFF")) return "jpg";
  if (b.size() >= 4 && has_prefix(b, "\x89PNG")) return "png";
  if (b.size() >= 4 && has_prefix(b, "GIF8")) return "gif";
  // RIFF is a container that other formats use too, so the tag at offset 8 has to match as well.
  if (b.size() >= 12 && has_prefix(b, "RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

// Stricter than the download check: it wants PNG's full eight-byte signature and does not know
// GIF. It says "jpeg", the spelling overwrite_image_file turns "jpg" into before comparing.
std::optional<std::string> overwrite_image_type(std::string_view b) {
  if (b.size() >= 3 && has_prefix(b, "\xFF\xD8\xFF")) return "jpeg";
  if (b.size() >= 8 && has_prefix(b, std::string_view("\x89PNG\r\n\x1A\n", 8))) return "png";
  if (b.size() >= 12 && has_prefix(b, "RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

// The bytes win over the suggested extension. With type "jpg", "photo.JPEG" is kept as written,
// "photo.png" becomes "photo.jpg", and an empty name or ".." becomes "image.jpg".
std::string download_file_name(std::string_view suggested, const std::optional<std::string>& type) {
  if (!type) return std::string(suggested);
  std::string_view last = last_component(suggested);
  if (auto ext = extension_of(last)) {
    std::string e = to_lower_ascii(*ext);
    if (e == "jpeg") e = "jpg";
    if (e == *type) return std::string(suggested);
  }
  std::string stem = last.empty() ? std::string("image") : std::string(stem_of(last));
  return stem + "." + *type;
}

boost::asio::awaitable<std::string> download_to_outputs(Runtime& rt, HttpClient& client,
                                                        std::string url, std::string suggested,
                                                        DownloadLimits limits) {
  require_http_url(url);
  SaveDir dir = open_save_dir(std::string("outputs"));
  AtomicFile out;
  // Opened before the request is sent, so a folder that cannot be written to fails without any
  // network traffic.
  if (std::error_code ec = out.open_at(dir.fd.get())) throw CommandError("写入文件失败: " + system_text(ec));

  std::string head;
  std::error_code write_error;
  bool too_large = false;
  StreamHandlers handlers;
  handlers.on_head = [](long, const std::vector<HttpHeader>&) {};
  // Local disk writes of one chunk are short; the body never sits in memory.
  handlers.on_chunk = [&](std::string_view chunk) {
    // Tested before the write, so the file never grows past the limit: with a limit of 100 and 90
    // bytes written, a chunk of 20 is refused and one of 10 still fits.
    if (out.bytes_written() + chunk.size() > limits.max_bytes) {
      too_large = true;
      return false;
    }
    // The signature may be spread over several chunks: after a first chunk of 5 bytes, the next
    // one adds up to 7.
    if (head.size() < kMagicBytes) head.append(chunk.substr(0, kMagicBytes - head.size()));
    write_error = out.write(chunk);
    return !write_error;
  };

  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout = limits.timeout;
  try {
    co_await client.stream(rt, std::move(req), std::move(handlers), std::chrono::milliseconds(0));
  } catch (const HttpError& e) {
    // The flags come first because a handler that stops the stream also ends up here, and the HTTP
    // error alone would hide the real reason. The shift turns bytes into MB: 52428800 gives 50.
    if (too_large) {
      throw CommandError("文件超过 " + std::to_string(limits.max_bytes >> 20) + "MB");
    }
    if (write_error) throw CommandError("写入文件失败: " + system_text(write_error));
    throw CommandError(format_named_http_error(kRelay, e));
  }

  std::string name = replace_unsafe_chars(download_file_name(suggested, download_image_type(head)));
  {
    DataRoot root;
    open_data_root(root);
    // Judged on the cleaned, final name, since the extension or replaced characters may have
    // changed it from the one suggested.
    if (root.is_key_place(dir.fd.get(), name)) throw CommandError(kSecretNoWrite);
    if (root.is_core_place(dir.fd.get(), name)) throw CommandError(core_file_text("写入", name));
  }
  if (auto err = out.commit_at(name)) throw CommandError("写入文件失败: " + system_text(err->ec));
  co_return to_utf8_lossy((dir.path / name).string());
}

void overwrite_image_file(const std::string& raw_path, const std::string& contents_base64) {
  std::string path(trim_unicode(raw_path));
  std::optional<std::string> bytes = base64_decode_strict(contents_base64);
  if (!bytes) throw CommandError("图片数据不是合法的 base64");
  if (path.empty() || path.front() != '/') throw CommandError("覆盖需要文件的完整路径");

  // Every check and the write act in the one folder opened here, so the
  // file judged is the file replaced, whatever a link on the way does.
  fs::path target(path);
  std::string file_name = target.filename().string();
  if (file_name.empty()) {  // "/" or a path ending in "/": a folder, if anything
    struct stat dir {};
    if (::stat(path.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode)) throw CommandError("这是一个文件夹，不能覆盖");
    throw CommandError("路径无效");
  }
  // O_PATH needs no read permission on the folder; the descriptor only serves as the anchor for
  // the calls below.
  Fd folder(::open(target.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW a link would be reported as the file it points to, and the S_ISLNK
  // refusal below could not work.
  if (!folder || ::fstatat(folder.get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    std::error_code ec(errno, std::generic_category());
    if (ec == std::errc::no_such_file_or_directory) throw CommandError("文件不存在");
    throw CommandError("读不到这个文件：" + describe_io_error(ec));
  }
  if (S_ISDIR(st.st_mode)) throw CommandError("这是一个文件夹，不能覆盖");
  if (S_ISLNK(st.st_mode)) throw CommandError("这是一个符号链接，不能覆盖");
  if (!S_ISREG(st.st_mode)) throw CommandError("不是普通文件，不能覆盖");
  if (is_secret_data_stat(st)) throw CommandError(kSecretNoWrite);
  {
    DataRoot root;
    std::error_code ec;
    const fs::path data = fs::canonical(app_data_dir_path(), ec);
    if (!ec && root.open(data) == 0 && root.is_key_place(folder.get(), file_name)) throw CommandError(kSecretNoWrite);
  }

  std::optional<std::string_view> ext = extension_of(file_name);
  std::string kind = ext ? to_lower_ascii(*ext) : std::string();
  if (kind != "png" && kind != "jpg" && kind != "jpeg" && kind != "webp") {
    throw CommandError("这种格式不能覆盖");
  }
  // Both spellings mean one format, so "photo.JPG" is compared as "jpeg".
  if (kind == "jpg") kind = "jpeg";
  std::optional<std::string> type = overwrite_image_type(*bytes);
  if (!type || *type != kind) throw CommandError("图片格式和原文件扩展名对不上，没有覆盖");
  // Replacing a file by rename asks for write permission on the folder, not on the file, so a
  // read-only file must be refused here. Mode 0444 is refused, 0644 passes.
  if ((st.st_mode & 0222) == 0) throw CommandError("这个文件是只读的，不能覆盖");
  if (!is_valid_utf8(file_name)) throw CommandError("路径无效");

  AtomicWriteOptions options;
  options.temp_prefix = ".";  // hidden in the user's folder
  options.temp_suffix = ".editing";
  if (auto err = write_file_atomic_at(folder.get(), file_name,
                                      [&](const PieceWriter& write) { return write(*bytes); }, options)) {
    throw CommandError("写不进去：" + describe_io_error(err->ec));
  }
}

void register_download_commands(Dispatcher& d) {
  d.add_task("download_to_local", [](AppContext& ctx, const Args& args) -> boost::asio::awaitable<json> {
    std::string url = args.text("url");
    std::string suggested = args.path("suggestedName");
    require_http_url(url);  // before the client is built
    HttpClient& client = http_client();
    co_return co_await download_to_outputs(ctx.runtime(), client, std::move(url), std::move(suggested));
  });
  d.add_task("image_overwrite", [](AppContext& ctx, const Args& args) -> boost::asio::awaitable<json> {
    std::string path = args.path("path");
    std::string contents = args.text("contentsBase64");
    std::string failure;
    // References only: run_blocking destroys a capture with a destructor
    // twice (GCC 12); the strings live in this frame until the job is done.
    try {
      co_await run_blocking(ctx.runtime(), [&path, &contents] {
        overwrite_image_file(path, contents);
        return 0;
      });
    } catch (const CommandError&) {
      // Its message is already meant for the user and goes on unchanged; other exceptions have
      // their text sanitized and prefixed below.
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) throw CommandError("写不进去：" + sanitize(failure));
    co_return nullptr;
  });
}

}  // namespace lv
