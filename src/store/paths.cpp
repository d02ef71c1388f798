#include "store/paths.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "base/text.hpp"
#include "core/beneath.hpp"
#include "core/errors.hpp"

namespace fs = std::filesystem;

namespace lv {

bool is_safe_json_name(std::string_view name) {
  if (name.size() <= 5 || !ends_with(name, ".json")) return false;
  for (char c : name.substr(0, name.size() - 5)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string safe_data_file_name(std::string_view raw) {
  const CommandError bad("非法的数据文件名");
  std::string_view name = trim_unicode(raw);
  if (name.find('\\') != std::string_view::npos) throw bad;
  if (name.find("..") != std::string_view::npos || name.size() < 5 || !ends_with(name, ".json")) {
    throw bad;
  }
  auto slash = name.find('/');
  if (slash == std::string_view::npos) {
    if (!is_safe_json_name(name)) throw bad;
    return std::string(name);
  }
  std::string_view dir = name.substr(0, slash);
  std::string_view file = name.substr(slash + 1);
  if (file.find('/') != std::string_view::npos || dir.empty()) throw bad;
  for (char c : dir) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) throw bad;
  }
  if (!is_safe_json_name(file)) throw bad;
  return std::string(name);
}

bool is_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator shows up as an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

ConfinedPath confine_to(const fs::path& root, std::string_view raw) {
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return {Confinement::Outside, {}};
  fs::path canonical = fs::canonical(fs::path(std::string(trim_unicode(raw))), ec);
  if (ec) return {Confinement::Missing, {}};
  return {is_within(canonical_root, canonical) ? Confinement::Inside : Confinement::Outside, canonical};
}

bool is_secret_data_name(std::string_view name) {
  for (const char* secret : kSecretDataFiles) {
    std::string_view stem(secret);
    stem.remove_suffix(std::string_view(".json").size());
    if (name.size() > stem.size() && name.starts_with(stem) && name[stem.size()] == '.') return true;
  }
  return false;
}

bool is_secret_data_stat(const struct stat& st) {
  const fs::path data = app_data_dir_path();
  for (const char* secret : kSecretDataFiles) {
    struct stat key {};
    if (::stat((data / secret).c_str(), &key) == 0 && key.st_dev == st.st_dev && key.st_ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

bool is_secret_data_file(const fs::path& path) {
  std::error_code ec;
  const fs::path data = fs::canonical(app_data_dir_path(), ec);
  if (ec) return false;
  // By its name, whether the file is there or not.
  const fs::path parent = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
  if (!ec && parent == data && is_secret_data_name(path.filename().string())) return true;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return false;
  if (canonical.parent_path() == data && is_secret_data_name(canonical.filename().string())) return true;
  struct stat st {};
  return ::stat(canonical.c_str(), &st) == 0 && is_secret_data_stat(st);
}

void open_data_root(BeneathRoot& root) {
  const fs::path dir = app_data_dir();
  std::error_code ec;
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) throw CommandError("无法定位应用数据目录: " + ec.message());
  if (int err = root.open(canonical)) {
    throw CommandError("无法定位应用数据目录: " + std::error_code(err, std::generic_category()).message());
  }
}

std::optional<std::string> read_text_at(int dir_fd, const std::string& name, struct stat* st_out) {
  Fd fd;
  struct stat st {};
  if (int err = open_regular_at(dir_fd, name.c_str(), fd, &st)) {
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    if (err == ELOOP) throw CommandError(kLinkNoRead);
    if (err == kNotRegularFile) throw CommandError(kSpecialNoRead);
    throw CommandError(std::error_code(err, std::generic_category()).message());
  }
  if (st_out != nullptr) *st_out = st;
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  if (int err = read_bounded(fd.get(), UINT64_MAX, out)) {
    throw CommandError(std::error_code(err, std::generic_category()).message());
  }
  if (!is_valid_utf8(out)) throw CommandError(std::make_error_code(std::errc::illegal_byte_sequence).message());
  return out;
}

}  // namespace lv
