#pragma once
// The mDNS registration of the device: "_localsend._tcp.local." with its
// PTR, SRV, TXT (fn=<fingerprint>) and A records, answered on UDP 5353
// beside whatever else listens there (avahi-daemon, say). The responder is
// Debian's libmdnsd, driven on a strand of the shared runtime; it keeps
// nothing that others announce, so what the network sends costs no memory.
// The names are probed first: when another device holds them (the same
// alias), they are taken with a number, "Studio (2)" and "Studio (2).local.";
// the alias itself stays the user's.
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "core/runtime.hpp"

namespace lv::lan {

inline constexpr const char* kMdnsServiceType = "_localsend._tcp.local.";
// RFC 6762's lifetimes: records that name the host, and the others.
inline constexpr unsigned long kMdnsHostTtl = 120;
inline constexpr unsigned long kMdnsOtherTtl = 4500;

// The alias's ASCII letters and digits, at most 32; when that holds no
// letter, "Lumavesta-" and the first 4 digits of the fingerprint.
std::string mdns_instance_name(std::string_view alias, std::string_view fingerprint);

// A record of one of the device's two names as a probe carries it in its
// authority section: the name (0 the instance, 1 the host), the type and the
// data in wire form.
struct ProbeRecord {
  int name = 0;
  unsigned short type = 0;
  std::string data;
  auto operator<=>(const ProbeRecord&) const = default;
};

// Whether our probe loses to another device's probe for the same names
// (RFC 6762, 8.2): each set sorted, ours cut to the names and types theirs
// holds, and the smaller set loses. Both names go or stay together (a rename numbers
// both), so they are compared as one set: compared name by name, each of two
// devices could lose one of them, and both would move on.
bool probe_loses(std::vector<ProbeRecord> ours, std::vector<ProbeRecord> theirs);

struct MdnsService {
  std::string instance;  // from mdns_instance_name
  boost::asio::ip::address_v4 address;
  std::uint16_t port = 0;
  std::string fingerprint;
};

class MdnsResponder {
 public:
  // Opens 5353 on `service.address` and starts answering. Throws
  // std::runtime_error when the socket or the records cannot be made.
  static std::shared_ptr<MdnsResponder> create(Runtime& rt, const MdnsService& service);
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Ends the registration: the goodbye (every record with TTL 0) leaves
  // before this returns, then the socket closes. Later calls do nothing.
  void discard();

  struct Impl;

 private:
  explicit MdnsResponder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace lv::lan
