#pragma once
// library.json: the chosen root, the folder last opened and the favourites;
// and the root as each command loads it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/record.hpp"
#include "core/json.hpp"

namespace lv {
class AppContext;
}

namespace lv::library {

namespace fs = std::filesystem;

struct LibraryConfig {
  std::uint32_t version = 1;
  std::optional<std::string> root;
  std::optional<std::string> last_relative;
  std::vector<std::string> favorites;

  static constexpr const char* record_name = "LibraryConfig";
  static LibraryConfig read(RecordReader& r);
};

// The data directory's library.json.
fs::path config_path();

// The stored configuration, or the default when the file is not there.
// Throws "读取素材库配置失败: {}" or the system error text.
LibraryConfig read_config();

// The file's exact bytes: two-space indent, keys in declared order, absent
// texts left out, no final newline.
std::string config_text(const LibraryConfig& config);

// Replaces library.json atomically; throws "写入素材库配置失败: {}".
void write_config(const LibraryConfig& config);

// Reads, changes and writes library.json while holding its lock, so that
// another process of the app cannot write in between.
void update_config(const std::function<void(LibraryConfig&)>& change);

// Version after a writer of the favourites, and after library_open.
void apply_favorites_version(LibraryConfig& config);
void apply_open_version(LibraryConfig& config);

struct LoadedRoot {
  fs::path root;             // canonical; the stored text when missing
  std::string display;       // display text; the stored text when missing
  std::string last_relative;  // an existing folder inside the root, or ""
  bool missing = false;
  bool custom = false;
  bool configured = false;
};

inline constexpr const char* kDataDirRoot = "不能把应用数据目录当素材库";

// Throws kDataDirRoot when canonical `root` is the data directory or lies
// inside it, each folder judged by what it is (its own "library" folder
// itself, and what is below that, excepted): a library there would reach
// the key files. A root that holds it (the home folder) is fine: the data
// directory is no part of it.
void refuse_data_dir_root(const std::filesystem::path& root);

// The root as stored and found on disk; allows it for previews. Throws
// kDataDirRoot for a stored root the rule above refuses.
LoadedRoot load_root(AppContext& ctx);

// A configured root that exists; throws "请先选择素材库位置" /
// "素材库位置不存在，请更换位置".
LoadedRoot require_root(AppContext& ctx);

// LibraryRootInfo.
ordered_json info_of(const LoadedRoot& loaded);

// Lets the asset protocol serve `path` and everything below it.
void allow_preview(AppContext& ctx, const fs::path& path);

// The stored favourites that still name entries, as canonical relative
// paths, sorted and unique; stores them when they changed.
std::vector<std::string> prune_favorites(const fs::path& root);

// Moves (or with no `new_path` drops) `old_path` and every favourite below
// it; sorts and removes duplicates.
void rewrite_favorites(std::vector<std::string>& favorites, const std::string& old_path,
                       const std::optional<std::string>& new_path);

// The new library.json of a chosen root: version 1, nothing remembered.
void store_new_root(const fs::path& canonical_root);

}  // namespace lv::library
