#pragma once
// The LAN service while it runs: one LanRuntime in a process-wide slot,
// shared by the commands, the server's routes and the service's tasks (the
// server, the discovery loop, the start-up probe), and released when the
// last of them lets go.
//
// Locks: `state_mu` guards `state`, `discovery_mu` the discovery binding,
// `mdns_mu` the responder, `avatar_mu` and `fetched_mu` the avatar tables,
// `work_mu` the peers' work catalogs.
// Each is held only to copy or change values in memory, never across a
// wait, a file write, a network call or an event; `state_mu` is taken
// before `discovery_mu`. Blocking file work runs on the runtime's blocking
// pool; the writes of lan-known.json and lan-transfers.json are serialised.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/context.hpp"
#include "lan/history.hpp"
#include "lan/messages.hpp"
#include "lan/peers.hpp"
#include "lan/server.hpp"
#include "lan/work_pack.hpp"

namespace lv::lan {

struct Discovery;
class MdnsResponder;

inline constexpr const char* kNotStarted = "邻座还没启动";
inline constexpr const char* kPortBusyText = "53317 被占用。请关掉占用这个端口的程序后重试。";

// The one send under way (filled by the sending side).
struct OutgoingSession {
  std::string session_id;
  LanPeer peer;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Still waiting for the receiver's answer to the offer: no cancel from
  // the network may touch it then (any host could stop a waiting send).
  bool pending = true;
};

// One offered file as the receive session holds it.
struct FileOffer {
  std::string id;
  std::string file_name;  // cleaned by the inbox rule when the offer arrives
  std::string file_type;  // cut as a peer's text
  std::uint64_t size = 0;
};

// The one-shot answer to a waiting offer. The waiter reads it; `wake`
// (set by the waiter, run under `mu`) makes it look again.
struct AnswerChannel {
  std::mutex mu;
  std::optional<bool> value;
  bool closed = false;
  std::function<void()> wake;
};

// The sending end: dropping it closes the channel.
class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;
  ~AnswerSender() { finish(std::nullopt); }
  void send(bool accept) { finish(accept); }

 private:
  void finish(std::optional<bool> value) {
    std::lock_guard lock(channel_->mu);
    if (channel_->closed) return;
    channel_->value = value;
    channel_->closed = true;
    if (channel_->wake) channel_->wake();
  }
  std::shared_ptr<AnswerChannel> channel_;
};

// What the uploads of a session share outside the state lock.
struct RecvShared {
  std::atomic<bool> cancelled{false};
  std::atomic<int> uploads{0};                 // running now
  std::atomic<std::int64_t> last_activity_ns{0};  // monotonic
};

// The one receive session: an offer waiting for the user, or accepted.
struct RecvSession {
  std::string session_id;
  LanPeer peer;
  std::map<std::string, FileOffer> offers;         // file id → offer
  std::map<std::string, std::string> tokens;       // file id → upload token
  std::map<std::string, std::string> received;     // file id → final path
  std::set<std::string> failed;                    // file ids whose last upload failed
  std::map<std::string, std::string> transfer_ids;  // file id → record id
  std::shared_ptr<RecvShared> shared = std::make_shared<RecvShared>();
  boost::asio::ip::address peer_ip;
  bool accepted = false;
};

struct LanState {
  std::string alias;
  std::string fingerprint;  // lower-case hex
  bool visible = true;
  PeerTable peers;
  std::uint64_t peers_sent_at = 0;  // ms of the last "lan://peers"
  std::vector<LanTransfer> history;  // newest first
  std::optional<OutgoingSession> outgoing;
  // A lan_send between its slot test and filling the slot.
  bool send_reserved = false;
  std::optional<RecvSession> recv_session;
  std::unique_ptr<AnswerSender> pending_answer;
};

// { visible, alias, fingerprint, ips } in this order.
struct LanStartInfo {
  bool visible = true;
  std::string alias;
  std::string fingerprint;
  std::vector<std::string> ips;
  ordered_json to_json() const;
};

class LanRuntime : public std::enable_shared_from_this<LanRuntime> {
 public:
  explicit LanRuntime(AppContext& app);
  ~LanRuntime();

  AppContext& app;
  Runtime& rt() { return app.runtime(); }

  std::mutex state_mu;
  LanState state;

  std::mutex discovery_mu;
  std::shared_ptr<Discovery> discovery;

  std::mutex mdns_mu;
  std::shared_ptr<MdnsResponder> mdns;

  ServerHandle server_handle;

  std::mutex avatar_mu;
  std::map<std::string, std::string> avatar_files;  // peer id → file path
  std::mutex fetched_mu;
  std::map<std::string, std::uint64_t> avatar_fetched_at;  // peer id → ms

  std::atomic<bool> probing{false};

  // Peers' shared works as the last work refresh found them; replaced whole
  // by each refresh, copied out by lan_work_catalog.
  std::mutex work_mu;
  std::vector<LanWorkPeerCatalog> work_catalogs;

  // The discovery loop and every use of a discovery socket run here.
  boost::asio::strand<boost::asio::io_context::executor_type> strand;

  // True once lan_stop took the runtime out of the slot.
  bool stopping() const { return shutdown_.load(); }
  // Sets `shutdown` and wakes the loop.
  void signal_shutdown();
  // Wakes the loop so it reads `discovery` afresh (the `rebind` signal).
  void notify_rebind();

  // The loop's wake-up, touched on `strand` only: notify_rebind() sets the
  // flag and cancels the timer the loop waits on.
  boost::asio::steady_timer loop_wake;
  bool loop_wake_pending = false;

  // --- values under the state lock -------------------------------------
  bool visible();
  std::string own_fingerprint();
  // This device's record; `announce` only in the UDP messages.
  DeviceInfo device_info(std::optional<bool> announce);
  LanStartInfo start_info();
  // The addresses of the current binding, as dotted text.
  std::vector<std::string> own_ips();
  std::shared_ptr<Discovery> current_discovery();

  // --- events -------------------------------------------------------------
  void emit(std::string_view event, const json& payload);
  void emit_ordered(std::string_view event, const ordered_json& payload);
  void emit_error(const std::string& text);
  void emit_history_list(const std::vector<LanTransfer>& records);
  void emit_peers_list(const std::vector<LanPeer>& peers);
  void emit_avatars(const std::map<std::string, std::string>& table);
  void emit_outgoing(const LanOutgoingEvent& event);
  void emit_progress(const TransferProgress& progress);

  // --- peers ----------------------------------------------------------------
  asio::awaitable<void> remember_device(DeviceInfo record, boost::asio::ip::address address);
  void prune_peers();
  std::vector<LanPeer> current_peers();
  asio::awaitable<void> probe_known_peers();

  // --- history ------------------------------------------------------------------
  asio::awaitable<std::string> push_transfer(LanTransfer record);
  asio::awaitable<void> update_transfer(std::string id, std::string status, std::optional<std::string> error,
                                        std::optional<std::string> path);
  // Saves the history as it stands now and emits it (after a change made
  // under the state lock by the receiving or sending side).
  asio::awaitable<void> save_and_emit_history();
  void clear_outgoing();

 private:
  asio::awaitable<void> write_history(std::vector<LanTransfer> copy, std::uint64_t seq);

  std::atomic<bool> shutdown_{false};

  std::mutex known_file_mu_;    // one read-merge-write of lan-known.json at a time
  std::mutex history_file_mu_;  // one write of lan-transfers.json at a time
  std::uint64_t history_seq_ = 0;          // under state_mu
  std::uint64_t history_written_seq_ = 0;  // under history_file_mu_
};

// The running service, or CommandError("邻座还没启动").
std::shared_ptr<LanRuntime> runtime();
// The running service, or null.
std::shared_ptr<LanRuntime> runtime_if_running();

// The commands' bodies.
asio::awaitable<json> lan_start(AppContext& app);
asio::awaitable<json> lan_stop();
asio::awaitable<json> lan_refresh();
asio::awaitable<json> lan_set_visible(bool visible);

// POST register to a peer, pinned to `fingerprint` (any case), 5 s. The
// peer's record, or the failure's text.
struct RegisterOutcome {
  std::optional<DeviceInfo> device;
  std::string error;
};
asio::awaitable<RegisterOutcome> post_register(Runtime& rt, DeviceInfo own, std::string address, std::uint16_t port,
                                               std::string fingerprint);

}  // namespace lv::lan
