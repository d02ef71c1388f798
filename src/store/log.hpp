#pragma once
// The application log: logs/app.log in the data directory, appended one
// masked line per message.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lv {

class Dispatcher;

// Appends "{unix seconds} [{level}] {message}\n" to the log with a single
// O_APPEND write, so concurrent lines never interleave. Level and message
// are masked (sanitize) and kept to the one line: line feeds, carriage
// returns and the other line breaks are written as escapes ("\n", "\r",
// "\u2028"). Returns the error text on failure, nullopt on success.
std::optional<std::string> write_app_log(std::string_view level, std::string_view message);

// Appends `line` exactly as given to logs/app.log below `data_dir`, creating
// the folder and the file when missing, with one O_APPEND write. Returns the
// error text on failure.
std::optional<std::string> append_log_line(const std::filesystem::path& data_dir, std::string_view line);

// append_log (main): {level, message} → null.
void register_log_commands(Dispatcher& d);

}  // namespace lv
