/*
 * Works out the data directory from environment variables, an explicit override first and the
 * per-user data folder otherwise, and creates it on request. Resolving the path is kept apart from
 * creating it, so callers that need just the name leave the disk unchanged. Nothing is cached, so
 * a changed variable counts from the next call.
 */
#include "platform/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/errors.hpp"

namespace fs = std::filesystem;

namespace lv {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Parents get the usual mode; the data directory itself 0700.
fs::path create_dir(fs::path dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) throw CommandError("无法创建应用数据目录: " + ec.message());
  // Another process may have created it since the check above, so EEXIST is no error yet; the next
  // check rejects anything that isn't a directory.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw CommandError("无法创建应用数据目录: " + std::error_code(errno, std::generic_category()).message());
  }
  if (!fs::is_directory(dir, ec)) {
    throw CommandError("无法创建应用数据目录: " + std::make_error_code(std::errc::not_a_directory).message());
  }
  return dir;
}

}  // namespace

fs::path user_data_home() {
  std::string xdg = env("XDG_DATA_HOME");
  // A relative value is ignored, as if unset.
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
  std::string home = env("HOME");
  if (home.empty() || !fs::path(home).is_absolute()) {
    throw CommandError("无法定位应用数据目录: 找不到用户主目录（HOME 未设置）");
  }
  return fs::path(home) / ".local" / "share";
}

fs::path app_data_dir_path() {
  std::string override_dir = env("LUMAVESTA_DATA_DIR");
  if (!override_dir.empty()) {
    fs::path p(override_dir);
    if (!p.is_absolute()) {
      std::error_code ec;
      p = fs::absolute(p, ec);
      if (ec) throw CommandError("无法定位应用数据目录: " + ec.message());
    }
    if (!p.has_filename()) p = p.parent_path();  // "…/data/" names "…/data"
    return p;
  }
  return user_data_home() / kBundleId;
}

fs::path app_data_dir() { return create_dir(app_data_dir_path()); }

}  // namespace lv
