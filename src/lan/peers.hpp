#pragma once
// The peer table (devices heard on the network, keyed by their certificate
// fingerprint) and lan-known.json, the 32 peers updated most recently with
// their last address, which the probe asks again after a restart.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/record.hpp"
#include "lan/messages.hpp"

namespace lv::lan {

inline constexpr const char* kKnownFileName = "lan-known.json";
inline constexpr std::size_t kKnownLimit = 32;
// An unchanged known peer is written again at most this often.
inline constexpr std::uint64_t kKnownRewriteMs = 60'000;
// A peer not seen for this long leaves the table.
inline constexpr std::uint64_t kPeerExpiryMs = 30'000;
// The table never holds more: invented fingerprints cannot grow it.
inline constexpr std::size_t kPeerTableLimit = 256;
inline constexpr const char* kProductModel = "Lumavesta";
// A peer's texts (its id, alias, model and type) are kept to this many
// characters: what it sends cannot make the table, its events or
// lan-known.json large.
inline constexpr std::size_t kPeerTextChars = 128;
// Unchanged sightings refresh the page's lastSeenAt at most this often,
// well inside the page's 15 s before a peer looks stale.
inline constexpr std::uint64_t kPeersRefreshMs = 5'000;

struct LanPeer {
  std::string id;  // the fingerprint as the peer sent it
  std::string alias;
  std::optional<std::string> device_model;
  std::optional<std::string> device_type;
  std::string ip;
  std::uint16_t port = kLanPort;
  std::string protocol = "https";
  std::uint64_t last_seen_at = 0;
  // It said it serves plain HTTP only (its record's protocol "http"): the
  // page is not told, as every call still goes out over HTTPS, but a send
  // that gets no answer says why.
  bool http_only = false;

  // A peer of this same product: it serves an avatar.
  bool is_product() const { return device_model && *device_model == kProductModel; }
  ordered_json to_json() const;
};

// The first kPeerTextChars characters of a text a peer sent.
std::string peer_text(std::string_view text);

// The peer as seen now: its texts cut to kPeerTextChars, "未命名" for a
// blank alias, 53317 for port 0, always "https".
LanPeer peer_from(const DeviceInfo& record, const std::string& ip, std::uint64_t now_ms);

// Fingerprints are compared without regard to ASCII case.
bool same_fingerprint(std::string_view a, std::string_view b);

// True for exactly 64 hexadecimal digits: the only ids a path is built from.
bool is_fingerprint_id(std::string_view id);

// Keyed by the fingerprint's lower-case form; the peer keeps its id as sent.
class PeerTable {
 public:
  struct Sighting {
    bool known_before = false;  // the fingerprint was there already
    bool changed = false;       // a new entry, or more than its time differs
  };
  // Adds or replaces whole. A new peer in a full table pushes out the one
  // seen longest ago.
  Sighting put(LanPeer peer);
  // Drops the peers last seen before `cut_off`; true when any went.
  bool prune(std::uint64_t cut_off);
  std::vector<LanPeer> list() const;
  // The peer whose id is exactly `id`, or null.
  const LanPeer* find(std::string_view id) const;
  // Whether a peer was last seen at `ip`.
  bool has_address(std::string_view ip) const;
  std::size_t size() const { return peers_.size(); }

 private:
  std::map<std::string, LanPeer> peers_;
};

// Whether a sighting sends "lan://peers": when it changed the table, or when
// the last event went out kPeersRefreshMs ago (or the clock went back).
bool peers_event_due(bool changed, std::uint64_t now_ms, std::uint64_t sent_at_ms);

// The peer table of the running service, and when "lan://peers" last went out.
class PeerBook {
 public:
  struct Seen {
    bool known_before = false;
    // The list to send when "lan://peers" is due.
    std::optional<std::vector<LanPeer>> due;
  };
  // Puts `peer`, seen at `now_ms`.
  Seen sighted(LanPeer peer, std::uint64_t now_ms);
  // Drops the peers last seen before `cut_off`; the list to send when any went.
  std::optional<std::vector<LanPeer>> prune(std::uint64_t cut_off, std::uint64_t now_ms);
  std::vector<LanPeer> list() const;
  // The peer whose id is exactly `id`.
  std::optional<LanPeer> find(std::string_view id) const;
  bool has_address(std::string_view ip) const;

 private:
  mutable std::mutex mu_;
  PeerTable table_;
  std::uint64_t sent_at_ = 0;  // ms of the last "lan://peers"
};

// The peers' avatar files (peer id → path) and when each peer was last
// asked. `publish` runs under the lock, so the tables go out in the order
// they changed.
class AvatarBook {
 public:
  using Table = std::map<std::string, std::string>;
  using Publish = std::function<void(const Table&)>;

  Table files() const;
  bool has_file(const std::string& id) const;
  void put_file(const std::string& id, std::string path, const Publish& publish);
  // Files found on disk; entries already known stay as they are.
  void seed(std::vector<std::pair<std::string, std::string>> found, const Publish& publish);

  // 0 when never.
  std::uint64_t fetched_at(const std::string& id) const;
  void mark_fetched(const std::string& id, std::uint64_t now_ms);

 private:
  mutable std::mutex files_mu_;
  Table files_;
  mutable std::mutex fetched_mu_;
  std::map<std::string, std::uint64_t> fetched_at_;
};

// {"peers": [...]} with alphabetical keys, the payload of "lan://peers".
json peers_payload(const std::vector<LanPeer>& peers);
// The array of peers in their own key order, the answer of lan_peers.
ordered_json peers_answer(const std::vector<LanPeer>& peers);

struct KnownPeer {
  std::string fingerprint;
  std::string alias;
  std::string ip;
  std::uint16_t port = kLanPort;
  std::uint64_t last_seen_at = 0;

  static constexpr const char* record_name = "KnownPeer";
  static KnownPeer read(RecordReader& r);
  ordered_json to_json() const;
};

// The items of a lan-known.json text, in file order; empty for anything
// that does not read whole.
std::vector<KnownPeer> parse_known_peers(std::string_view text);
// The same from the data directory; never fails.
std::vector<KnownPeer> load_known_peers();

// The entry in front, its earlier items gone, at most 32 kept. An entry
// without fingerprint or address leaves the list as it is.
std::vector<KnownPeer> merge_known_peer(std::vector<KnownPeer> list, const KnownPeer& entry);

// False when the list already holds the entry with the same address, port
// and alias, stored less than a minute before `now_ms`.
bool known_write_due(const std::vector<KnownPeer>& list, const KnownPeer& entry, std::uint64_t now_ms);

// {version 1, items: the first 32}, two-space indent.
std::string known_file_text(const std::vector<KnownPeer>& list);

// Reads, merges and writes lan-known.json as one step (the callers keep one
// such step at a time); nothing is reported.
void update_known_file(const KnownPeer& entry, std::uint64_t now_ms);

}  // namespace lv::lan
