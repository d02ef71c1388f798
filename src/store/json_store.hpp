#pragma once
// The generic JSON store of the page (read_data_json, write_data_json,
// backup_data_file) and the file helpers the other stores of the core share.
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/pieces.hpp"

namespace lv {

class Dispatcher;

using ordered_json = nlohmann::ordered_json;

// Largest store file the page may write.
inline constexpr std::size_t kMaxStoreFileBytes = 256u * 1024 * 1024;

// The stored form: members of every object in ascending byte order of their
// keys, two-space indent, non-ASCII as is, no final newline. Nullopt past
// kMaxStoreFileBytes.
std::optional<std::string> dump_store_json(const json& value);

// The same layout for records the core defines, in their declared order.
std::string dump_pretty(const ordered_json& value);

// Parses one JSON value (white space around it allowed), noting repeated
// keys. Throws ReadError whose text is the parser's message followed by
// " at line {L} column {C}".
ParsedJson parse_stored_json(std::string_view text);

// The system's error text of an error code ("No such file or directory").
std::string system_text(const std::error_code& ec);

// Reads a whole file of the data directory as UTF-8 text, reached as
// open_data_root() reaches every file (a link judged by where it leads, a
// FIFO never waited on, a key file only under its own name). nullopt when
// it does not exist; throws CommandError with the system's text alone when
// it cannot be read or is not valid UTF-8.
std::optional<std::string> read_text_if_present(const std::filesystem::path& path);

// Atomic replacement of a store file; the error texts of the store:
// "路径无效", "写入临时文件失败: {}", "替换数据文件失败: {}".
std::optional<std::string> write_json_atomic(const std::filesystem::path& target,
                                             std::string_view bytes);
// The same for the file `name` in the folder `dir_fd`, every step relative
// to the descriptor.
std::optional<std::string> write_json_atomic_at(int dir_fd, const std::string& name,
                                                const std::function<std::error_code(const PieceWriter&)>& produce);
// The same for a text handed over in pieces as it is produced.
std::optional<std::string> write_json_atomic(const std::filesystem::path& target,
                                             const std::function<std::error_code(const PieceWriter&)>& produce);

// "{stem}.broken-{YYYYMMDD}-{HHMMSS}.json" for the UTC time `t`.
std::string backup_file_name(std::string_view stem, std::time_t t);

// Copies what `src_fd` holds into the folder `dir_fd` under the backup
// name of `name` for now, replacing a backup of the same second, and
// returns that name. Throws CommandError("路径无效" / "备份失败: {}").
std::string backup_from(int src_fd, int dir_fd, const std::string& name);

// The same backup, of `text` (what was read from `target` and did not
// parse) rather than of what the file holds by now.
std::string backup_text_beside(const std::filesystem::path& target, std::string_view text);

void register_json_store_commands(Dispatcher& d);

}  // namespace lv
