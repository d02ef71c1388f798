#pragma once
namespace lv {
class Dispatcher;
// The channel and key commands, relay_fetch, relay_stream and
// relay_stream_cancel.
void register_relay_commands(Dispatcher& d);
}  // namespace lv
