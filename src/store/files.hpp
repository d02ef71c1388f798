#pragma once
// Files between the page and the disk: app-data files (save, copy in, read,
// delete, test) and user files (write, free names, Downloads, open folder).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/beneath.hpp"
#include "core/json.hpp"

namespace lv {

class AppContext;
class Dispatcher;

// "文件不在了" / "没有权限，文件可能只读或正被别的程序占用" / the system's text.
std::string describe_io_error(const std::error_code& ec);

// Replaces \ / : * ? " < > | by "_".
std::string replace_unsafe_chars(std::string_view name);

// Cuts `name` to at most `max_bytes` on a character boundary, keeping its
// extension when there is room for it.
std::string shorten_file_name(std::string_view name, std::size_t max_bytes);

// The longest name the core makes up for a file (names made earlier were
// cut to this; the atomic writer itself takes names up to 255 bytes).
inline constexpr std::size_t kMadeNameMaxBytes = 255 - 4;

// "{hex ms}-{hex (ns mod 65535)}-{cleaned name}" for the time `ns` since the
// epoch; the cleaned name is shortened so the whole fits kMadeNameMaxBytes.
std::string unique_file_name_at(std::string_view name, std::int64_t ns_since_epoch);
// The same at the current time.
std::string unique_file_name(std::string_view name);

// A folder of the data directory, held open.
struct SaveDir {
  std::filesystem::path path;
  Fd fd;
};

// The folder of save_local_file: the data directory, or its sub-directory
// `subdir` ([A-Za-z0-9_-]*), created. Throws "非法的保存目录" /
// "无法创建输出目录: {}" / kLinkNoWrite.
SaveDir open_save_dir(const std::optional<std::string>& subdir);

// The data directory's sub-directory `subdir` (a checked name, "" for the
// directory itself), created and reached without following a link. Throws
// "无法创建输出目录: {}" / kLinkNoWrite.
SaveDir open_data_subdir(const std::string& subdir);

struct CopiedFile {
  std::string path;
  std::uint64_t size = 0;
  std::string name;
  ordered_json to_json() const;  // path, size, name in this order
};

// Copies a regular file into a sub-directory of the data directory under a
// fresh unique name, never over an existing file. The unique name and the
// answer's `name` come from `name` when given (a file extracted under a
// made-up name), else from the source's last component. Throws CommandError
// with the texts of copy_into_app_data.
CopiedFile copy_file_into_app_data(AppContext& ctx, std::string_view src, std::string_view subdir,
                                   std::optional<std::uint64_t> max_bytes,
                                   std::optional<std::string> name = std::nullopt);

// The user's download folder: the XDG one when configured, else ~/Downloads.
// Throws "找不到本机下载目录".
std::string system_download_dir();

void register_file_commands(Dispatcher& d);

}  // namespace lv
