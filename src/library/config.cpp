/*
 * Keeps the library's settings in library.json and turns the stored root into a checked one that
 * commands can work with. Changes go through update_config, which reads, changes and writes under
 * one file lock; store_new_root writes a fresh record under the same lock. The root is checked
 * again on each load, since the folder may have gone or been replaced since it was stored.
 * Favourites are paths relative to the root and are cleaned up when they are read for display.
 */
#include "library/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.hpp"
#include "core/atomic_file.hpp"
#include "core/context.hpp"
#include "core/errors.hpp"
#include "core/file_lock.hpp"
#include "library/beneath.hpp"
#include "library/paths.hpp"
#include "platform/data_dir.hpp"
#include "store/json_store.hpp"
#include "store/paths.hpp"

namespace lv::library {

namespace {

const char* const kReadFailed = "读取素材库配置失败: ";

// Accepts 0 to 4294967295. Other integers, such as -1 or 4294967296, are reported as an invalid
// value; 1.5 or a text is reported as an invalid type.
std::uint32_t read_u32(const json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) throw ReadError("invalid value: " + describe_unexpected(v) + ", expected u32");
  throw_invalid_type(v, "u32");
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Follows links, so a link whose target is gone counts as absent.
bool present(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

LibraryConfig LibraryConfig::read(RecordReader& r) {
  LibraryConfig c;
  c.version = read_u32(r.any("version"));
  c.root = r.opt_text("root");
  c.last_relative = r.opt_text("lastRelative");
  // The key may be absent, which leaves the list empty.
  if (r.value().contains("favorites")) c.favorites = r.text_list("favorites");
  return c;
}

fs::path config_path() { return app_data_dir() / "library.json"; }

LibraryConfig read_config() {
  DataRoot data;
  open_data_root(data);
  Fd fd;
  if (int err = data.open_file("library.json", fd)) {
    // No file yet means default settings, so no root is configured. Other errors must throw: taken
    // for an empty config, an unreadable file would be overwritten by the next update_config.
    if (err == ENOENT || err == ENOTDIR) return {};
    throw CommandError(os_error_text(boundary_error(err)));
  }
  std::string text;
  if (int err = read_bounded(fd.get(), kMaxStoreFileBytes, text)) throw_os_error(err);
  if (!is_valid_utf8(text)) throw_os_error(EILSEQ);
  try {
    return read_record<LibraryConfig>(parse_stored_json(text));
  } catch (const ReadError& e) {
    throw CommandError(kReadFailed + std::string(e.what()));
  }
}

// Unset texts are left out instead of being written as null; favorites is written even when empty.
std::string config_text(const LibraryConfig& config) {
  ordered_json doc = ordered_json::object();
  doc["version"] = config.version;
  if (config.root) doc["root"] = *config.root;
  if (config.last_relative) doc["lastRelative"] = *config.last_relative;
  doc["favorites"] = config.favorites;
  return dump_pretty(doc);
}

void write_config(const LibraryConfig& config) {
  // Atomic, unlike a plain rewrite: a torn file would lock every library
  // command out until the user repaired it.
  if (std::error_code ec = write_data_file(config_path(), config_text(config))) {
    throw CommandError("写入素材库配置失败: " + os_error_text(ec));
  }
}

void update_config(const std::function<void(LibraryConfig&)>& change) {
  const fs::path path = config_path();
  // Held from before the read until after the write, or two updates at once could each write back
  // a config without the other's change. If `change` throws, nothing is written.
  FileLock lock(path);
  LibraryConfig config = read_config();
  change(config);
  write_config(config);
}

// With favourites the version becomes 2. Without them 0 becomes 1 and anything else stays, so a
// list emptied again keeps its 2.
void apply_favorites_version(LibraryConfig& config) {
  if (!config.favorites.empty()) {
    config.version = 2;
  } else if (config.version == 0) {
    config.version = 1;
  }
}

// Without favourites the version is left alone: opening a folder does not turn 0 into 1.
void apply_open_version(LibraryConfig& config) {
  if (!config.favorites.empty()) config.version = 2;
}

void allow_preview(AppContext& ctx, const fs::path& path) {
  ctx.asset_scope().allow_root(path);
  const std::string display = display_path(path);
  // Only a verbatim prefix makes the two differ by more than lost bytes;
  // a text with U+FFFD in it would name some other folder.
  if (path.native().starts_with("\\\\?\\") && display != path.native()) {
    ctx.asset_scope().allow_root(fs::path(display));
  }
}

void refuse_data_dir_root(const fs::path& canonical) {
  const FolderId data = data_dir_id();
  if (!data.known) return;
  // The app's own library folder inside it is the one exception: that very
  // folder, "Library" beside it is another folder of the app's data. Each
  // folder on the way down is judged by what it is, so a bind mount of the
  // data directory is the data directory; the last one met decides.
  const FolderId own = folder_id(app_data_dir_path() / "library");
  bool inside = false;
  fs::path at;
  // With the data directory at /d/app, the path /d/app/library sets `inside` at "app" and clears
  // it at "library", so it is accepted. /d/app/other ends with `inside` still set and is refused.
  for (const auto& part : canonical) {
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) break;
    if (data.is(st)) {
      inside = true;
    } else if (inside && own.is(st)) {
      inside = false;
    }
  }
  if (inside) throw CommandError(kDataDirRoot);
}

// Reports an unset or vanished root through flags instead of throwing, so that the page can still
// show the state and the stored path. A refused root or a failing system call does throw.
LoadedRoot load_root(AppContext& ctx) {
  LibraryConfig config = read_config();
  LoadedRoot out;
  const std::string text(trim_unicode(config.root.value_or("")));
  if (text.empty()) return out;
  out.configured = true;
  if (!is_folder(text)) {
    out.root = text;
    out.display = text;
    out.missing = true;
    out.custom = true;
    return out;
  }
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(text), ec);
  if (ec) throw CommandError(os_error_text(ec));
  refuse_data_dir_root(root);  // a root stored before this rule, or by another hand
  // Comes after the refusal above, so a root in the data directory is not opened for previews.
  allow_preview(ctx, root);
  out.root = root;
  out.display = display_path(root);

  const std::string last = config.last_relative.value_or("");
  if (!trim_unicode(last).empty()) {
    // A remembered folder that is gone or no longer resolves leaves last_relative unset; it does
    // not fail the load.
    try {
      fs::path folder = resolve_inside(root, last);
      if (is_folder(folder) && is_within(root, folder)) out.last_relative = relative_of(root, folder);
    } catch (const CommandError&) {
    }
  }

  try {
    fs::path def = app_data_dir() / "library";
    fs::path canonical_def = fs::canonical(def, ec);
    // If the default folder cannot be made canonical, for instance because it was not created yet,
    // the plain path is compared instead.
    out.custom = !paths_same(root, ec ? def : canonical_def);
  } catch (const CommandError&) {
    out.custom = true;
  }
  return out;
}

// Turns the two states that load_root only reports, unset and missing, into errors for commands
// that need a usable root.
LoadedRoot require_root(AppContext& ctx) {
  LoadedRoot loaded = load_root(ctx);
  if (!loaded.configured) throw CommandError("请先选择素材库位置");
  if (loaded.missing) throw CommandError("素材库位置不存在，请更换位置");
  return loaded;
}

ordered_json info_of(const LoadedRoot& loaded) {
  json favorites = json::array();
  if (loaded.configured && !loaded.missing) {
    // Trouble with the favourites shows as an empty list, so the root's own details still reach
    // the page.
    try {
      favorites = prune_favorites(loaded.root);
    } catch (const CommandError&) {
    }
  }
  ordered_json out = ordered_json::object();
  out["root"] = loaded.display;
  out["lastRelative"] = loaded.last_relative;
  out["missing"] = loaded.missing;
  out["custom"] = loaded.custom;
  out["configured"] = loaded.configured;
  out["favorites"] = std::move(favorites);
  return out;
}

std::vector<std::string> prune_favorites(const fs::path& root) {
  LibraryConfig config = read_config();
  if (config.favorites.empty()) return {};
  std::vector<std::string> kept;
  for (const auto& stored : config.favorites) {
    std::string form = normal_form(stored);
    if (form.empty()) continue;
    fs::path path;
    try {
      path = resolve_inside(root, form);
    } catch (const CommandError&) {
      continue;
    }
    if (!present(path)) continue;
    // The canonical form is kept, so two favourites that reach the same entry through different
    // links fall together in the unique step below.
    std::string relative = relative_of(root, path);
    // A favourite that leads back to the root itself ("a/up" with up → ..)
    // is no favourite: the root cannot be added as one.
    if (!relative.empty()) kept.push_back(std::move(relative));
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  // Spares the write when nothing changed. Order counts in the comparison, so a list stored
  // unsorted is rewritten once in sorted form.
  if (kept == config.favorites) return kept;
  update_config([&](LibraryConfig& c) {
    c.favorites = kept;
    apply_favorites_version(c);
  });
  return kept;
}

// Adjusts the list after an entry was moved or renamed, or removed when `new_path` is empty. It
// only changes the vector; saving is up to the caller.
void rewrite_favorites(std::vector<std::string>& favorites, const std::string& old_path,
                       const std::optional<std::string>& new_path) {
  const std::string old_form = normal_form(old_path);
  // An empty form is the root itself, for which the list stays untouched.
  if (old_form.empty()) return;
  // The slash keeps neighbours apart: for "a/b" the prefix "a/b/" matches "a/b/c" but not "a/bc".
  const std::string prefix = old_form + "/";
  const std::optional<std::string> new_form =
      new_path ? std::optional<std::string>(normal_form(*new_path)) : std::nullopt;
  std::vector<std::string> out;
  for (const auto& stored : favorites) {
    std::string form = normal_form(stored);
    if (form == old_form) {
      if (new_form) out.push_back(*new_form);
    } else if (form.starts_with(prefix)) {
      // Moving "a/b" to "x" turns "a/b/c" into "x/c": the prefix is 4 long, and "c" is what
      // remains after it.
      if (new_form) out.push_back(*new_form + "/" + form.substr(prefix.size()));
    } else if (!form.empty()) {
      out.push_back(std::move(form));
    }
  }
  // A rewritten path can equal one already in the list, so duplicates are removed again.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  favorites = std::move(out);
}

// Starts from a fresh config: the last folder and the favourites were relative to the old root and
// mean nothing under the new one. The old file is not read, so choosing a root also works when
// library.json is broken.
void store_new_root(const fs::path& canonical_root) {
  LibraryConfig config;
  config.root = display_path(canonical_root);
  FileLock lock(config_path());
  write_config(config);
}

}  // namespace lv::library
