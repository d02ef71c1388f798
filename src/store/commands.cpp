/*
 * Fills one dispatcher with the store area's commands by passing it to each group's own register
 * function in turn.
 */
#include "store/commands.hpp"

#include "store/downloads.hpp"
#include "store/files.hpp"
#include "store/history.hpp"
#include "store/json_store.hpp"
#include "store/settings.hpp"

namespace lv {

void register_store_commands(Dispatcher& d) {
  register_json_store_commands(d);
  register_history_commands(d);
  register_settings_commands(d);
  register_file_commands(d);
  register_download_commands(d);
}

}  // namespace lv
