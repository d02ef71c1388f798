#pragma once
// Door commands that both doors answer the same way, and the argument reader
// every door command uses (the dispatcher's own rules and error texts).
#include <string>
#include <string_view>
#include <vector>

#include "bridge/dispatcher.hpp"

namespace lv::shell {

Args door_args(const std::string& cmd, const json& args);

// What the page's own save and folder prompt (the serve door, where a browser
// yields no file path) needs before it writes: the trimmed path, whether it is
// absolute, what stands there ("file", "dir", "other" or "none") and whether
// its folder exists. A NUL byte fails with "路径无效".
json path_info(std::string_view raw);

// Paths of files dragged in from another application, sorted before the page
// may read them: regular files (links followed) are kept in order; the rest are
// refused by name (the last component, as valid UTF-8) with the reason "folder",
// "special" (a FIFO, socket or device, which could block a reader) or "missing"
// (gone, or a link that leads nowhere).
struct DroppedPaths {
  std::vector<std::string> files;
  json refused = json::array();
};
DroppedPaths sort_dropped_paths(const std::vector<std::string>& paths);

// Answers `path_info`; false for any other command.
bool handle_common_door_command(const std::string& cmd, const json& args, Reply& reply);

}  // namespace lv::shell
