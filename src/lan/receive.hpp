#pragma once
// The receiving side of LAN transfers: offers held open for the user's
// answer, uploads streamed into the inbox, and the end of a receive session
// by cancel, by completion or when an accepted sender goes quiet.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lan/runtime.hpp"
#include "lan/server.hpp"

namespace lv::lan {

inline constexpr const char* kPeerCancelledText = "对方取消了发送";
inline constexpr const char* kOwnCancelText = "已取消";
// The files that never came, when the sender's upload broke off and it did
// not come back; and when it went quiet otherwise.
inline constexpr const char* kSenderGoneText = "对方断开了，没有发来";
inline constexpr const char* kSenderQuietText = "对方没有发来";
inline constexpr const char* kRangesText = "对方把大文件分段发送，这台电脑不收分段";
inline constexpr const char* kNothingToShelf = "没有可放入的文件";

// How long an offer waits for the user; how long an accepted session may go
// without upload activity before it ends; and how long after an upload that
// failed, with none running, before it ends (a sender whose upload broke
// off is gone; one that only pauses between files has the idle time).
struct ReceiveTiming {
  std::chrono::milliseconds offer_hold{60'000};
  std::chrono::milliseconds idle_end{120'000};
  std::chrono::milliseconds after_failure{3'000};
};
ReceiveTiming receive_timing();
// Shorter waits for test rigs; process-wide.
void set_receive_timing_for_tests(ReceiveTiming timing);

// POST prepare-upload: the offer, held until the user answers.
asio::awaitable<Response> prepare_upload(std::shared_ptr<LanRuntime> self, Request& req);
// POST upload: one file's body into the inbox.
asio::awaitable<Response> upload(std::shared_ptr<LanRuntime> self, Request& req);
// POST cancel: ends the session of that id; always 200.
asio::awaitable<Response> cancel(std::shared_ptr<LanRuntime> self, Request& req);

// Ends the receive session of `session_id` (its records still "receiving"
// become "cancelled" with `reason`, the sender's cancel by default) and sets
// the cancel flag of an outgoing session of that id that is past its offer.
// Saves and emits the history and emits "lan://incoming-clear" on every
// call.
asio::awaitable<void> handle_cancel(std::shared_ptr<LanRuntime> self, std::string session_id,
                                    std::string reason = kPeerCancelledText);

// The commands' bodies.
asio::awaitable<json> lan_respond(AppContext& app, std::string session_id, bool accept);
asio::awaitable<ordered_json> lan_add_to_shelf(AppContext& app, std::string transfer_id);

}  // namespace lv::lan
