/*
 * Hands one Dispatcher to the registration function of each area in turn, so all areas share a
 * single table of names. The dispatcher's add functions assert that a name is new, and dispatch
 * reads the table without a lock, so registration comes before the first call.
 */
#include "account/commands.hpp"
#include "app/window_commands.hpp"
#include "bridge/dispatcher.hpp"
#include "lan/commands.hpp"
#include "library/commands.hpp"
#include "relay/commands.hpp"
#include "service/commands.hpp"
#include "store/commands.hpp"
#include "store/log.hpp"
#include "templates/commands.hpp"
#include "webhook/commands.hpp"

namespace lv {

// The command table grows as each area lands; only real handlers go here.
void register_all_commands(Dispatcher& d) {
  register_window_commands(d);
  register_account_commands(d);
  register_catalog_commands(d);
  register_relay_commands(d);
  register_feedback_commands(d);
  register_document_commands(d);
  register_update_commands(d);
  register_store_commands(d);
  register_log_commands(d);
  register_webhook_commands(d);
  register_template_market_commands(d);
  library::register_library_commands(d);
  register_lan_commands(d);
}

}  // namespace lv
