#pragma once
// The LAN service while it runs: one LanRuntime in a process-wide slot,
// shared by the commands, the server's routes and the service's tasks (the
// server, the discovery loop, the start-up probe), and released when the
// last of them lets go.
//
// Its shared state sits in small classes (the sessions, the transfer log,
// the peers and their avatars) and behind its own methods, each holding its
// lock only to copy or change values in memory, never across a wait, a file
// write, a network call or an event. Blocking file work runs on the
// runtime's blocking pool; the writes of lan-known.json and
// lan-transfers.json are serialised.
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
#include "lan/sessions.hpp"
#include "lan/transfer_log.hpp"
#include "lan/work_pack.hpp"

namespace lv::lan {

struct Discovery;
class MdnsResponder;

inline constexpr const char* kNotStarted = "邻座还没启动";
inline constexpr const char* kPortBusyText = "53317 被占用。请关掉占用这个端口的程序后重试。";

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

  TransferLog transfers;
  Sessions sessions{transfers};
  PeerBook peers;
  AvatarBook avatars;

  ServerHandle server_handle;

  std::atomic<bool> probing{false};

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

  // --- this device ------------------------------------------------------------
  bool visible();
  std::string own_fingerprint();
  std::string alias();
  void set_visible(bool visible);
  void set_alias(std::string alias);
  // Holds the offer `s` in the sessions while the device is visible. The
  // visibility is read in the same hold of the identity's lock in which
  // set_visible writes it: once a hide has returned, no offer is taken.
  // (Lock order: the identity's, then the sessions', then the log's.)
  enum class OfferOutcome { held, hidden, busy };
  OfferOutcome offer(RecvSession s, std::unique_ptr<AnswerSender> answer);
  // Every value at once, when the service starts.
  void set_identity(std::string alias, std::string fingerprint, bool visible);
  // This device's record; `announce` only in the UDP messages.
  DeviceInfo device_info(std::optional<bool> announce);
  LanStartInfo start_info();
  // The addresses of the current binding, as dotted text.
  std::vector<std::string> own_ips();
  std::shared_ptr<Discovery> current_discovery();
  // The binding and the responder in use; each swap answers the one before.
  std::shared_ptr<Discovery> swap_discovery(std::shared_ptr<Discovery> fresh);
  std::shared_ptr<MdnsResponder> swap_mdns(std::shared_ptr<MdnsResponder> fresh);

  // Peers' shared works as the last work refresh found them; replaced whole
  // by each refresh, copied out by lan_work_catalog.
  std::vector<LanWorkPeerCatalog> work_catalogs();
  void set_work_catalogs(std::vector<LanWorkPeerCatalog> catalogs);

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
  // Emits the history as it stands now and has it saved behind the caller
  // (after each change): no transfer waits for the disk.
  asio::awaitable<void> save_and_emit_history();
  // Emits the history and returns once it is on disk: where a record must be
  // there before what it stands for exists (a "receiving" record before its
  // part file, so that a killed app's start can settle both).
  asio::awaitable<void> save_and_emit_history_now();

 private:
  std::atomic<bool> shutdown_{false};

  mutable std::mutex identity_mu_;
  std::string alias_;
  std::string fingerprint_;  // lower-case hex
  bool visible_ = true;

  std::mutex discovery_mu_;
  std::shared_ptr<Discovery> discovery_;
  std::mutex mdns_mu_;
  std::shared_ptr<MdnsResponder> mdns_;
  std::mutex work_mu_;
  std::vector<LanWorkPeerCatalog> work_catalogs_;

  std::mutex known_file_mu_;  // one read-merge-write of lan-known.json at a time
};

// The running service, or CommandError("邻座还没启动").
std::shared_ptr<LanRuntime> runtime();
// The running service, or null.
std::shared_ptr<LanRuntime> runtime_if_running();

// The commands' bodies.
asio::awaitable<ordered_json> lan_start(AppContext& app);
asio::awaitable<json> lan_stop();
asio::awaitable<ordered_json> lan_refresh();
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
