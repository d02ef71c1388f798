#pragma once
// Opening links, files and folders with the desktop's handler (xdg-open),
// always with an argument vector, never through a shell.
#include <optional>
#include <string>
#include <vector>

namespace lv {

class Runtime;

// Starts argv[0] (looked up on PATH) with the given arguments and does not
// wait for it; the child is reaped on the runtime's blocking pool. Returns
// the system's description of the failure when it cannot be started.
std::optional<std::string> spawn_detached(Runtime& rt, const std::vector<std::string>& argv);

// The same, answering the errno of a start that failed.
std::optional<int> spawn_detached_errno(Runtime& rt, const std::vector<std::string>& argv);

// xdg-open TARGET.
std::optional<std::string> open_with_system(Runtime& rt, const std::string& target);

// Asks the desktop's file manager to show the file at `path` selected
// (org.freedesktop.FileManager1.ShowItems on the session bus, waiting at
// most `timeout_ms`). False when no file manager took the request.
bool show_in_file_manager(const std::string& path, int timeout_ms = 2000);

// Shows a file selected in its folder where the file manager offers that,
// else opens its folder; a folder opens itself. The errno of an opener that
// could not be started.
std::optional<int> reveal_in_folder(Runtime& rt, const std::string& path, bool is_file);

}  // namespace lv
