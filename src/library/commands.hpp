#pragma once
// The material library's seventeen commands, all on the main executor.
namespace lv {
class Dispatcher;
}

namespace lv::library {

void register_library_commands(Dispatcher& d);

// The three groups that make up the above.
void register_root_commands(Dispatcher& d);
void register_browse_commands(Dispatcher& d);
void register_file_commands(Dispatcher& d);

}  // namespace lv::library
