/*
 * Tracks the devices heard on the network, in memory and in a small file. A received DeviceInfo
 * becomes a LanPeer in peer_from; PeerBook puts it into its PeerTable and, when an event is due,
 * returns a copy of the list for the caller to send, shaped by peers_payload. PeerTable has no
 * lock of its own and relies on PeerBook's. AvatarBook keeps avatar paths and fetch times under
 * two separate locks. The KnownPeer functions keep a bounded list, latest first, and rewrite its
 * file only when an entry changed or has aged.
 */
#include "lan/peers.hpp"

#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "core/atomic_file.hpp"
#include "lan/item_file.hpp"
#include "platform/data_dir.hpp"
#include "store/json_store.hpp"
#include "store/paths.hpp"

namespace lv::lan {

namespace {

constexpr const char* kUnnamed = "未命名";

}  // namespace

ordered_json LanPeer::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["alias"] = alias;
  if (device_model) j["deviceModel"] = *device_model;
  if (device_type) j["deviceType"] = *device_type;
  j["ip"] = ip;
  j["port"] = port;
  j["protocol"] = protocol;
  j["lastSeenAt"] = last_seen_at;
  return j;
}

std::string peer_text(std::string_view text) { return std::string(first_scalars(text, kPeerTextChars)); }

LanPeer peer_from(const DeviceInfo& record, const std::string& ip, std::uint64_t now_ms) {
  LanPeer p;
  p.id = peer_text(record.fingerprint);
  p.alias = peer_text(record.alias);
  // Trimming only decides whether the alias is blank; an alias with visible text keeps its spaces.
  // The cut comes first, so 128 spaces followed by a name also count as blank.
  if (trim_unicode(p.alias).empty()) p.alias = kUnnamed;
  if (record.device_model) p.device_model = peer_text(*record.device_model);
  if (record.device_type) p.device_type = peer_text(*record.device_type);
  p.ip = ip;
  p.port = record.port == 0 ? kLanPort : record.port;
  p.protocol = "https";
  // `protocol` is fixed to "https" above, so this flag is the one place where the peer's own
  // statement is kept.
  p.http_only = to_lower_ascii(record.protocol) == "http";
  p.last_seen_at = now_ms;
  return p;
}

bool same_fingerprint(std::string_view a, std::string_view b) {
  return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

bool is_fingerprint_id(std::string_view id) {
  // A slash, a dot or an empty id fails here, so an id that passes can only be a single plain path
  // component.
  return id.size() == 64 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

PeerTable::Sighting PeerTable::put(LanPeer peer) {
  // The key is taken before `peer` is moved. Ids that differ only in case share one entry.
  std::string key = to_lower_ascii(peer.id);
  auto it = peers_.find(key);
  if (it != peers_.end()) {
    const LanPeer& was = it->second;
    // Compared before the assignment below overwrites the entry `was` refers to. A new spelling of
    // the same fingerprint counts as a change; a new last_seen_at or http_only is stored but does
    // not count.
    const bool changed = was.id != peer.id || was.alias != peer.alias || was.device_model != peer.device_model ||
                         was.device_type != peer.device_type || was.ip != peer.ip || was.port != peer.port;
    it->second = std::move(peer);
    return {true, changed};
  }
  // Reached only for a new key, so refreshing a known peer in a full table evicts nobody. Among
  // equally old peers the one with the smallest key goes.
  if (peers_.size() >= kPeerTableLimit) {
    auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& x, const auto& y) {
      return x.second.last_seen_at < y.second.last_seen_at;
    });
    peers_.erase(oldest);
  }
  peers_.emplace(std::move(key), std::move(peer));
  return {false, true};
}

bool PeerTable::prune(std::uint64_t cut_off) {
  // The bound is exclusive: with a cut-off of 70000, a peer seen at 70000 stays and one seen at
  // 69999 goes.
  return std::erase_if(peers_, [&](const auto& e) { return e.second.last_seen_at < cut_off; }) > 0;
}

std::vector<LanPeer> PeerTable::list() const {
  std::vector<LanPeer> out;
  out.reserve(peers_.size());
  for (const auto& [key, peer] : peers_) out.push_back(peer);
  return out;
}

const LanPeer* PeerTable::find(std::string_view id) const {
  auto it = peers_.find(to_lower_ascii(id));
  // The key finds the entry in any case, but the id must match as sent: a peer stored as "AB" is
  // not found by "ab". The pointer is good only until that entry is erased, so PeerBook::find
  // copies the peer while it holds the lock.
  return it != peers_.end() && it->second.id == id ? &it->second : nullptr;
}

bool PeerTable::has_address(std::string_view ip) const {
  return std::any_of(peers_.begin(), peers_.end(), [&](const auto& e) { return e.second.ip == ip; });
}

bool peers_event_due(bool changed, std::uint64_t now_ms, std::uint64_t sent_at_ms) {
  // With the last event at 10000, an unchanged sighting at 14999 is held back and one at 15000 is
  // sent, as is one at 9000.
  return changed || now_ms < sent_at_ms || now_ms - sent_at_ms >= kPeersRefreshMs;
}

PeerBook::Seen PeerBook::sighted(LanPeer peer, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  const PeerTable::Sighting seen = table_.put(std::move(peer));
  Seen out;
  out.known_before = seen.known_before;
  // A sighting that changes only the time goes out with a later one.
  if (peers_event_due(seen.changed, now_ms, sent_at_)) {
    // Copied under the same lock as the put, so the list includes this sighting. The time moves
    // when the list is handed out, not when the caller has sent it.
    out.due = table_.list();
    sent_at_ = now_ms;
  }
  return out;
}

std::optional<std::vector<LanPeer>> PeerBook::prune(std::uint64_t cut_off, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  // No value means nothing was dropped. When the last peer goes, the result is an empty list
  // instead, so the caller can still announce that nobody is left.
  if (!table_.prune(cut_off)) return std::nullopt;
  sent_at_ = now_ms;
  return table_.list();
}

std::vector<LanPeer> PeerBook::list() const {
  std::lock_guard lock(mu_);
  return table_.list();
}

std::optional<LanPeer> PeerBook::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  const LanPeer* peer = table_.find(id);
  return peer ? std::optional<LanPeer>(*peer) : std::nullopt;
}

bool PeerBook::has_address(std::string_view ip) const {
  std::lock_guard lock(mu_);
  return table_.has_address(ip);
}

AvatarBook::Table AvatarBook::files() const {
  std::lock_guard lock(files_mu_);
  return files_;
}

bool AvatarBook::has_file(const std::string& id) const {
  std::lock_guard lock(files_mu_);
  return files_.count(id) > 0;
}

void AvatarBook::put_file(const std::string& id, std::string path, const Publish& publish) {
  std::lock_guard lock(files_mu_);
  // Ids are used exactly as given, without the case folding PeerTable applies. `publish` must not
  // call files(), has_file(), put_file() or seed() on this book: the mutex is not recursive and is
  // held during the call.
  files_[id] = std::move(path);
  publish(files_);
}

void AvatarBook::seed(std::vector<std::pair<std::string, std::string>> found, const Publish& publish) {
  std::lock_guard lock(files_mu_);
  // emplace leaves an existing entry alone, so a path stored by put_file before this call wins
  // over the one found on disk. The table is published even if nothing was added.
  for (auto& [id, path] : found) files_.emplace(std::move(id), std::move(path));
  publish(files_);
}

std::uint64_t AvatarBook::fetched_at(const std::string& id) const {
  // A lock of its own, so asking for a fetch time does not wait for a running `publish`.
  std::lock_guard lock(fetched_mu_);
  auto it = fetched_at_.find(id);
  return it == fetched_at_.end() ? 0 : it->second;
}

void AvatarBook::mark_fetched(const std::string& id, std::uint64_t now_ms) {
  std::lock_guard lock(fetched_mu_);
  fetched_at_[id] = now_ms;
}

json peers_payload(const std::vector<LanPeer>& peers) {
  json list = json::array();
  // Converting the ordered record to plain json is what sorts its keys; peers_answer skips this
  // step and keeps the order of to_json.
  for (const LanPeer& p : peers) list.push_back(json(p.to_json()));
  return json{{"peers", std::move(list)}};
}

ordered_json peers_answer(const std::vector<LanPeer>& peers) {
  ordered_json list = ordered_json::array();
  for (const LanPeer& p : peers) list.push_back(p.to_json());
  return list;
}

KnownPeer KnownPeer::read(RecordReader& r) {
  KnownPeer k;
  // Cut as the table cuts them: a file written before the cut heals.
  k.fingerprint = peer_text(r.text("fingerprint"));
  k.alias = peer_text(r.text("alias"));
  k.ip = r.text("ip");
  k.port = read_within("port", [&] { return read_u16(r.any("port")); });
  // An entry without a time counts as seen at 0, which makes it due for rewriting at its next
  // sighting under any ordinary clock.
  k.last_seen_at = r.opt_u64("lastSeenAt").value_or(0);
  return k;
}

ordered_json KnownPeer::to_json() const {
  ordered_json j;
  j["fingerprint"] = fingerprint;
  j["alias"] = alias;
  j["ip"] = ip;
  j["port"] = port;
  j["lastSeenAt"] = last_seen_at;
  return j;
}

std::vector<KnownPeer> parse_known_peers(std::string_view text) { return parse_item_file<KnownPeer>(text); }

std::vector<KnownPeer> load_known_peers() { return load_item_file<KnownPeer>(kKnownFileName); }

std::vector<KnownPeer> merge_known_peer(std::vector<KnownPeer> list, const KnownPeer& entry) {
  if (entry.fingerprint.empty() || entry.ip.empty()) return list;
  // Removes every earlier item of this fingerprint, in any case, before the new one goes in front.
  // A new device on a full list makes 33 items, and the resize drops the last, the one updated
  // longest ago; a known device drops none.
  std::erase_if(list, [&](const KnownPeer& k) { return same_fingerprint(k.fingerprint, entry.fingerprint); });
  list.insert(list.begin(), entry);
  if (list.size() > kKnownLimit) list.resize(kKnownLimit);
  return list;
}

bool known_write_due(const std::vector<KnownPeer>& list, const KnownPeer& entry, std::uint64_t now_ms) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const KnownPeer& k) { return same_fingerprint(k.fingerprint, entry.fingerprint); });
  if (it == list.end()) return true;
  if (it->ip != entry.ip || it->port != entry.port || it->alias != entry.alias) return true;
  // Held at the maximum because the stored time comes from a file and may be any 64-bit value: ten
  // below the maximum plus 60000 would wrap to 59989, and every sighting would write. Normally
  // 100000 gives 160000, so 159999 is too early and 160000 is due.
  const std::uint64_t until = it->last_seen_at > std::numeric_limits<std::uint64_t>::max() - kKnownRewriteMs
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : it->last_seen_at + kKnownRewriteMs;
  return now_ms >= until;
}

std::string known_file_text(const std::vector<KnownPeer>& list) { return item_file_text(list, kKnownLimit); }

void update_known_file(const KnownPeer& entry, std::uint64_t now_ms) {
  try {
    // A file that does not read whole loads as an empty list, so the write below replaces it with
    // this entry alone.
    const std::vector<KnownPeer> list = load_known_peers();
    if (!known_write_due(list, entry, now_ms)) return;
    write_data_file(app_data_dir() / kKnownFileName, known_file_text(merge_known_peer(list, entry)));
  } catch (const std::exception&) {
    // The table and the event are up to date; the next sighting writes again.
  }
}

}  // namespace lv::lan
