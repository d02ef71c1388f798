#pragma once
// Which of the machine's addresses count as LAN addresses for discovery:
// private IPv4 on interfaces that are not VPNs, tunnels, virtual machines'
// or containers' bridges, in a fixed order of preference.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace lv::lan {

using boost::asio::ip::address_v4;

// One address of one interface, as the system lists them.
struct InterfaceAddress {
  std::string name;
  boost::asio::ip::address address;
  std::optional<address_v4> netmask;  // IPv4 only
};

// An address chosen for discovery, with its interface's netmask (a host
// mask when the system gave none).
struct LanAddress {
  address_v4 ip;
  address_v4 netmask;

  bool contains(const address_v4& other) const {
    return (ip.to_uint() & netmask.to_uint()) == (other.to_uint() & netmask.to_uint());
  }
};

// True when the name, its ASCII letters lower-cased, holds one of the words
// of VPNs, tunnels and virtual adapters.
bool is_excluded_interface(std::string_view name);

// 10/8, 172.16/12 and 192.168/16.
bool is_private_v4(const address_v4& a);

// The chosen addresses from a listing, in listing order filtered, each once,
// then ordered 192.168/16 first, 10/8, 172.16/12, and by octets within.
std::vector<LanAddress> choose_lan_ipv4(const std::vector<InterfaceAddress>& listing);

// Every address of every interface (getifaddrs). Throws CommandError with
// the system's text when the interfaces cannot be listed.
std::vector<InterfaceAddress> system_interface_addresses();

// choose_lan_ipv4 of the system's listing; throws as above.
std::vector<LanAddress> list_lan_ipv4();

}  // namespace lv::lan
