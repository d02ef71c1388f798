#include "lan/mdns.hpp"

// libmdnsd's headers are C and name a struct member `class`.
extern "C" {
#define class class_
#include <libmdnsd/mdnsd.h>
#undef class
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fd.hpp"

namespace lv::lan {

namespace {

using boost::asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::uint16_t kMdnsPort = 5353;
const auto kMdnsGroup = boost::asio::ip::make_address_v4("224.0.0.251");

void ignore_conflict(char*, int, void*) {}

void quiet_library_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    char level[] = "err";
    mdnsd_log_level(level);
  });
}

in_addr to_in_addr(const boost::asio::ip::address_v4& a) {
  in_addr out{};
  out.s_addr = htonl(a.to_uint());
  return out;
}

}  // namespace

std::string mdns_instance_name(std::string_view alias, std::string_view fingerprint) {
  std::string out;
  bool letter = false;
  for (char c : alias) {
    if (out.size() == 32) break;
    const bool is_letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (is_letter || (c >= '0' && c <= '9')) out.push_back(c);
    letter = letter || is_letter;
  }
  if (letter) return out;
  // Every such device would be "Lumavesta", and each would overwrite the
  // others in a browser: the fingerprint tells them apart.
  return fingerprint.empty() ? "Lumavesta" : "Lumavesta-" + std::string(fingerprint.substr(0, 4));
}

bool probe_loses(std::vector<ProbeRecord> ours, std::vector<ProbeRecord> theirs) {
  if (theirs.empty()) return false;
  // A probe may carry only some of the records (the library's own leave the
  // SRV out): only the kinds it carries are compared.
  std::set<std::pair<int, unsigned short>> kinds;
  for (const ProbeRecord& r : theirs) kinds.emplace(r.name, r.type);
  std::erase_if(ours, [&kinds](const ProbeRecord& r) { return !kinds.contains({r.name, r.type}); });
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  return ours < theirs;
}

struct MdnsResponder::Impl : std::enable_shared_from_this<MdnsResponder::Impl> {
  using Clock = std::chrono::steady_clock;

  explicit Impl(Runtime& rt) : strand(boost::asio::make_strand(rt.io())), socket(strand), wake(strand) {}
  ~Impl() {
    if (daemon != nullptr) mdnsd_free(daemon);
  }

  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  udp::socket socket;
  boost::asio::steady_timer wake;
  // Guards the daemon and the buffers: the strand's loop and discard(),
  // which may come from any thread.
  std::mutex mu;
  mdns_daemon_t* daemon = nullptr;
  std::string instance_fqdn, host_fqdn, txt;
  std::vector<unsigned char> packet = std::vector<unsigned char>(MAX_PACKET_LEN);
  std::unique_ptr<struct message> parsed = std::make_unique<struct message>();
  std::unique_ptr<struct message> reply = std::make_unique<struct message>();
  in_addr address{};
  std::uint16_t port = 0;
  // The name is the alias's, numbered "{} ({})" from 2 on after a conflict
  // (RFC 6762, 9): another device of the same alias keeps its own.
  std::string base;
  unsigned number = 1;
  bool discarded = false;
  Clock::time_point registered_at{};
  bool announced = false;
  Clock::time_point register_at{};  // with no daemon: when the next attempt starts
  std::deque<Clock::time_point> conflicts;  // of the last 10 s

  std::string instance_name() const { return number == 1 ? base : base + " (" + std::to_string(number) + ")"; }

  // A daemon with the records of the current name; its unique records
  // probe first (three queries 250 ms apart), then are announced.
  void register_locked() {
    daemon = mdnsd_new(QCLASS_IN, 1000);
    if (daemon == nullptr) throw std::runtime_error("mdnsd_new failed");
    mdns_daemon_t* d = daemon;
    mdnsd_set_address(d, address);
    const std::string instance = instance_name();
    instance_fqdn = instance + "." + kMdnsServiceType;
    host_fqdn = instance + ".local.";
    mdns_record_t* ptr = mdnsd_shared(d, kMdnsServiceType, QTYPE_PTR, kMdnsOtherTtl);
    mdns_record_t* srv = mdnsd_unique(d, instance_fqdn.c_str(), QTYPE_SRV, kMdnsHostTtl, ignore_conflict, nullptr);
    mdns_record_t* txt_record = mdnsd_unique(d, instance_fqdn.c_str(), QTYPE_TXT, kMdnsOtherTtl, ignore_conflict, nullptr);
    mdns_record_t* a = mdnsd_unique(d, host_fqdn.c_str(), QTYPE_A, kMdnsHostTtl, ignore_conflict, nullptr);
    if (ptr == nullptr || srv == nullptr || txt_record == nullptr || a == nullptr) {
      throw std::runtime_error("mDNS record refused");
    }
    mdnsd_set_host(d, ptr, instance_fqdn.data());
    mdnsd_set_srv(d, srv, 0, 0, port, host_fqdn.data());
    mdnsd_set_raw(d, txt_record, txt.data(), static_cast<unsigned short>(txt.size()));
    mdnsd_set_ip(d, a, address);
    registered_at = Clock::now();
    announced = false;
  }

  // Still probing: its records not yet announced. The announcement is known
  // by its own copy coming back (multicast loops back to this socket); the
  // probes take 750 ms, so a copy that never comes ends it after 2 s.
  bool probing_locked() const { return !announced && Clock::now() - registered_at < std::chrono::seconds(2); }

  // Another device holds the name: it is dropped without a goodbye (that
  // would take the other's records too) and probed again, numbered on
  // while the name was still only probed, the same name after it was
  // announced (whoever then loses the probe takes the next number). After
  // 15 conflicts in 10 s each new attempt waits 5 s.
  void on_conflict_locked(bool next_number) {
    mdnsd_free(daemon);
    daemon = nullptr;
    if (next_number) ++number;
    const Clock::time_point now = Clock::now();
    while (!conflicts.empty() && now - conflicts.front() > std::chrono::seconds(10)) conflicts.pop_front();
    conflicts.push_back(now);
    register_at = conflicts.size() >= 15 ? now + std::chrono::seconds(5) : now;
  }

  // Our record of `name` and `type` in wire form (names uncompressed), or
  // nothing when it is none of ours.
  std::optional<std::string> own_rdata(std::string_view name, unsigned short type) const {
    if (same_name(name, instance_fqdn) && type == QTYPE_SRV) return srv_rdata(0, 0, port, host_fqdn);
    if (same_name(name, instance_fqdn) && type == QTYPE_TXT) return txt;
    if (same_name(name, host_fqdn) && type == QTYPE_A) {
      return std::string(reinterpret_cast<const char*>(&address), sizeof address);
    }
    return std::nullopt;
  }

  static std::string srv_rdata(unsigned priority, unsigned weight, unsigned port_number, std::string_view target) {
    std::string out;
    for (unsigned v : {priority, weight, port_number}) {
      out.push_back(static_cast<char>((v >> 8) & 0xff));
      out.push_back(static_cast<char>(v & 0xff));
    }
    if (target.ends_with('.')) target.remove_suffix(1);
    while (!target.empty()) {
      const std::size_t dot = std::min(target.find('.'), target.size());
      out.push_back(static_cast<char>(dot));
      for (char c : target.substr(0, dot)) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      target.remove_prefix(std::min(dot + 1, target.size()));
    }
    out.push_back('\0');
    return out;
  }

  static std::string rdata_of(const struct resource& r) {
    if (r.type == QTYPE_SRV) return srv_rdata(r.known.srv.priority, r.known.srv.weight, r.known.srv.port, r.known.srv.name);
    return std::string(reinterpret_cast<const char*>(r.rdata), r.rdlength);
  }

  enum class Match { none, same, other };
  // Whether `r` is a record of one of our names, with our data or another's.
  Match match(const struct resource& r) const {
    if ((r.class_ & 0x7fff) != QCLASS_IN || r.ttl == 0 || r.rdata == nullptr) return Match::none;
    if (r.type == QTYPE_SRV && r.known.srv.name == nullptr) return Match::none;
    const std::optional<std::string> own = own_rdata(r.name, r.type);
    if (!own) return Match::none;
    return *own == rdata_of(r) ? Match::same : Match::other;
  }

  // An answer that holds one of our names with other data; one with our
  // own (our announcement, come back) ends the probing.
  bool answer_conflicts_locked() {
    const struct message& m = *parsed;
    bool other = false;
    for (int i = 0; i < m.ancount + m.arcount; ++i) {
      const Match got = match(i < m.ancount ? m.an[i] : m.ar[i - m.ancount]);
      other = other || got == Match::other;
      announced = announced || got == Match::same;
    }
    return other;
  }

  // Another device probing for one of our names while we probe it too
  // (RFC 6762, 8.2). Our own probes come back equal.
  bool probe_lost() const {
    const struct message& m = *parsed;
    const std::string* names[] = {&instance_fqdn, &host_fqdn};
    std::vector<ProbeRecord> theirs, ours;
    for (int i = 0; i < m.nscount; ++i) {
      const struct resource& r = m.ns[i];
      if ((r.class_ & 0x7fff) != QCLASS_IN || r.rdata == nullptr) continue;
      if (r.type == QTYPE_SRV && r.known.srv.name == nullptr) continue;
      for (int n = 0; n < 2; ++n) {
        if (same_name(r.name, *names[n])) theirs.push_back({n, r.type, rdata_of(r)});
      }
    }
    for (int n = 0; n < 2; ++n) {
      for (unsigned short type : {QTYPE_A, QTYPE_TXT, QTYPE_SRV}) {
        if (std::optional<std::string> own = own_rdata(*names[n], type)) ours.push_back({n, type, std::move(*own)});
      }
    }
    return probe_loses(std::move(ours), std::move(theirs));
  }

  // Sends what the daemon has due; the time until it wants to run again.
  std::chrono::milliseconds flush_locked() {
    struct timeval tv {};
    mdnsd_step(daemon, socket.native_handle(), false, true, &tv);
    auto ms = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    return std::clamp(ms, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  }

  // Questions only reach the daemon: answers of other hosts would go into
  // its cache, which nothing bounds.
  void read_locked() {
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(socket.native_handle(), packet.data(), packet.size() - 1, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) return;
      std::memset(parsed.get(), 0, sizeof(struct message));
      if (message_parse(parsed.get(), packet.data()) == 0) {
        if (parsed->header.qr) {
          // Answers are looked at for our names only, never kept.
          const bool probing = probing_locked();
          if (answer_conflicts_locked()) on_conflict_locked(probing);
        } else if (probing_locked() && probe_lost()) {
          on_conflict_locked(true);
        } else {
          parsed->ancount = parsed->nscount = parsed->arcount = 0;
          if (from.sin_port == htons(kMdnsPort)) {
            mdnsd_in(daemon, parsed.get(), from.sin_addr, from.sin_port);
          } else {
            answer_one_shot_locked(from);
          }
        }
      }
      std::memset(packet.data(), 0, static_cast<std::size_t>(n));
      if (daemon == nullptr) {
        drain_locked();
        return;
      }
    }
  }

  // What waits on the socket belongs to the name just dropped.
  void drain_locked() {
    while (::recv(socket.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT) > 0) {
    }
  }

  // A one-shot query, from a port other than 5353 (RFC 6762, 6.7): the
  // answer goes by unicast to that port as a plain DNS server would give it,
  // with the query's id and questions, no cache-flush bit and lifetimes of
  // at most 10 s. The library would answer with the multicast lifetimes.
  void answer_one_shot_locked(const sockaddr_in& to) {
    constexpr unsigned long kTtl = 10;
    const struct message& q = *parsed;
    if (q.header.opcode != 0 || q.qdcount == 0) return;
    enum Kind { kPtr, kSrv, kTxt, kA };
    std::vector<Kind> answers, extras;
    const auto add = [](std::vector<Kind>& to_list, Kind k) {
      if (std::find(to_list.begin(), to_list.end(), k) == to_list.end()) to_list.push_back(k);
    };
    for (int i = 0; i < q.qdcount; ++i) {
      const struct question& qd = q.qd[i];
      if ((qd.class_ & 0x7fff) != QCLASS_IN) continue;
      const bool any = qd.type == QTYPE_ANY;
      if (same_name(qd.name, kMdnsServiceType) && (any || qd.type == QTYPE_PTR)) {
        add(answers, kPtr);
        for (Kind k : {kSrv, kTxt, kA}) add(extras, k);
      } else if (same_name(qd.name, instance_fqdn)) {
        if (any || qd.type == QTYPE_SRV) add(answers, kSrv);
        if (any || qd.type == QTYPE_TXT) add(answers, kTxt);
        add(extras, kA);
      } else if (same_name(qd.name, host_fqdn) && (any || qd.type == QTYPE_A)) {
        add(answers, kA);
      }
    }
    if (answers.empty()) return;
    std::erase_if(extras, [&](Kind k) { return std::find(answers.begin(), answers.end(), k) != answers.end(); });

    struct message* m = reply.get();
    std::memset(m, 0, sizeof(struct message));
    m->id = q.id;
    m->header.qr = 1;
    m->header.aa = 1;
    for (int i = 0; i < q.qdcount; ++i) message_qd(m, q.qd[i].name, q.qd[i].type, q.qd[i].class_);
    const auto put = [&](Kind k, bool extra) {
      const auto section = extra ? message_ar : message_an;
      switch (k) {
        case kPtr:
          section(m, const_cast<char*>(kMdnsServiceType), QTYPE_PTR, QCLASS_IN, kTtl);
          message_rdata_name(m, instance_fqdn.data());
          break;
        case kSrv:
          section(m, instance_fqdn.data(), QTYPE_SRV, QCLASS_IN, kTtl);
          message_rdata_srv(m, 0, 0, port, host_fqdn.data());
          break;
        case kTxt:
          section(m, instance_fqdn.data(), QTYPE_TXT, QCLASS_IN, kTtl);
          message_rdata_raw(m, reinterpret_cast<unsigned char*>(txt.data()), static_cast<unsigned short>(txt.size()));
          break;
        case kA:
          section(m, host_fqdn.data(), QTYPE_A, QCLASS_IN, kTtl);
          message_rdata_ipv4(m, address);
          break;
      }
    };
    for (Kind k : answers) put(k, false);
    for (Kind k : extras) put(k, true);
    unsigned char* bytes = message_packet(m);
    const int len = message_packet_len(m);
    ::sendto(socket.native_handle(), bytes, static_cast<std::size_t>(len), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // DNS names compare without regard to ASCII case or a final dot.
  static bool same_name(std::string_view a, std::string_view b) {
    if (a.ends_with('.')) a.remove_suffix(1);
    if (b.ends_with('.')) b.remove_suffix(1);
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }

  static asio::awaitable<void> run(std::shared_ptr<Impl> self) {
    std::chrono::milliseconds next{0};
    for (;;) {
      {
        std::lock_guard lock(self->mu);
        if (self->discarded) co_return;
        if (self->daemon == nullptr && Clock::now() >= self->register_at) {
          try {
            self->register_locked();
          } catch (const std::exception&) {
            co_return;  // no memory for it: the registration ends here
          }
        }
        if (self->daemon != nullptr) {
          next = self->flush_locked();
        } else {
          next = std::chrono::ceil<std::chrono::milliseconds>(self->register_at - Clock::now());
        }
      }
      self->wake.expires_after(next);
      auto outcome = co_await (self->socket.async_wait(udp::socket::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                               self->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
      std::lock_guard lock(self->mu);
      if (self->discarded || !self->socket.is_open()) co_return;
      if (outcome.index() == 0) {
        auto [ec] = std::get<0>(outcome);
        if (ec == boost::asio::error::operation_aborted) co_return;
        if (self->daemon != nullptr) {
          self->read_locked();
        } else {
          self->drain_locked();
        }
      }
    }
  }
};

std::shared_ptr<MdnsResponder> MdnsResponder::create(Runtime& rt, const MdnsService& service) {
  quiet_library_log();
  auto impl = std::make_shared<Impl>(rt);
  boost::system::error_code ec;
  udp::socket& s = impl->socket;
  s.open(udp::v4(), ec);
  close_on_exec(s.native_handle());
  if (!ec) s.set_option(udp::socket::reuse_address(true), ec);
  if (ec) throw std::runtime_error(ec.message());
  const int one = 1;
  // Beside avahi-daemon and other responders on the same port.
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  s.bind(udp::endpoint(boost::asio::ip::address_v4::any(), kMdnsPort), ec);
  if (!ec) s.set_option(boost::asio::ip::multicast::join_group(kMdnsGroup, service.address), ec);
  if (!ec) s.set_option(boost::asio::ip::multicast::outbound_interface(service.address), ec);
  if (!ec) s.set_option(boost::asio::ip::multicast::hops(255), ec);
  if (!ec) s.set_option(boost::asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) s.native_non_blocking(true, ec);
  if (ec) throw std::runtime_error(ec.message());

  impl->address = to_in_addr(service.address);
  impl->port = service.port;
  impl->base = service.instance;
  const std::string entry = "fn=" + service.fingerprint;
  impl->txt = std::string(1, static_cast<char>(entry.size())) + entry;
  impl->register_locked();

  boost::asio::co_spawn(impl->strand, Impl::run(impl), boost::asio::detached);
  return std::shared_ptr<MdnsResponder>(new MdnsResponder(impl));
}

MdnsResponder::~MdnsResponder() { discard(); }

void MdnsResponder::discard() {
  std::shared_ptr<Impl> impl = impl_;
  {
    std::lock_guard lock(impl->mu);
    if (impl->discarded) return;
    impl->discarded = true;
    if (impl->daemon != nullptr) {
      mdnsd_shutdown(impl->daemon);
      impl->flush_locked();
      mdnsd_free(impl->daemon);
      impl->daemon = nullptr;
    }
  }
  boost::asio::post(impl->strand, [impl] {
    boost::system::error_code ignored;
    impl->wake.cancel();
    impl->socket.close(ignored);
  });
}

}  // namespace lv::lan
