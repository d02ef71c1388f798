/*
 * Runs the LAN service from start to stop. spawn_runtime loads identity and history from disk,
 * fills a LanRuntime, puts it in the process-wide slot and launches the server, the discovery loop
 * and a first probe. Commands fetch the service from that slot; lan_stop or the app's own stop
 * takes it out and shuts it down. Peers met through a register or a probe pass through
 * remember_device into the peer book, the known-peers file and an event. History changes reach
 * memory first, then an event and the disk.
 */
#include "lan/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <set>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/errors.hpp"
#include "lan/avatars.hpp"
#include "lan/client.hpp"
#include "lan/discovery.hpp"
#include "lan/mdns.hpp"
#include "lan/routes.hpp"
#include "lan/state.hpp"
#include "lan/tls.hpp"
#include "lan/work_share.hpp"

namespace lv::lan {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

// Guards g_slot and g_starting together, so that lan_start can judge both in one hold. No
// coroutine here waits while holding it.
std::mutex g_slot_mu;
std::shared_ptr<LanRuntime> g_slot;  // RUNTIME
bool g_starting = false;             // a first lan_start is building one

// Runtimes of the app whose stop already empties the slot.
std::mutex g_hooked_mu;
// The pointers serve as keys and are not followed. Each is erased when its Runtime stops, so a
// later Runtime that happens to get the same address is hooked again.
std::set<Runtime*> g_hooked;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(as_tuple(use_awaitable));
}

std::shared_ptr<LanRuntime> take_slot() {
  std::lock_guard lock(g_slot_mu);
  // Reading and emptying the slot are one step under the lock, so of two stops at once one gets
  // the service and the other gets null.
  return std::exchange(g_slot, nullptr);
}

// Ends the service's own activity: the loop, the server, the UDP socket and
// the mDNS registration (its goodbye goes out now).
void stop_runtime(const std::shared_ptr<LanRuntime>& r) {
  r->signal_shutdown();
  r->server_handle.stop();
  replace_discovery(*r, nullptr);
  replace_mdns(*r, nullptr);
}

// A service still running when the app's runtime stops is stopped first:
// its sockets must not outlive the io_context they belong to.
void hook_app_stop(Runtime& rt) {
  {
    std::lock_guard lock(g_hooked_mu);
    if (!g_hooked.insert(&rt).second) return;
  }
  Runtime* key = &rt;
  rt.at_stop([key] {
    {
      std::lock_guard lock(g_hooked_mu);
      g_hooked.erase(key);
    }
    std::shared_ptr<LanRuntime> r;
    {
      std::lock_guard lock(g_slot_mu);
      // By now the slot may be empty or hold a service of another Runtime; only one that belongs
      // to the stopping Runtime is taken.
      if (g_slot && &g_slot->rt() == key) r = std::exchange(g_slot, nullptr);
    }
    if (r) stop_runtime(r);
    // The history's last changes reach the disk before the pool stops.
    TransferLog::wait_for_writes(std::chrono::seconds(5));
  });
}

asio::awaitable<void> server_task(std::shared_ptr<LanRuntime> self, std::string cert_pem, std::string key_pem) {
  ServerOptions options;
  // A peer known by its fingerprint at the address keeps its share of the
  // server, whatever its neighbours open.
  options.known_peer = [weak = std::weak_ptr<LanRuntime>(self)](const boost::asio::ip::address& from) {
    // The weak pointer keeps this callback from holding the service alive. Once the service is
    // gone, or for an address that is not IPv4, the answer is false.
    auto runtime = weak.lock();
    return runtime && from.is_v4() && runtime->peers.has_address(from.to_v4().to_string());
  };
  std::optional<ServerError> outcome = co_await start_server(self->rt(), std::move(cert_pem), std::move(key_pem),
                                                             lan_router(self), self->server_handle, std::move(options));
  // A start without an error also emits busy: false, so a listener can drop an earlier busy
  // notice. An error text that contains "shutdown" is taken for the service's own stop and is not
  // reported.
  if (!outcome) {
    self->emit("lan://port-busy", json{{"busy", false}});
  } else if (outcome->address_in_use) {
    self->emit("lan://port-busy", json{{"busy", true}, {"message", kPortBusyText}});
  } else if (outcome->text.find("shutdown") == std::string::npos) {
    self->emit_error(outcome->text);
  }
}

// Runs detached after the start, because the probe can be slow: a silent known peer may use up the
// 5 s of post_register and then the 3 s of ask_info, so ten of them can take 80 s.
asio::awaitable<void> startup_task(std::shared_ptr<LanRuntime> self) {
  co_await self->probe_known_peers();
  co_await sleep_for(1200ms);
  co_await pull_avatars(self, false);
}

struct StartFiles {
  LanStateFile identity;
  std::string alias;
  std::vector<LanTransfer> history;
};

asio::awaitable<std::shared_ptr<LanRuntime>> spawn_runtime(AppContext& app) {
  crypto_provider();
  Runtime& rt = app.runtime();
  StartFiles files = co_await run_blocking(rt, [] {
    StartFiles f;
    f.identity = load_or_create_state();  // its failure fails the start
    f.alias = read_alias();
    // A runtime stopped a moment ago may still be writing it.
    TransferLog::wait_for_writes(std::chrono::seconds(5));
    f.history = load_history();
    clean_outbox(now_ns_i64());
    // What an app that was killed mid-transfer left: its part files go, and
    // its records say the transfer ended with it.
    if (settles_leftovers()) {
      // Gathered before settle_interrupted runs, since that call changes the records and the names
      // could then no longer be picked out by "receiving".
      std::vector<std::string> receiving;
      for (const LanTransfer& t : f.history) {
        if (t.direction == "in" && t.status == "receiving") receiving.push_back(t.file_name);
      }
      clean_inbox_parts(receiving);
      if (settle_interrupted(f.history, now_ms_u64())) {
        try {
          save_history(f.history);
        } catch (const CommandError&) {
          // The next change writes the whole list again.
        }
      }
    }
    return f;
  });
  auto self = std::make_shared<LanRuntime>(app);
  // Identity and history are filled in before the slot is, because runtime() hands the service to
  // a command as soon as it is there, and that command would otherwise see an empty alias and
  // history.
  self->set_identity(files.alias, files.identity.fingerprint, files.identity.visible);
  self->transfers.reset(std::move(files.history));
  hook_app_stop(rt);
  {
    std::lock_guard lock(g_slot_mu);
    g_slot = self;
  }
  boost::asio::co_spawn(rt.io(), server_task(self, files.identity.cert_pem, files.identity.key_pem),
                        boost::asio::detached);
  boost::asio::co_spawn(self->strand, discovery_loop(self), boost::asio::detached);
  // A failed binding does not fail the start: the error goes out as an event, the service runs on,
  // and lan_refresh tries to bind again.
  if (std::optional<std::string> err = co_await rebind_discovery(self)) self->emit_error(*err);
  self->emit("lan://visible", json{{"visible", self->visible()}});
  self->emit_history_list(self->transfers.list());
  co_await seed_avatars(self);
  boost::asio::co_spawn(rt.io(), startup_task(self), boost::asio::detached);
  co_return self;
}

}  // namespace

// ---------------------------------------------------------------------------

ordered_json LanStartInfo::to_json() const {
  ordered_json j;
  j["visible"] = visible;
  j["alias"] = alias;
  j["fingerprint"] = fingerprint;
  j["ips"] = ips;
  return j;
}

// loop_wake is built on strand, which works because the header declares strand first: members are
// initialised in declaration order, whatever the order of this list.
LanRuntime::LanRuntime(AppContext& a)
    : app(a), strand(boost::asio::make_strand(a.runtime().io())), loop_wake(strand) {}

LanRuntime::~LanRuntime() = default;

void LanRuntime::signal_shutdown() {
  shutdown_ = true;
  notify_rebind();
}

void LanRuntime::notify_rebind() {
  // Posted because the timer and its flag are touched on the strand only. The flag covers the
  // moment when the loop is not waiting: cancel() then has no wait to end, and without the flag
  // the signal would be lost. The weak pointer keeps a queued wake-up from prolonging the
  // service's life.
  boost::asio::post(strand, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->loop_wake_pending = true;
      self->loop_wake.cancel();
    }
  });
}

bool LanRuntime::visible() {
  std::lock_guard lock(identity_mu_);
  return visible_;
}

std::string LanRuntime::own_fingerprint() {
  std::lock_guard lock(identity_mu_);
  return fingerprint_;
}

std::string LanRuntime::alias() {
  std::lock_guard lock(identity_mu_);
  return alias_;
}

void LanRuntime::set_visible(bool visible) {
  std::lock_guard lock(identity_mu_);
  visible_ = visible;
}

LanRuntime::OfferOutcome LanRuntime::offer(RecvSession s, std::unique_ptr<AnswerSender> answer) {
  std::lock_guard lock(identity_mu_);
  if (!visible_) return OfferOutcome::hidden;
  return sessions.offer(std::move(s), std::move(answer)) ? OfferOutcome::held : OfferOutcome::busy;
}

void LanRuntime::set_alias(std::string alias) {
  std::lock_guard lock(identity_mu_);
  alias_ = std::move(alias);
}

void LanRuntime::set_identity(std::string alias, std::string fingerprint, bool visible) {
  std::lock_guard lock(identity_mu_);
  alias_ = std::move(alias);
  fingerprint_ = std::move(fingerprint);
  visible_ = visible;
}

DeviceInfo LanRuntime::device_info(std::optional<bool> announce) {
  DeviceInfo d;
  {
    std::lock_guard lock(identity_mu_);
    d.alias = alias_;
    d.fingerprint = fingerprint_;
  }
  d.version = kProtocolVersion;
  d.device_model = kProductModel;
  d.device_type = "desktop";
  d.port = kLanPort;
  d.protocol = "https";
  d.download = false;
  d.announce = announce;
  return d;
}

LanStartInfo LanRuntime::start_info() {
  LanStartInfo info;
  {
    std::lock_guard lock(identity_mu_);
    info.visible = visible_;
    info.alias = alias_;
    info.fingerprint = fingerprint_;
  }
  info.ips = own_ips();
  return info;
}

std::vector<std::string> LanRuntime::own_ips() {
  std::shared_ptr<Discovery> d = current_discovery();
  return d ? d->ips() : std::vector<std::string>{};
}

std::shared_ptr<Discovery> LanRuntime::current_discovery() {
  std::lock_guard lock(discovery_mu_);
  return discovery_;
}

std::shared_ptr<Discovery> LanRuntime::swap_discovery(std::shared_ptr<Discovery> fresh) {
  std::lock_guard lock(discovery_mu_);
  // The old binding travels out to the caller, so its last reference is not dropped while this
  // lock is held.
  return std::exchange(discovery_, std::move(fresh));
}

std::shared_ptr<MdnsResponder> LanRuntime::swap_mdns(std::shared_ptr<MdnsResponder> fresh) {
  std::lock_guard lock(mdns_mu_);
  return std::exchange(mdns_, std::move(fresh));
}

std::vector<LanWorkPeerCatalog> LanRuntime::work_catalogs() {
  std::lock_guard lock(work_mu_);
  return work_catalogs_;
}

void LanRuntime::set_work_catalogs(std::vector<LanWorkPeerCatalog> catalogs) {
  std::lock_guard lock(work_mu_);
  work_catalogs_ = std::move(catalogs);
}

void LanRuntime::emit(std::string_view event, const json& payload) {
  try {
    app.events().emit(event, payload);
  } catch (const std::exception&) {
    // A failed emission is ignored.
  }
}

void LanRuntime::emit_ordered(std::string_view event, const ordered_json& payload) {
  try {
    app.events().emit_ordered(event, payload);
  } catch (const std::exception&) {
  }
}

void LanRuntime::emit_error(const std::string& text) { emit("lan://error", json{{"message", text}}); }

void LanRuntime::emit_history_list(const std::vector<LanTransfer>& records) {
  emit("lan://history", history_payload(records));
}

void LanRuntime::emit_peers_list(const std::vector<LanPeer>& peers) { emit("lan://peers", peers_payload(peers)); }

void LanRuntime::emit_avatars(const std::map<std::string, std::string>& table) {
  // Starts as an object and not as null, so an empty table goes out as {}.
  json items = json::object();
  for (const auto& [id, path] : table) items[id] = path;
  emit("lan://avatars", json{{"items", std::move(items)}});
}

void LanRuntime::emit_outgoing(const LanOutgoingEvent& event) { emit_ordered("lan://outgoing", event.to_json()); }

void LanRuntime::emit_progress(const TransferProgress& progress) { emit_ordered("lan://progress", progress.to_json()); }

// --- peers ---------------------------------------------------------------------

asio::awaitable<void> LanRuntime::remember_device(DeviceInfo record, boost::asio::ip::address address) {
  // The book and the file hold IPv4 addresses as dotted text. An IPv6 address is dropped here, an
  // IPv4-mapped one included, as is_v4() is false for it.
  if (!address.is_v4()) co_return;
  if (record.fingerprint.empty() || same_fingerprint(record.fingerprint, own_fingerprint())) co_return;
  const std::uint64_t now = now_ms_u64();
  const LanPeer peer = peer_from(record, address.to_v4().to_string(), now);
  const PeerBook::Seen seen = peers.sighted(peer, now);
  const bool known_before = seen.known_before;
  const std::optional<std::vector<LanPeer>>& copy = seen.due;
  const KnownPeer entry{peer.id, peer.alias, peer.ip, peer.port, peer.last_seen_at};
  // update_known_file reads, merges and writes. Without the lock, two sightings at once could each
  // merge into the same old file, and one entry would be lost. Awaiting the work keeps `entry`
  // alive for the pool thread.
  co_await run_blocking(rt(), [this, &entry, now] {
    std::lock_guard lock(known_file_mu_);
    update_known_file(entry, now);
  });
  if (copy) emit_peers_list(*copy);
  if (peer.is_product()) {
    // Detached with its own share of the service, so the follow-up neither delays the caller,
    // which may be answering a register, nor outlives the runtime.
    boost::asio::co_spawn(rt().io(), avatar_follow_up(shared_from_this(), peer, known_before), boost::asio::detached);
  }
}

void LanRuntime::prune_peers() {
  const std::uint64_t now = now_ms_u64();
  // The arithmetic is unsigned: with a clock below kPeerExpiryMs the subtraction would wrap to a
  // huge cut-off, so it stops at 0. With an expiry of 30, a time of 100 gives 70 and a time of 20
  // gives 0.
  const std::uint64_t cut_off = now < kPeerExpiryMs ? 0 : now - kPeerExpiryMs;
  if (std::optional<std::vector<LanPeer>> copy = peers.prune(cut_off, now)) emit_peers_list(*copy);
}

std::vector<LanPeer> LanRuntime::current_peers() { return peers.list(); }

asio::awaitable<RegisterOutcome> post_register(Runtime& rt, DeviceInfo own, std::string address, std::uint16_t port,
                                               std::string fingerprint) {
  RegisterOutcome out;
  std::unique_ptr<LanClient> client;
  try {
    client = lan_client_with(to_lower_ascii(fingerprint), 5);
  } catch (const std::exception& e) {
    out.error = e.what();
    co_return out;
  }
  own.announce.reset();
  HttpRequest req;
  req.method = "POST";
  req.url = localsend_url(address, port, "register");
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = wire_text(own.to_json());
  HttpResponse res;
  try {
    res = co_await client->perform(rt, std::move(req));
  } catch (const std::exception& e) {
    out.error = e.what();
    co_return out;
  }
  // A 2xx whose body does not read still leaves `device` empty, so a caller tests `device` for
  // success. Another status becomes text, for example "register 403 Forbidden".
  if (res.status >= 200 && res.status <= 299) {
    try {
      out.device = read_wire<DeviceInfo>(res.body);
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    co_return out;
  }
  out.error = "register " + std::to_string(res.status) + " " +
              std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res.status)));
  co_return out;
}

namespace {

// GET info pinned to the fingerprint, 3 s; the record on a 2xx that reads.
asio::awaitable<std::optional<DeviceInfo>> ask_info(Runtime& rt, const KnownPeer& item, std::uint16_t port) {
  try {
    auto client = lan_client_with(to_lower_ascii(item.fingerprint), 3);
    HttpRequest req;
    req.url = localsend_url(item.ip, port, "info");
    HttpResponse res = co_await client->perform(rt, std::move(req));
    if (res.status < 200 || res.status > 299) co_return std::nullopt;
    co_return read_wire<DeviceInfo>(res.body);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// Clears the flag on every way out, exceptions included. It must be made only after the exchange
// in probe_known_peers was won; otherwise a caller turned away would clear the flag of the probe
// still running.
struct ProbingFlag {
  std::atomic<bool>& flag;
  ~ProbingFlag() { flag.exchange(false); }
};

}  // namespace

asio::awaitable<void> LanRuntime::probe_known_peers() {
  if (probing.exchange(true)) co_return;
  ProbingFlag clear{probing};
  if (!visible()) co_return;
  const DeviceInfo own = device_info(std::nullopt);
  const std::vector<std::string> own_addresses = own_ips();
  std::vector<KnownPeer> list = co_await run_blocking(rt(), [] { return load_known_peers(); });
  for (const LanPeer& p : peers.list()) {
    // The live peers are merged into the stored list, so that one in the book but not yet in the
    // file is probed too.
    list = merge_known_peer(std::move(list), KnownPeer{p.id, p.alias, p.ip, p.port, p.last_seen_at});
  }
  for (const KnownPeer& item : list) {
    if (same_fingerprint(item.fingerprint, own.fingerprint)) continue;
    // Addresses get handed out anew: a stored one may be this machine's by now, and the probe
    // would then call itself.
    if (std::find(own_addresses.begin(), own_addresses.end(), item.ip) != own_addresses.end()) continue;
    const std::uint16_t port = item.port == 0 ? kLanPort : item.port;
    RegisterOutcome first = co_await post_register(rt(), own, item.ip, port, item.fingerprint);
    std::optional<DeviceInfo> record = std::move(first.device);
    if (!record) {
      record = co_await ask_info(rt(), item, port);
      if (!record) continue;
      // The peer answered info, but the register before it failed, so it may not know this device
      // yet and is offered the record once more. This outcome is not read, as the peer's own
      // record is already at hand.
      co_await post_register(rt(), own, item.ip, port, item.fingerprint);
    }
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address_v4(item.ip, ec);
    // 15 is the length of the longest dotted form: four groups of three digits and three dots, 4 ×
    // 3 + 3. An entry that does not parse never reaches the peer book.
    if (ec || item.ip.size() > 15) continue;
    co_await remember_device(std::move(*record), ip);
  }
}

// --- history -------------------------------------------------------------------

asio::awaitable<std::string> LanRuntime::push_transfer(LanTransfer record) {
  std::string id = record.id;
  transfers.insert(std::move(record));
  co_await save_and_emit_history();
  co_return id;
}

asio::awaitable<void> LanRuntime::update_transfer(std::string id, std::string status, std::optional<std::string> error,
                                                  std::optional<std::string> path) {
  transfers.change(id, status, error, path, now_ms_u64());
  co_await save_and_emit_history();
}

asio::awaitable<void> LanRuntime::save_and_emit_history() {
  emit_history_list(transfers.list());
  // The log is a member of the service, so the write that runs later is given a share of the
  // service to keep both alive.
  transfers.write_behind(rt().blocking(), shared_from_this());
  co_return;
}

asio::awaitable<void> LanRuntime::save_and_emit_history_now() {
  emit_history_list(transfers.list());
  // The snapshot is taken on the pool when the write runs, not when the event went out, so a
  // change made in between is saved as well.
  co_await run_blocking(rt(), [this] { transfers.write(transfers.snapshot()); });
}

// --- the slot and the commands ------------------------------------------------------

std::shared_ptr<LanRuntime> runtime_if_running() {
  std::lock_guard lock(g_slot_mu);
  return g_slot;
}

std::shared_ptr<LanRuntime> runtime() {
  if (auto r = runtime_if_running()) return r;
  throw CommandError(kNotStarted);
}

asio::awaitable<ordered_json> lan_start(AppContext& app) {
  // Two first starts at once build one runtime: the second waits for the
  // first and answers what it built. The runtime is in the slot before its
  // discovery is bound, so the second waits for the whole start, not for the
  // slot: it answered no addresses when it looked in between.
  for (;;) {
    {
      std::lock_guard lock(g_slot_mu);
      if (g_slot && !g_starting) {
        auto running = g_slot;
        co_return running->start_info().to_json();
      }
      if (!g_starting) {
        g_starting = true;
        break;
      }
    }
    // Polls while another start is building, with the lock already released. When that start ends,
    // the loop either answers from the filled slot or, if the start failed and left the slot
    // empty, becomes the builder itself.
    co_await sleep_for(10ms);
  }
  std::shared_ptr<LanRuntime> started;
  try {
    co_await run_blocking(app.runtime(), [] { sweep_work_dir_once(); });
    started = co_await spawn_runtime(app);
  } catch (...) {
    // Without this reset each later lan_start would poll for ever behind a start that has failed.
    std::lock_guard lock(g_slot_mu);
    g_starting = false;
    throw;
  }
  {
    std::lock_guard lock(g_slot_mu);
    g_starting = false;
  }
  co_await sleep_for(80ms);
  co_return started->start_info().to_json();
}

asio::awaitable<json> lan_stop() {
  if (std::shared_ptr<LanRuntime> r = take_slot()) stop_runtime(r);
  co_return nullptr;
}

asio::awaitable<ordered_json> lan_refresh() {
  std::shared_ptr<LanRuntime> self = runtime();
  self->set_alias(co_await run_blocking(self->rt(), [] { return read_alias(); }));
  if (std::optional<std::string> err = co_await rebind_discovery(self)) self->emit_error(*err);
  co_await self->probe_known_peers();
  // Comes after the probe, so that a known peer that has just answered has a fresh last-seen time
  // and survives the pruning. The list is then emitted in any case, since prune_peers is silent
  // when the book returns no list.
  self->prune_peers();
  self->emit_peers_list(self->current_peers());
  co_await pull_avatars(self, true);
  co_return self->start_info().to_json();
}

namespace {
// Visibility changes are applied and stored in the order they come.
std::mutex g_visibility_mu;
}  // namespace

asio::awaitable<json> lan_set_visible(bool visible) {
  std::shared_ptr<LanRuntime> self = runtime();
  co_await run_blocking(self->rt(), [&] {
    std::lock_guard order(g_visibility_mu);
    // Read first, so that a throw here leaves the visibility unchanged.
    std::string alias = read_alias();
    // Memory comes before disk: offer() turns senders away from this line on, without waiting for
    // the state file.
    self->set_visible(visible);
    self->set_alias(std::move(alias));
    // The stored state is loaded afresh so that only its visible field changes and the
    // certificate, key and fingerprint are written back as they were.
    LanStateFile stored = load_or_create_state();
    stored.visible = visible;
    save_state(stored);
  });
  self->emit("lan://visible", json{{"visible", visible}});
  if (!visible) {
    replace_mdns(*self, nullptr);
  } else if (std::shared_ptr<Discovery> d = self->current_discovery()) {
    d->announce(self->device_info(true));
  }
  co_return nullptr;
}

}  // namespace lv::lan
