#pragma once
// The bridge protocol shared by the window and serve doors. The page sends
//   {"t":"invoke","id":N,"cmd":"name","args":{...}}   a core command
//   {"t":"shell","id":N,"cmd":"name","args":{...}}    an operation of the door
// and receives
//   {"t":"reply","id":N,"ok":true,"value":...} / {"t":"reply","id":N,"ok":false,"error":"..."}
//   {"t":"event","event":"name","payload":...}
//   {"t":"channel","id":C,"message":...}
// A channel argument is {"__lvChannel":C}. Everything travels as JSON data.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "bridge/dispatcher.hpp"

namespace lv::shell {

// With LUMAVESTA_TRACE_BRIDGE=1 in the environment, every call and every
// message handed to the page is noted on stderr (names only, never payloads).
bool bridge_trace_enabled();
void bridge_trace(std::string_view what, std::string_view detail);

// Largest message the page may send (a 50 MiB form file in Base64 fits).
inline constexpr std::size_t kMaxBridgeMessage = 96u * 1024 * 1024;

class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
 public:
  // Sends one text message to the page. Must be thread-safe and keep order.
  using Sender = std::function<void(std::string)>;
  // Handles a door operation; replies through `reply`.
  using ShellHandler =
      std::function<void(const std::string& cmd, const json& args, std::shared_ptr<Reply> reply)>;

  // What a door may share among its sessions.
  struct Limits {
    // The count of calls taken and not answered: several sessions may count
    // into one; null: the session's own.
    std::shared_ptr<std::atomic<std::int64_t>> unanswered;
    // True while the page leaves too much unread (Channel::held()); null:
    // never.
    std::function<bool()> held;
    // Where channel messages (a stream's pieces) go, in the same order as the rest:
    // a door that gathers them for the page's frames; null: the sender.
    Sender channel;
  };

  BridgeSession(Dispatcher& dispatcher, Sender sender, ShellHandler shell, Limits limits = {});

  // One message from the page; call on the door's own thread, in order.
  void on_message(std::string_view text);
  void send_event(std::string_view event, const json& payload);
  void send_event_ordered(std::string_view event, const nlohmann::ordered_json& payload);

 private:
  Dispatcher& dispatcher_;
  Sender sender_;
  ShellHandler shell_;
  std::shared_ptr<std::atomic<std::int64_t>> unanswered_;
  std::function<bool()> held_;
  Sender channel_sender_;
};

// The objects of `list` still alive, for use outside the lock that guards it.
template <class T>
std::vector<std::shared_ptr<T>> still_alive(const std::vector<std::weak_ptr<T>>& list) {
  std::vector<std::shared_ptr<T>> out;
  for (const auto& w : list) {
    if (auto p = w.lock()) out.push_back(std::move(p));
  }
  return out;
}

// The EventSink of a door: every live session receives every event.
class SessionHub : public EventSink {
 public:
  void add(const std::shared_ptr<BridgeSession>& s);
  void emit(std::string_view event, const json& payload) override;
  void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override;

 private:
  // The sessions still open, taken under the lock and sent to outside it.
  std::vector<std::shared_ptr<BridgeSession>> live();

  std::mutex mu_;
  std::vector<std::weak_ptr<BridgeSession>> sessions_;
};

}  // namespace lv::shell
