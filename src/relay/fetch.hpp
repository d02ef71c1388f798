#pragma once
namespace lv {
class Dispatcher;
// relay_fetch (task): {method, path, body?, channel?, form?} → {status, bodyText}.
void register_relay_fetch(Dispatcher& d);
}  // namespace lv
