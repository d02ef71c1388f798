#pragma once
// Paths of the material library: relative paths as the page sends them,
// their mapping onto the disk under the root, the entry record, file kinds,
// names and the listing order.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json.hpp"

namespace lv::library {

namespace fs = std::filesystem;

// The system's description of an error followed by its number:
// "Permission denied (os error 13)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);
// Throws CommandError(os_error_text(err)).
[[noreturn]] void throw_os_error(int err);

// A folder as what it is, its device and inode: the data directory
// bind-mounted elsewhere, or spelled otherwise on a case-insensitive
// volume, is the same folder under a path no comparison of texts relates
// to it.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
  bool is(const struct stat& st) const { return known && S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino; }
};

// The folder at `path` (links followed); not known when there is none.
FolderId folder_id(const fs::path& path);

// The data directory's.
FolderId data_dir_id();

// Whether canonical `path` below canonical `root` is the folder `id` or
// lies in it: each folder from the root's child down to the path is looked
// at, never through a link. A root above the data directory (the home
// folder, say) holds no part of it, whatever the root holds.
bool lies_in(const fs::path& root, const fs::path& path, const FolderId& id);

// What a library command answers for an entry in the data directory.
inline constexpr const char* kDataDirEntry = "这是应用数据目录，不属于素材库";

// Maps relative path `text` into canonical `root`: an existing entry as its
// canonical path, a missing one as its canonical folder plus its name.
// Throws "路径不能逃出素材库", kDataDirEntry or the system error text.
fs::path resolve_inside(const fs::path& root, std::string_view text);

// The relative path of `path` (canonical, inside canonical `root`): its
// components below the root joined by "/", "" for the root itself.
std::string relative_of(const fs::path& root, const fs::path& path);

// `parent` and `name` joined by "/"; the name alone under an empty parent.
std::string child_text(const std::string& parent, std::string_view name);

// The path as UTF-8 text (bad bytes as U+FFFD), without a verbatim prefix.
std::string display_path(const fs::path& path);

// Equal display texts, ignoring the case of ASCII letters only.
bool paths_same(const fs::path& a, const fs::path& b);

// Trimmed, leading and trailing "/" removed, then "\" turned into "/".
std::string normal_form(std::string_view relative);

// "image", "video", "text" or "other", by the extension of `name`.
std::string kind_of(std::string_view name);

// The trimmed name, or throws "名字不能为空" / the forbidden-character text.
std::string validate_name(std::string_view name);

// `text` with the full Unicode lower-case mapping of the root locale.
std::string lower_full(std::string_view text);

struct LibraryNode {
  std::string name;
  std::string relative;
  std::string path;
  std::string kind;
  std::uint64_t bytes = 0;
  std::int64_t modified_at = 0;
  ordered_json to_json() const;
};

// The node of an entry whose status `st` (links followed) is known:
// `relative` and `display` are its relative path and display text.
LibraryNode node_of(std::string name, std::string relative, std::string display, const struct stat& st);

ordered_json nodes_json(const std::vector<LibraryNode>& nodes);

}  // namespace lv::library
