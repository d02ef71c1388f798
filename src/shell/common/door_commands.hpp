#pragma once
// Door commands that both doors answer the same way, and the argument reader
// every door command uses (the dispatcher's own rules and error texts).
#include <string>
#include <string_view>

#include "bridge/dispatcher.hpp"

namespace lv::shell {

Args door_args(const std::string& cmd, const json& args);

// What the page's own save and folder prompt (the serve door, where a browser
// yields no file path) needs before it writes: the trimmed path, whether it is
// absolute, what stands there ("file", "dir", "other" or "none") and whether
// its folder exists. A NUL byte fails with "路径无效".
json path_info(std::string_view raw);

// Answers `path_info`; false for any other command.
bool handle_common_door_command(const std::string& cmd, const json& args, Reply& reply);

}  // namespace lv::shell
