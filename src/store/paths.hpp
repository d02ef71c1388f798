#pragma once
// The application data directory, store names and confinement of paths the
// page hands us.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/data_dir.hpp"

namespace lv {

// Validates a store name ("tasks.json", "chats/index.json") and returns it
// trimmed; throws CommandError("非法的数据文件名").
std::string safe_data_file_name(std::string_view raw);

// A file part of a store name: [A-Za-z0-9._-]+ followed by ".json".
bool is_safe_json_name(std::string_view name);

enum class Confinement { Inside, Outside, Missing };

struct ConfinedPath {
  Confinement state;
  std::filesystem::path canonical;  // set when the path exists
};

// Canonicalises `raw` (trimmed) and tells whether it lies within `root`
// (itself canonicalised), comparing whole components.
ConfinedPath confine_to(const std::filesystem::path& root, std::string_view raw);

// Whether canonical `path` equals `root` or lies below it, by whole components.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace lv
