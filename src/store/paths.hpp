#pragma once
// The application data directory, store names and confinement of paths the
// page hands us.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/data_root.hpp"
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

// Refusals shared by every command that takes a data-directory name or path.
inline constexpr const char* kSecretNoRead = "密钥文件不能读取";
inline constexpr const char* kSecretNoWrite = "密钥文件不能写入";
inline constexpr const char* kSecretNoDelete = "密钥文件不能删除";
inline constexpr const char* kSecretNoCopy = "密钥文件不能拷贝";
inline constexpr const char* kSecretNoBackup = "密钥文件不能备份";
inline constexpr const char* kSecretNoSend = "密钥文件不能发送";
// A core file (core/data_root.hpp), refused to the generic file commands:
// "这个文件由应用自己管理，不能写入: channel.json".
inline std::string core_file_text(std::string_view verb, std::string_view name) {
  return "这个文件由应用自己管理，不能" + std::string(verb) + ": " + std::string(name);
}
// A link is followed where it leads inside the data directory; one that
// leads out is outside for every command.
inline constexpr const char* kFolderLinkedOut = "这个文件夹链到了应用数据目录之外";
inline constexpr const char* kFileLinkedOut = "这个文件链到了应用数据目录之外";
// A FIFO, a socket or a device: refused before anything waits on it.
inline constexpr const char* kSpecialNoRead = "不是普通文件，不能读取";

// Whether `name`, a file name directly in the data directory, is a key file
// or one of its temporaries and backups.
inline bool is_secret_data_name(std::string_view name) { return is_key_file_name(name); }

// Whether `st` (of a descriptor a command opened, anywhere) is one of the
// data directory's key files, by device and inode.
bool is_secret_data_stat(const struct stat& st);

// The data directory (created), canonical and held open: the root every
// store name and path is reached from. Throws "无法定位应用数据目录: {}".
void open_data_root(DataRoot& root);

// An errno of the boundary helper as an error code whose text says it in
// the app's words (kLeadsOutside: kFileLinkedOut, kKeyFile, kNotRegularFile:
// kSpecialNoRead); any other errno is the system's.
std::error_code boundary_error(int err);

// The data directory's sub-folder `relative` ("lan-inbox",
// "template-inbox/x"), made with its parents when missing, links judged by
// where they lead. Throws `failure` followed by kFolderLinkedOut or the
// system's text. `path` receives its canonical path when given.
Fd open_data_folder(const DataRoot& root, std::string_view relative, std::string_view failure,
                    int flags = O_PATH, std::filesystem::path* path = nullptr);

// Where `path`, a file of the data directory the core writes itself, goes:
// its folder (made when missing) and its name there, links judged by where
// they lead. A key file is written only under its own name. Answers 0 or an
// errno for boundary_error().
int locate_data_file(const DataRoot& root, const std::filesystem::path& path, Resolved& out);

// Writes the core's own file `path` of the data directory atomically
// (through locate_data_file()).
std::error_code write_data_file(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporaries a crash left in the data directory and in each
// of its folders (the library's excepted, which is the user's): see
// remove_stale_temporaries(). Folders are entered without following a link.
// Never fails.
void sweep_stale_temporaries();

// Reads the whole file `name` in the folder `dir_fd`, opened without
// following a link and only when it is a regular file (a FIFO never
// blocks). nullopt when it is missing; throws kSpecialNoRead or the
// system's text alone (not UTF-8, a folder, unreadable). `st` receives the
// file's status.
std::optional<std::string> read_text_at(int dir_fd, const std::string& name, struct stat* st = nullptr);

}  // namespace lv
