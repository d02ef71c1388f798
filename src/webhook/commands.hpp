#pragma once
namespace lv {
class Dispatcher;
// list_webhooks, save_webhook, delete_webhook (main); test_webhook,
// send_webhook (task).
void register_webhook_commands(Dispatcher& d);
}  // namespace lv
