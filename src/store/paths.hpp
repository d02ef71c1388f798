#pragma once
// The application data directory, store names and confinement of paths the
// page hands us.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/beneath.hpp"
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

// Refusals shared by every command that takes a data-directory name or path.
inline constexpr const char* kSecretNoRead = "密钥文件不能读取";
inline constexpr const char* kSecretNoWrite = "密钥文件不能写入";
inline constexpr const char* kSecretNoDelete = "密钥文件不能删除";
inline constexpr const char* kSecretNoCopy = "密钥文件不能拷贝";
inline constexpr const char* kSecretNoBackup = "密钥文件不能备份";
// Another process may plant a link or a FIFO in the data directory: nothing
// is followed or opened through one.
inline constexpr const char* kLinkNoRead = "路径里有链接，不能读取";
inline constexpr const char* kLinkNoWrite = "路径里有链接，不能写入";
inline constexpr const char* kLinkNoDelete = "路径里有链接，不能删除";
inline constexpr const char* kSpecialNoRead = "不是普通文件，不能读取";

// Whether `name`, a file name directly in the data directory, is a key file
// or one of its temporaries and backups: a key file's stem followed by ".".
bool is_secret_data_name(std::string_view name);

// Whether the file `path` holds keys or would: its name in the data
// directory is a key file's (is_secret_data_name; whether it exists or not,
// so nothing plants one), or it resolves to such a name, or it is the same
// file as a key file (a hard link). Such a file is never served, read,
// written, deleted, copied or backed up for the page.
bool is_secret_data_file(const std::filesystem::path& path);

// Whether `st` is the status of one of the data directory's key files.
bool is_secret_data_stat(const struct stat& st);

// The data directory (created), canonical and held open: the root every
// store name and path is reached from without links. Throws
// "无法定位应用数据目录: {}".
void open_data_root(BeneathRoot& root);

// Reads the whole file `name` in the folder `dir_fd`, opened without
// following a link and only when it is a regular file (a FIFO never
// blocks). nullopt when it is missing; throws kLinkNoRead, kSpecialNoRead
// or the system's text alone (not UTF-8, a folder, unreadable). `st`
// receives the file's status.
std::optional<std::string> read_text_at(int dir_fd, const std::string& name, struct stat* st = nullptr);

}  // namespace lv
