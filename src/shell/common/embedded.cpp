#include "shell/common/embedded.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string>
#include <utility>

namespace lv::shell {

std::optional<std::string_view> find_embedded(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& f : embedded_files()) {
    if (path == f.path) return f.data;
  }
  return std::nullopt;
}

bool software_painting() {
  std::error_code ec;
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
  if (at < out.size() && (out[at] == ' ' || out[at] == '>')) out.insert(at, " data-paint=\"software\"");
  return out;
}

std::optional<std::string_view> find_page_file(std::string_view path) {
  auto file = find_embedded(path);
  if (!file || (!path.empty() && path != "/" && path != "/index.html")) return file;
  static const bool software = software_painting();
  if (!software) return file;
  static const std::string marked = with_software_paint_flag(*file);
  return std::string_view(marked);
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
