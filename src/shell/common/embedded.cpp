/*
 * Serves the front end's files from the executable's own data and supplies what goes with them:
 * the MIME type, the Brotli decision and the content security policy. A request path is looked up
 * in the embedded list and handed out as stored, except that index.html is decoded and marked once
 * on a machine without a render node. That marked copy and the render node check are kept for the
 * life of the process, while other decoded bytes belong to the caller.
 */
#include "shell/common/embedded.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <stdexcept>
#include <utility>

#include <brotli/decode.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/text.hpp"

namespace lv::shell {

// The match is exact and linear: case counts, and a query string must be cut off beforehand. The
// returned pointer refers into the list of embedded_files().
const EmbeddedFile* find_embedded(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& f : embedded_files()) {
    if (path == f.path) return &f;
  }
  return nullptr;
}

std::string embedded_bytes(const EmbeddedFile& file) {
  if (!file.brotli) return std::string(file.data);
  std::string out(file.size, '\0');
  // Goes in as the room available and comes back as the bytes written. A stream that decodes well
  // but comes out shorter than file.size is therefore caught by the second half of the check.
  std::size_t n = out.size();
  BrotliDecoderResult r =
      BrotliDecoderDecompress(file.data.size(), reinterpret_cast<const std::uint8_t*>(file.data.data()), &n,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  // The stream was made by the build from this very file: a failure is a broken build.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || n != file.size) {
    throw std::runtime_error(std::string("embedded file does not decode: ") + file.path);
  }
  return out;
}

void release_embedded_pages() {
  // The files lie together in the executable's read-only data. Its pages are never
  // written, so dropping them loses nothing; the pages at either end, shared with
  // other data, are kept.
  static const auto [begin, end] = [] {
    const char* lo = nullptr;
    const char* hi = nullptr;
    for (const auto& f : embedded_files()) {
      if (lo == nullptr || f.data.data() < lo) lo = f.data.data();
      if (hi == nullptr || f.data.data() + f.data.size() > hi) hi = f.data.data() + f.data.size();
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds the start up and the end down to whole pages. With 4096-byte pages, 0x1234 to 0x5678
    // becomes 0x2000 to 0x5000, so three pages are dropped. Without files both ends are 0.
    return std::pair{(reinterpret_cast<std::uintptr_t>(lo) + page - 1) / page * page,
                     reinterpret_cast<std::uintptr_t>(hi) / page * page};
  }();
  // Files that lie within one page give an end below the begin, and the unsigned length would wrap
  // to a huge number without this check.
  if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// The first "br" item decides, and a "*" does not count as one. For "gzip, br;q=0.5" the first
// item is passed over, then the 5 in the q-value makes the answer true; "br;q=0.000" gives false.
bool accepts_brotli(std::string_view header) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = trim_ascii(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view coding = trim_ascii(item.substr(0, semi));
    if (coding.size() != 2 || std::tolower(static_cast<unsigned char>(coding[0])) != 'b' ||
        std::tolower(static_cast<unsigned char>(coding[1])) != 'r') {
      continue;
    }
    if (semi == std::string_view::npos) return true;
    // "br;q=0" (any zero q-value) refuses it.
    std::string_view param = trim_ascii(item.substr(semi + 1));
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return true;
    std::string_view q = param.substr(2);
    return q.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

bool software_painting() {
  std::error_code ec;
  // With an error code given, a missing /dev/dri yields an empty loop instead of an exception, and
  // so counts as software painting.
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (e.path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

std::string with_software_paint_flag(std::string_view html) {
  std::string out(html);
  auto at = out.find("<html");
  if (at == std::string::npos) return out;
  at += 5;
  // The character after "<html" must end the tag name, so a longer name is left alone. "<html
  // lang" becomes "<html data-paint=\"software\" lang", and the rest of the page moves along
  // unchanged.
  if (at < out.size() && (out[at] == ' ' || out[at] == '>')) out.insert(at, " data-paint=\"software\"");
  return out;
}

std::optional<EmbeddedFile> find_page_file(std::string_view path) {
  const EmbeddedFile* file = find_embedded(path);
  if (file == nullptr) return std::nullopt;
  // These three spellings all lead to index.html, the one file that may need the flag; the rest go
  // out as stored, perhaps still Brotli.
  if (!path.empty() && path != "/" && path != "/index.html") return *file;
  static const bool software = software_painting();
  if (!software) return *file;
  // Must be static: the returned entry only views this string, and callers hold that view after
  // the function returns. The entry says brotli false and gives the new size because the text is
  // now decoded and longer.
  static const std::string marked = with_software_paint_flag(embedded_bytes(*file));
  return EmbeddedFile{file->path, marked, false, marked.size()};
}

std::string_view mime_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> table{{
      {"html", "text/html; charset=utf-8"},  {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},    {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},  {"md", "text/markdown; charset=utf-8"},
      {"svg", "image/svg+xml"},              {"png", "image/png"},
      {"jpg", "image/jpeg"},                 {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                  {"webp", "image/webp"},
      {"bmp", "image/bmp"},                  {"ico", "image/x-icon"},
      {"avif", "image/avif"},                {"woff", "font/woff"},
      {"woff2", "font/woff2"},               {"ttf", "font/ttf"},
      {"otf", "font/otf"},                   {"wasm", "application/wasm"},
      {"mp4", "video/mp4"},                  {"webm", "video/webm"},
      {"mov", "video/quicktime"},            {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},                  {"ogg", "audio/ogg"},
      {"pdf", "application/pdf"},            {"zip", "application/zip"},
  }};
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  // "/a/Photo.PNG" gives "PNG", lowered to "png" before the lookup.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, m] : table) {
    if (e == ext) return m;
  }
  return "application/octet-stream";
}

// Both arguments go in as they are, so each may hold several sources separated by spaces. The
// bridge's sources are needed only for connections, the asset sources also for images and media.
// Each directive must keep its closing semicolon, or the next one would be read as more sources of
// the same directive.
std::string content_security_policy(std::string_view ipc, std::string_view asset) {
  std::string a(asset);
  std::string s;
  s += "default-src 'self'; base-uri 'none'; ";
  s += "connect-src 'self' " + std::string(ipc) + " " + a + "; ";
  s += "font-src 'self' data:; form-action 'none'; frame-src 'none'; ";
  s += "img-src 'self' " + a + " data: blob: https:; ";
  s += "media-src 'self' " + a + " blob:; object-src 'none'; ";
  s += "script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; worker-src 'none'";
  return s;
}

}  // namespace lv::shell
