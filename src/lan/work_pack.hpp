#pragma once
// Work packs: the zip in which a shared grid row or canvas travels to a
// nearby device of this product. "manifest.json", "payload.json", then
// "files/<i>" for each carried file; inside the payload every "path" is
// "__lan/<i>" or "". Both ends agree through this header alone.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "lan/messages.hpp"

namespace lv {
class AppContext;
}

namespace lv::lan {

enum class WorkKind { GridRow, CanvasGraph };

// Exact texts only: "grid-row", "canvas-graph".
std::optional<WorkKind> parse_work_kind(std::string_view text);
const char* work_kind_text(WorkKind kind);
// The key of the work in a clone's answer: "row" or "graph".
const char* work_kind_key(WorkKind kind);

inline constexpr std::uint64_t kPackFileLimit = 2'147'483'648ULL;   // one file, and all together
inline constexpr std::size_t kPackMaxFiles = 80;
inline constexpr const char* kTooBigText = "这份太大，超过 2 GB";
inline constexpr const char* kBadPackText = "压缩包无效";
inline constexpr const char* kNoSuchWorkText = "没有这份工作";
inline constexpr const char* kWorkDir = "lan-work";
inline constexpr const char* kPlaceholderPrefix = "__lan/";

struct PackManifestFile {
  std::uint64_t index = 0;
  std::string dest_dir;  // "grid-files", "canvas-files", "outputs" or "refs"
  std::string name;
  ordered_json to_json() const;
};

struct PackManifest {
  WorkKind kind = WorkKind::GridRow;
  std::string origin_id;
  std::string origin_name;
  std::string origin_group_name;
  std::uint64_t exported_at = 0;
  std::vector<PackManifestFile> files;
  ordered_json to_json() const;  // version 1 first, keys in declared order
};

struct WorkCard {
  WorkKind kind = WorkKind::GridRow;
  std::string id;
  std::string name;
  std::string group_name;
  std::uint64_t updated_at = 0;
  std::uint64_t file_count = 0;
  std::uint64_t byte_size = 0;
  std::optional<std::uint64_t> node_count;  // canvases with a "nodes" array

  // kind, id, name, groupName, updatedAt, fileCount, byteSize[, nodeCount].
  ordered_json to_json() const;
  // A card as a peer sent it, or nullopt when a required key is missing or
  // of the wrong type, or a number is negative or fractional.
  static std::optional<WorkCard> from_json(const json& value);
};

// What this device knows of one peer's shared works: peerId, alias,
// online, items.
struct LanWorkPeerCatalog {
  std::string peer_id;
  std::string alias;
  bool online = false;
  std::vector<WorkCard> items;
  ordered_json to_json() const;
};

// Every non-empty "path" text, depth first, an object's own "path" before
// its members (in key order); repeats kept.
std::vector<std::string> collect_path_strings(const json& value);

// Backslashes become slashes; a leading "//?/UNC/" or "//?/" goes.
std::string strip_unc(std::string_view path);

// Clears run state before a work leaves: non-empty "dataUrl" texts, a grid
// row's run fields (status "idle"), and "save.dir".
void idle_payload(json& value);

// Replaces "path" values that are keys of `map` by their mapped text.
void rewrite_path_strings(json& value, const std::map<std::string, std::string>& map);

struct PackedFile {
  std::string source;  // the path as the work wrote it
  PackManifestFile entry;
};

struct PackSelection {
  std::vector<PackedFile> files;
  std::map<std::string, std::string> path_map;  // every path met → placeholder or ""
  std::uint64_t total = 0;
};

// Which files travel with `work`: regular files inside the data directory
// `root`, in one of its four folders both as written and resolved (names
// compare exactly). A path that does not qualify maps to "". Too many or
// too large: the error text kTooBigText.
std::variant<PackSelection, std::string> pack_files(const std::filesystem::path& root, const json& work);

// Writes a pack of `work` into `target`: the run state reset, the files
// chosen and the paths rewritten. Throws CommandError with the writer's
// texts ("打包失败: {}", "读文件失败: {}", kTooBigText, an I/O error's own).
void write_pack_file(const std::filesystem::path& root, json work, WorkKind kind, const std::string& id,
                     const std::string& card_name, const std::string& card_group,
                     const std::filesystem::path& target);

// Unpacks the pack `pack` inside `clone_dir` and copies its files into the
// data directory. {kind, origin: {peerId, remoteId, alias}, row|graph}; every
// "path" in the work then names one of the new copies or is "", every text
// "dir" is "". Throws CommandError ("压缩包无效", kTooBigText,
// "非法的保存目录", the copy's texts, an I/O error's); a failure removes the
// copies it made.
json unpack_and_copy(AppContext& app, const std::filesystem::path& clone_dir, const std::filesystem::path& pack,
                     const std::string& peer_id, const std::string& alias);

}  // namespace lv::lan
