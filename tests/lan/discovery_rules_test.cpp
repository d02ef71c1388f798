// The rules of the LAN service that need no network: which interfaces count,
// the peer table's bounds, lan-known.json, the history and its file, the
// outbox clean-up, avatar answers and the mDNS instance name.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "lan/avatars.hpp"
#include "lan/history.hpp"
#include "lan/interfaces.hpp"
#include "lan/mdns.hpp"
#include "lan/peers.hpp"
#include "lan/state.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"

namespace lv::lan {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using test::slurp;
using test::spit;

// ---- interfaces ---------------------------------------------------------------

TEST(LanInterfaces, ChoosesPrivateIpv4OutsideFilteredNamesInClassOrder) {
  // Each case gives adapter names with their addresses and the addresses expected back, in order.
  // An empty result means that no address qualifies.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> listing;  // name, address
    std::vector<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {"tunnel, bridge and loopback",
       {{"en0", "192.168.1.20"}, {"utun3", "10.8.0.2"}, {"bridge100", "192.168.2.1"}, {"lo0", "127.0.0.1"}},
       {"192.168.1.20", "192.168.2.1"}},
      {"virtual adapters by name, any case",
       {{"vEthernet (WSL)", "192.168.50.1"}, {"Tailscale", "10.1.1.1"}, {"加速器", "10.2.2.2"},
        {"NordVPN", "10.3.3.3"}, {"docker0", "172.17.0.1"}, {"eth0", "10.0.0.7"}},
       {"10.0.0.7"}},
      {"172.16/12 edges", {{"eth0", "172.15.255.1"}, {"eth0", "172.32.0.1"}, {"eth0", "172.16.0.1"},
                          {"eth0", "172.31.255.254"}}, {"172.16.0.1", "172.31.255.254"}},
      {"class order, then octets",
       {{"a", "10.0.0.5"}, {"b", "172.16.0.2"}, {"c", "192.168.1.20"}, {"d", "192.168.0.9"}},
       {"192.168.0.9", "192.168.1.20", "10.0.0.5", "172.16.0.2"}},
      {"one address under two names", {{"eth0", "10.0.0.5"}, {"eth1", "10.0.0.5"}}, {"10.0.0.5"}},
      {"link-local, shared, public and IPv6",
       {{"eth0", "169.254.3.3"}, {"eth0", "100.64.0.1"}, {"eth0", "8.8.8.8"}, {"eth0", "fd00::1"}},
       {}},
  };
  for (const Case& c : cases) {
    std::vector<InterfaceAddress> listing;
    // make_address takes both families, so the IPv6 entry really reaches the selection. No netmask
    // is given, as choosing does not depend on one here.
    for (const auto& [name, ip] : c.listing) listing.push_back({name, make_address(ip), std::nullopt});
    std::vector<std::string> got;
    for (const LanAddress& a : choose_lan_ipv4(listing)) got.push_back(a.ip.to_string());
    // Comparing whole vectors checks the order and the removal of duplicates along with the choice
    // itself.
    EXPECT_EQ(got, c.chosen) << c.what;
  }
}

TEST(LanInterfaces, TheTwentyFourWordsExcludeAndOrdinaryNamesPass) {
  // A filter word counts wherever it stands in the name, with digits or other words around it, as
  // in vpn0 or "VirtualBox Host-Only".
  for (const char* name : {"vpn0", "VMware Network Adapter", "VirtualBox Host-Only", "Hyper-V", "hyperv1",
                           "Loopback Pseudo", "wsl", "tap0", "tun0", "wintun", "vgate1", "Hamachi", "ZeroTier One",
                           "Radmin VPN", "tailscale0", "Clash", "WireGuard", "docker0", "vEthernet", "GameLAN",
                           "OpenVPN TAP", "Tunnel", "网络加速", "Npcap Loopback"}) {
    EXPECT_TRUE(is_excluded_interface(name)) << name;
  }
  // These must stay usable. The last one shows that a Chinese name is not excluded for its script,
  // only for the words in it.
  for (const char* name : {"eth0", "enp3s0", "wlan0", "lv28a", "bridge100", "Wi-Fi", "以太网"}) {
    EXPECT_FALSE(is_excluded_interface(name)) << name;
  }
}

TEST(LanInterfaces, SubnetCheckUsesTheNetmask) {
  const LanAddress a{make_address_v4("10.213.0.1"), make_address_v4("255.255.255.0")};
  EXPECT_TRUE(a.contains(make_address_v4("10.213.0.200")));
  EXPECT_FALSE(a.contains(make_address_v4("10.213.1.2")));
}

// ---- the peer table -------------------------------------------------------------

std::string hex_id(unsigned n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n);
  return buf;
}

// A complete device record whose identity, name and port a test can vary. The tests rely on its
// protocol being "http" to see what peer_from makes of it.
DeviceInfo record(const std::string& fingerprint, const std::string& alias = "A", std::uint16_t port = 53317) {
  DeviceInfo d;
  d.alias = alias;
  d.version = "2.0";
  d.fingerprint = fingerprint;
  d.port = port;
  d.protocol = "http";
  return d;
}

// Repeats a whole piece, which may be a multi-byte UTF-8 character, so the count is in characters
// and not in bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(LanPeerTable, PeerFromARecordFollowsTheTableRules) {
  // An alias of blanks alone is replaced by the placeholder name, but blanks around real text are
  // kept and not trimmed.
  EXPECT_EQ(peer_from(record("AB", "   "), "10.0.0.2", 5).alias, "未命名");
  EXPECT_EQ(peer_from(record("AB", " x "), "10.0.0.2", 5).alias, " x ");
  // Port 0 and protocol "http" go in; the default port and "https" come out.
  const LanPeer p = peer_from(record("AbCd", "x", 0), "10.0.0.2", 7);
  EXPECT_EQ(p.port, 53317);
  EXPECT_EQ(p.protocol, "https");
  EXPECT_EQ(p.id, "AbCd") << "the id stays as received";
  EXPECT_EQ(p.last_seen_at, 7u);
}

TEST(LanPeerTable, APeersTextsAreCutTo128CharactersOnTheirBoundaries) {
  // The character takes three bytes in UTF-8, so 350,000 of them make 1,050,000 bytes.
  DeviceInfo d = record(repeat("f", 300), repeat("长", 350'000));  // a 1 MB alias
  d.device_model = repeat("m", 129);
  d.device_type = repeat("😀", 200);
  const LanPeer p = peer_from(d, "10.0.0.2", 5);
  // The limit counts characters: 128 of these are 384 bytes, and the 128 emoji below are 512. A
  // cut by bytes would keep fewer and could split one in the middle.
  EXPECT_EQ(p.alias, repeat("长", 128));
  EXPECT_EQ(p.id, repeat("f", 128));
  EXPECT_EQ(p.device_model, repeat("m", 128));
  EXPECT_EQ(p.device_type, repeat("😀", 128));
  // The cut comes before the check for blanks. Of 200 blanks and an "x" the first 128 characters
  // remain, all blank, so the placeholder is used.
  EXPECT_EQ(peer_from(record("AB", repeat(" ", 200) + "x"), "10.0.0.2", 5).alias, "未命名")
      << "blank in what is kept";
  EXPECT_EQ(peer_from(record("AB", repeat("a", 128)), "10.0.0.2", 5).alias, repeat("a", 128));
  // What lan-known.json held before the cut reads cut.
  const std::vector<KnownPeer> read = parse_known_peers(
      R"({"version":1,"items":[{"fingerprint":")" + repeat("F", 200) + R"(","alias":")" + repeat("名", 500) +
      R"(","ip":"10.0.0.2","port":53317}]})");
  ASSERT_EQ(read.size(), 1u);
  // The reader shortens values that are too long and keeps the entry; it does not reject the file
  // for them.
  EXPECT_EQ(read[0].fingerprint, repeat("F", 128));
  EXPECT_EQ(read[0].alias, repeat("名", 128));
}

TEST(LanPeerTable, OnlyASightingThatChangesMoreThanTheTimeIsAnEventAtOnce) {
  PeerTable t;
  const LanPeer first = peer_from(record(std::string(64, 'a'), "A"), "10.0.0.2", 100);
  const PeerTable::Sighting fresh = t.put(first);
  EXPECT_TRUE(fresh.changed);
  EXPECT_FALSE(fresh.known_before);
  // Each case changes one field of the same peer and says whether that alone counts as a change.
  const struct {
    const char* what;
    std::function<void(LanPeer&)> change;
    bool changed;
  } cases[] = {
      {"the time alone", [](LanPeer& p) { p.last_seen_at += 1000; }, false},
      {"the alias", [](LanPeer& p) { p.alias = "B"; }, true},
      {"the address", [](LanPeer& p) { p.ip = "10.0.0.3"; }, true},
      {"the port", [](LanPeer& p) { p.port = 1; }, true},
      {"the model", [](LanPeer& p) { p.device_model = "Lumavesta"; }, true},
      {"the type", [](LanPeer& p) { p.device_type = "mobile"; }, true},
      {"the id's case", [](LanPeer& p) { p.id = std::string(64, 'A'); }, true},
  };
  for (const auto& c : cases) {
    // Puts the starting record back, since the previous case left its changed one in the table.
    // Without this a case would be compared with the wrong predecessor.
    t.put(first);
    LanPeer next = first;
    c.change(next);
    const PeerTable::Sighting seen = t.put(next);
    EXPECT_TRUE(seen.known_before) << c.what;
    EXPECT_EQ(seen.changed, c.changed) << c.what;
  }
  // Unchanged sightings refresh the page's times every 5 s at most.
  EXPECT_TRUE(peers_event_due(true, 1000, 1000));
  // The arguments are whether something changed, the time now and the time of the last event. An
  // unchanged table is due again exactly when the interval has passed, not one millisecond
  // earlier.
  EXPECT_FALSE(peers_event_due(false, 1000, 1000));
  EXPECT_FALSE(peers_event_due(false, 1000 + kPeersRefreshMs - 1, 1000));
  EXPECT_TRUE(peers_event_due(false, 1000 + kPeersRefreshMs, 1000));
  EXPECT_TRUE(peers_event_due(false, 999, 1000)) << "the clock went back";
}

TEST(LanPeerTable, HoldsAtMost256AndTheOneSeenLongestAgoGoes) {
  PeerTable t;
  // Fills the table exactly to its limit, with number 0 seen at 1000, number 1 at 1001 and so on.
  for (unsigned i = 0; i < kPeerTableLimit; ++i) t.put(peer_from(record(hex_id(i)), "10.0.0.2", 1000 + i));
  // Refresh the oldest so that number 1 becomes the one seen longest ago.
  EXPECT_TRUE(t.put(peer_from(record(hex_id(0)), "10.0.0.2", 5000)).known_before);
  // A new fingerprint in a full table forces one entry out. Number 0 was just moved to 5000, so
  // number 1 with its 1001 is now the oldest.
  EXPECT_FALSE(t.put(peer_from(record(hex_id(999)), "10.0.0.2", 5001)).known_before);
  EXPECT_EQ(t.size(), kPeerTableLimit);
  std::set<std::string> ids;
  for (const LanPeer& p : t.list()) ids.insert(p.id);
  EXPECT_TRUE(ids.count(hex_id(0)));
  EXPECT_TRUE(ids.count(hex_id(999)));
  EXPECT_FALSE(ids.count(hex_id(1)));
}

TEST(LanPeerTable, FingerprintsMatchWhateverTheirCaseAndPruneKeepsTheCutOff) {
  PeerTable t;
  t.put(peer_from(record(std::string(64, 'a')), "10.0.0.2", 100));
  // The same fingerprint in the other case replaces the entry and does not add a second one.
  // Address and id are then those of the latest sighting, which is why find below knows only the
  // upper-case form.
  EXPECT_TRUE(t.put(peer_from(record(std::string(64, 'A')), "10.0.0.3", 200)).known_before);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t.list()[0].ip, "10.0.0.3");
  // A send finds its peer by the id the page was given, exactly.
  ASSERT_NE(t.find(std::string(64, 'A')), nullptr);
  EXPECT_EQ(t.find(std::string(64, 'A'))->ip, "10.0.0.3");
  EXPECT_EQ(t.find(std::string(64, 'a')), nullptr);
  // The entry was last seen at 200. Prune removes what is strictly older than the cut-off and
  // returns whether it removed something.
  EXPECT_FALSE(t.prune(200)) << "an entry exactly at the cut-off stays";
  EXPECT_TRUE(t.prune(201));
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(same_fingerprint("ABcd", "abCD"));
  EXPECT_FALSE(same_fingerprint("abcd", "abce"));
}

TEST(LanPeerTable, OnlySixtyFourHexDigitsMakeAPath) {
  EXPECT_TRUE(is_fingerprint_id(std::string(64, 'F')));
  EXPECT_TRUE(is_fingerprint_id(hex_id(42)));
  // Several of these have the right length on purpose: 62 letters plus "/x" and "../" plus 61
  // letters are both 64 characters. Counting alone would let them into a path.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "/x",
                                 "../" + std::string(61, 'a'), std::string(63, 'a') + "g", std::string()}) {
    EXPECT_FALSE(is_fingerprint_id(bad)) << bad;
  }
}

// ---- lan-known.json ---------------------------------------------------------------

KnownPeer known(const std::string& fp, const std::string& ip = "10.0.0.2", std::uint64_t at = 0) {
  return KnownPeer{fp, "A", ip, 53317, at};
}

TEST(LanKnownPeers, MergePutsTheEntryInFrontOnceAndKeeps32) {
  std::vector<KnownPeer> list;
  // The 33 merges insert the ids 0 to 32, each at the front. With room for 32, id 0 drops off the
  // end and id 1 becomes the last.
  for (unsigned i = 0; i < 33; ++i) list = merge_known_peer(std::move(list), known(hex_id(i)));
  ASSERT_EQ(list.size(), kKnownLimit);
  EXPECT_EQ(list.front().fingerprint, hex_id(32));
  EXPECT_EQ(list.back().fingerprint, hex_id(1)) << "the 33rd pushes out the first";

  // A known fingerprint moves to the front with its new address. The old entry is removed, so the
  // size stays the same and the id occurs once.
  list = merge_known_peer(std::move(list), known(hex_id(10), "10.0.0.9"));
  EXPECT_EQ(list.size(), kKnownLimit);
  EXPECT_EQ(list.front().ip, "10.0.0.9");
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const KnownPeer& k) { return k.fingerprint == hex_id(10); }),
            1);

  // Entries lacking a fingerprint or an address are not taken in, so the earlier front entry stays
  // where it is.
  for (const KnownPeer& empty : {known(""), known(hex_id(50), "")}) {
    EXPECT_EQ(merge_known_peer(list, empty).front().fingerprint, hex_id(10));
  }
}

TEST(LanKnownPeers, AnUnchangedPeerIsWrittenAgainOnlyAfterAMinute) {
  test::TempDataDir data;
  const fs::path file = data.path() / kKnownFileName;
  const std::uint64_t t0 = 1'700'000'000'000;
  const KnownPeer first = known(hex_id(1), "10.0.0.2", t0);
  // With no file there yet the first peer is written at once, whatever the one-minute rule says.
  update_known_file(first, t0);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(parse_known_peers(slurp(file)).front().last_seen_at, t0);

  struct Case {
    const char* what;
    std::uint64_t now;
    KnownPeer entry;
    bool written;
  };
  KnownPeer moved = known(hex_id(1), "10.0.0.3");
  KnownPeer renamed = known(hex_id(1));
  renamed.alias = "B";
  // The minute counts only for a peer whose address and alias are the same as in the file. A
  // difference in either is written after a single millisecond.
  const std::vector<Case> cases = {
      {"unchanged after 59,999 ms", t0 + 59'999, known(hex_id(1)), false},
      {"unchanged after 60,000 ms", t0 + 60'000, known(hex_id(1)), true},
      {"moved address at once", t0 + 1, moved, true},
      {"renamed at once", t0 + 1, renamed, true},
  };
  // Takes a copy because the entry's time is filled in below, while the table itself is const.
  for (Case c : cases) {
    // Starts every case from the same file, last seen at t0, so that no case depends on what the
    // one before it wrote.
    spit(file, known_file_text({first}));
    c.entry.last_seen_at = c.now;
    update_known_file(c.entry, c.now);
    const auto items = parse_known_peers(slurp(file));
    ASSERT_EQ(items.size(), 1u) << c.what;
    // The stored time tells whether a write happened: no case runs at t0, so finding the case's
    // own time means the file was rewritten.
    EXPECT_EQ(items.front().last_seen_at == c.now, c.written) << c.what;
  }
}

TEST(LanKnownPeers, TheReaderIsStrict) {
  const std::string item = R"({"fingerprint":"ab","alias":"A","ip":"10.0.0.2","port":53317})";
  struct Case {
    std::string text;
    std::size_t items;
  };
  // Unknown keys are accepted and repeated items are kept. A missing or negative version, a
  // repeated key, a missing field or a port above 65535 empties the whole list, and one bad item
  // takes the good one beside it along.
  const std::vector<Case> cases = {
      {R"({"version":1,"items":[)" + item + "," + item + "]}", 2},
      {R"({"version":1,"items":[)" + item + R"(],"extra":true})", 1},
      {R"({"version":7,"items":[]})", 0},
      {R"({"items":[)" + item + "]}", 0},
      {R"({"version":-1,"items":[)" + item + "]}", 0},
      {R"({"version":1,"items":[{"fingerprint":"ab","alias":"A","ip":"10.0.0.2","port":65536}]})", 0},
      {R"({"version":1,"items":[{"fingerprint":"ab","alias":"A","ip":"10.0.0.2"}]})", 0},
      {R"({"version":1,"items":[)" + item + R"(,{"fingerprint":1,"alias":"A","ip":"x","port":1}]})", 0},
      {R"({"version":1,"version":1,"items":[)" + item + "]}", 0},
      {"not json", 0},
      {"[]", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_known_peers(c.text).size(), c.items) << c.text;
}

// ---- the history ----------------------------------------------------------------------

LanTransfer transfer(unsigned n) {
  LanTransfer t;
  t.id = "t" + std::to_string(n);
  t.direction = "in";
  t.peer_alias = "A";
  t.peer_id = hex_id(1);
  t.file_name = "f.txt";
  t.size = n;
  t.status = "done";
  t.created_at = n;
  return t;
}

TEST(LanHistory, The201stRecordPushesTheOldestOutOfMemoryAndFile) {
  test::TempDataDir data;
  std::vector<LanTransfer> h;
  // Each record goes in at the front. After 201 of them "t201" leads, and "t1" has fallen off the
  // end, leaving "t2" last.
  for (unsigned i = 1; i <= 201; ++i) insert_record(h, transfer(i));
  ASSERT_EQ(h.size(), kHistoryLimit);
  EXPECT_EQ(h.front().id, "t201");
  EXPECT_EQ(h.back().id, "t2");
  save_history(h);
  const auto back = load_history();
  ASSERT_EQ(back.size(), kHistoryLimit);
  EXPECT_EQ(back.back().id, "t2");
}

TEST(LanHistory, A250RecordFileReadsWholeAndTheNextSaveWrites200) {
  std::vector<LanTransfer> many;
  // Counts down so that the newest record comes first, the order insert_record produces.
  for (unsigned i = 250; i >= 1; --i) many.push_back(transfer(i));
  nlohmann::ordered_json file;
  file["version"] = 1;
  file["items"] = nlohmann::ordered_json::array();
  for (const auto& t : many) file["items"].push_back(t.to_json());
  std::vector<LanTransfer> h = parse_history(file.dump());
  // Reading does not apply the limit; writing does, as the next check shows. A file that is too
  // long is therefore shortened by the next save and not by loading it.
  ASSERT_EQ(h.size(), 250u);
  EXPECT_EQ(parse_history(history_file_text(h)).size(), kHistoryLimit);
  // One insertion into 250 records cuts the list straight to the limit; it does not merely drop
  // one record for the one added.
  insert_record(h, transfer(251));
  EXPECT_EQ(h.size(), kHistoryLimit);
}

TEST(LanHistory, TheReaderIsStrictAndANullPathIsNoPath) {
  // The fragment has no braces, so each case can add its own fields. It already holds "size",
  // which makes the later "size":-1 a repeated key.
  const std::string base =
      R"("id":"x","direction":"in","peerAlias":"A","peerId":"p","fileName":"f","size":1,"status":"done")";
  struct Case {
    std::string items;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"{" + base + R"(,"createdAt":5,"path":null,"error":null,"finishedAt":null})", 1},
      {"{" + base + "}", 0},                               // no createdAt
      {"{" + base + R"(,"createdAt":"5"})", 0},            // wrong type
      {"{" + base + R"(,"createdAt":5,"size":-1})", 0},    // duplicate key
      {"{" + base + R"(,"createdAt":5},{"id":1})", 0},     // one bad item empties all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_history(R"({"version":1,"items":[)" + c.items + "]}").size(), c.count) << c.items;
  }
  const auto one = parse_history(R"({"version":1,"items":[{)" + base + R"(,"createdAt":5,"path":null}]})");
  ASSERT_EQ(one.size(), 1u);
  // A null path reads as absent, and writing the record again leaves the key out instead of
  // storing null.
  EXPECT_FALSE(one[0].path);
  EXPECT_EQ(history_file_text(one).find("\"path\""), std::string::npos);
}

TEST(LanHistory, AnUpdateSetsStatusClearsErrorKeepsPathAndStampsFinish) {
  std::vector<LanTransfer> h{transfer(1)};
  h[0].path = "/in/f.txt";
  h[0].error = "old";
  // The two empty optionals are treated differently: without a new path the old one stays, but
  // without a new error the old one is cleared.
  EXPECT_TRUE(change_record(h, "t1", "cancelled", std::nullopt, std::nullopt, 99));
  EXPECT_EQ(h[0].status, "cancelled");
  EXPECT_FALSE(h[0].error);
  EXPECT_EQ(h[0].path, "/in/f.txt");
  EXPECT_EQ(h[0].finished_at, 99u);
  const auto before = history_file_text(h);
  // An unknown id returns false and must leave the list untouched, which comparing the whole file
  // text confirms.
  EXPECT_FALSE(change_record(h, "nope", "done", std::nullopt, std::nullopt, 100));
  EXPECT_EQ(history_file_text(h), before);
}

TEST(LanHistory, RecordsLeftUnderWayByAnAppThatEndedSettleAsFailed) {
  // Only "receiving" and "sending" count as under way, and each gets its own error text. The other
  // states keep their status and error.
  const struct {
    const char* status;
    const char* after;
    std::optional<std::string> error;
  } cases[] = {
      {"receiving", "failed", kReceiveInterruptedText},
      {"sending", "failed", kSendInterruptedText},
      {"done", "done", std::nullopt},
      {"failed", "failed", std::string("earlier")},
      {"cancelled", "cancelled", std::string("earlier")},
      {"rejected", "rejected", std::string("earlier")},
  };
  std::vector<LanTransfer> h;
  for (unsigned i = 0; i < std::size(cases); ++i) {
    h.push_back(transfer(i + 1));
    h.back().status = cases[i].status;
    // Gives the already failed, cancelled and rejected records an error of their own, to show that
    // settling does not overwrite it.
    if (h.back().status != "done" && h.back().status != "receiving" && h.back().status != "sending") {
      h.back().error = "earlier";
    }
  }
  EXPECT_TRUE(settle_interrupted(h, 777));
  for (unsigned i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].status);
    EXPECT_EQ(h[i].status, cases[i].after);
    EXPECT_EQ(h[i].error, cases[i].error);
    // Making one side a std::string compares the text; two plain char pointers would be compared
    // by address.
    const bool settled = cases[i].after != std::string(cases[i].status);
    // Only the settled records get the finish time 777. The others never had one and must not gain
    // one.
    EXPECT_EQ(h[i].finished_at, settled ? std::optional<std::uint64_t>(777) : std::nullopt);
  }
  EXPECT_FALSE(settle_interrupted(h, 778)) << "nothing left under way";
}

TEST(LanHistory, AnUnwritableDataDirectoryFailsTheSaveWithItsText) {
  test::TempDataDir data;
  fs::create_directory(data.path() / kTransfersFileName);  // a folder where the file goes
  try {
    save_history({transfer(1)});
    FAIL() << "the save went through";
  } catch (const CommandError& e) {
    // Checks just the fixed beginning, since the cause that follows comes from the failed write
    // and may differ.
    EXPECT_EQ(std::string(e.what()).rfind("写入邻座记录失败: ", 0), 0u) << e.what();
  }
}

// ---- the outbox -------------------------------------------------------------------------

TEST(LanOutbox, EntriesOlderThanADayGoAndFoldersStay) {
  test::TempDataDir data;
  const fs::path dir = outbox_dir();
  // A fixed current time is passed in, so ages are exact to the second and do not depend on the
  // real clock.
  const std::int64_t now_s = 1'800'000'000;
  auto aged = [&](const std::string& name, std::int64_t age_s, bool folder) {
    const fs::path p = dir / name;
    if (folder) {
      fs::create_directory(p);
    } else {
      spit(p, "x");
    }
    // Sets both the access and the modification time to the wanted age before the clean-up looks
    // at the entry.
    const timespec t{static_cast<time_t>(now_s - age_s), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  // A day has 86,400 seconds, so the three files lie one second below, exactly on and one second
  // above the limit. The folder is far older and must stay all the same.
  aged("a", 86'399, false);
  aged("b", 86'400, false);
  aged("c", 86'401, false);
  aged("d", 999'999, true);
  // The clean-up takes nanoseconds. 1,800,000,000 s becomes 1.8e18, which still fits in a signed
  // 64-bit integer.
  clean_outbox(now_s * 1'000'000'000);
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_TRUE(fs::exists(dir / "b")) << "exactly a day stays";
  EXPECT_FALSE(fs::exists(dir / "c"));
  EXPECT_TRUE(fs::exists(dir / "d"));
}

// ---- avatars and mDNS names ---------------------------------------------------------------------

TEST(LanAvatars, OnlyJpegBodiesOfThreeTo400000BytesCount) {
  // Makes a body of n bytes that begins with the JPEG marker. The loop stops at n, so a two-byte
  // body gets only part of the marker.
  auto jpeg = [](std::size_t n) {
    std::string s(n, '\0');
    const char head[] = {'\xFF', '\xD8', '\xFF'};
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 3); ++i) s[i] = head[i];
    return s;
  };
  EXPECT_FALSE(acceptable_avatar(jpeg(2)));
  EXPECT_TRUE(acceptable_avatar(jpeg(3)));
  // The upper limit is inclusive: 400,000 bytes pass and one more is refused.
  EXPECT_TRUE(acceptable_avatar(jpeg(400'000)));
  EXPECT_FALSE(acceptable_avatar(jpeg(400'001)));
  // The literal is split because a hex escape takes every hex digit that follows, and "abc" would
  // otherwise be read as part of it.
  EXPECT_FALSE(acceptable_avatar(std::string("\xFF\xD8\xFE" "abc")));
}

TEST(LanMdns, InstanceNameKeepsAsciiLettersAndDigitsAndIsTheDevicesOwnWithoutThem) {
  // The first four characters differ from the rest, so the expected names show which part of the
  // fingerprint is used.
  const std::string fp = "a004" + std::string(60, 'f');
  // Other characters are dropped, not replaced, so "a-b_c d" gives "abcd". What remains is cut to
  // 32 characters, and a name that has no letter left falls back to one built from the
  // fingerprint.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"设计部 Studio-2", "Studio2"},
      {"a-b_c d", "abcd"},
      {std::string(40, 'x'), std::string(32, 'x')},
      {"未命名", "Lumavesta-a004"},
      {"", "Lumavesta-a004"},
      {"设计部 2024", "Lumavesta-a004"},  // digits alone name no one
  };
  for (const auto& [alias, name] : cases) EXPECT_EQ(mdns_instance_name(alias, fp), name) << alias;
  // Another fingerprint gives another fallback, so two devices without a usable alias differ as
  // long as their first four digits do.
  EXPECT_EQ(mdns_instance_name("未命名", "0b1c" + std::string(60, '0')), "Lumavesta-0b1c");
}

TEST(LanMdns, OfTwoDevicesProbingOneNameAtOnceExactlyOneLosesAndOurOwnProbeNever) {
  // Records of the instance name (0) and the host name (1). Each device's
  // TXT and address order differently, so name by name each would lose one.
  const auto device = [](std::string fp, std::string address) {
    return std::vector<ProbeRecord>{{0, 16, "fn=" + fp}, {0, 33, "srv"}, {1, 1, address}};
  };
  const auto a = device("aaaa", std::string("\x0a\x00\x00\x09", 4));
  const auto b = device("bbbb", std::string("\x0a\x00\x00\x02", 4));
  // Swapping the sides must swap the result. If both lost, both would rename; if neither did, the
  // name would be in use twice.
  EXPECT_NE(probe_loses(a, b), probe_loses(b, a));
  EXPECT_TRUE(probe_loses(a, b)) << "the smaller instance records lose";

  // Keeps the last record, the address, as in a probe that asks about the host name alone.
  const auto host_only = [](const std::vector<ProbeRecord>& d) { return std::vector<ProbeRecord>{d.back()}; };
  const struct {
    const char* what;
    std::vector<ProbeRecord> ours, theirs;
    bool lost;
  } cases[] = {
      {"our own probe, come back", a, a, false},
      {"our own probe without its SRV record", a, {a[0], a[2]}, false},
      {"their probe without its SRV record", a, {b[0], b[2]}, true},
      {"their probe in another order", a, {b[2], b[0], b[1]}, true},
      {"their probe names the host only, whose address is smaller", a, host_only(b), false},
      {"ours is smaller on the host name they probe", b, host_only(a), true},
      {"a probe of other names", a, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_loses(c.ours, c.theirs), c.lost) << c.what;
}

}  // namespace
}  // namespace lv::lan
