// The root commands, and the registration of all library commands.
#include "library/commands.hpp"

#include <sys/stat.h>

#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "core/errors.hpp"
#include "library/config.hpp"
#include "library/paths.hpp"
#include "platform/data_dir.hpp"

namespace lv::library {

namespace {

ordered_json library_root(AppContext& ctx, const Args&) { return info_of(load_root(ctx)); }

ordered_json library_set_root(AppContext& ctx, const Args& args) {
  const std::string path(trim_unicode(args.path("path")));
  // A relative path would be taken from wherever the process was started.
  if (!path.empty() && path.front() != '/') throw CommandError("请选择一个已有的文件夹（要完整路径）");
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw CommandError("请选择一个已有的文件夹");
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) throw CommandError(os_error_text(ec));
  // The whole disk is no library; the home folder is, with the data
  // directory inside it left out of it.
  if (!canonical.has_filename()) throw CommandError("请选一个普通文件夹，不要选整盘");
  refuse_data_dir_root(canonical);
  allow_preview(ctx, canonical);
  store_new_root(canonical);
  return info_of(load_root(ctx));
}

ordered_json library_reset_root(AppContext& ctx, const Args&) {
  const fs::path dir = app_data_dir() / "library";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw CommandError(os_error_text(ec));
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) throw CommandError(os_error_text(ec));
  allow_preview(ctx, canonical);
  store_new_root(canonical);
  return info_of(load_root(ctx));
}

}  // namespace

void register_root_commands(Dispatcher& d) {
  d.add_main("library_root", library_root);
  d.add_main("library_set_root", library_set_root);
  d.add_main("library_reset_root", library_reset_root);
}

void register_library_commands(Dispatcher& d) {
  register_root_commands(d);
  register_browse_commands(d);
  register_file_commands(d);
}

}  // namespace lv::library
