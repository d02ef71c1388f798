#include "app/window_commands.hpp"
#include "bridge/dispatcher.hpp"

namespace lv {

// The command table grows as each area lands; only real handlers go here.
void register_all_commands(Dispatcher& d) {
  register_window_commands(d);
}

}  // namespace lv
