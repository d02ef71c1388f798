/*
 * Binds five webhook command names to their handlers; send_webhook, a coroutine that waits on
 * network replies, goes through add_task together with test_webhook.
 */
#include "webhook/commands.hpp"

#include "bridge/dispatcher.hpp"
#include "webhook/deliver.hpp"
#include "webhook/edit.hpp"
#include "webhook/probe.hpp"

namespace lv {

void register_webhook_commands(Dispatcher& d) {
  d.add_main("list_webhooks", webhook::list_webhooks);
  d.add_main("save_webhook", webhook::save_webhook);
  d.add_main("delete_webhook", webhook::delete_webhook);
  d.add_task("test_webhook", webhook::test_webhook);
  d.add_task("send_webhook", webhook::send_webhook);
}

}  // namespace lv
