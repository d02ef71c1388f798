#pragma once
namespace lv {
class Dispatcher;
// lan_start, lan_stop, lan_refresh, lan_set_visible, lan_peers, lan_avatars,
// lan_history, lan_respond, lan_add_to_shelf, lan_send, lan_cancel (tasks)
// and lan_open_inbox, lan_reveal_transfer (main).
void register_lan_commands(Dispatcher& d);
}  // namespace lv
