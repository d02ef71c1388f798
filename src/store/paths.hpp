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

// The data directory's key files, readable by the user alone.
inline constexpr const char* kSecretDataFiles[] = {"credentials.json", "lan-state.json"};

// Whether the existing file `path` holds keys: in the data directory itself
// a name beginning with a key file's stem and "." (the file, its temporaries
// and backups beside it), and anywhere the same file as a key file (a hard link; a
// symbolic link resolves to the file itself). Such a file is never served,
// read, copied or backed up for the page.
bool is_secret_data_file(const std::filesystem::path& path);

}  // namespace lv
