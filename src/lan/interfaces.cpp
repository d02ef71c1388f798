/*
 * Lists the machine's interface addresses and picks from them those to use on the LAN.
 * list_lan_ipv4 feeds the system's listing into choose_lan_ipv4, which depends on its argument
 * alone and so can be run on a made-up listing. Addresses are filtered by interface name and
 * private range, then sorted.
 */
#include "lan/interfaces.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <tuple>

#include "base/text.hpp"
#include "core/errors.hpp"

namespace lv::lan {

namespace {

// Matched anywhere in the lower-cased name, so "tun" also covers "tun0". Entries must be in lower
// case themselves or they would never match.
constexpr std::array<std::string_view, 24> kExcludedWords = {
    "vpn",     "vmware",  "virtualbox", "hyper-v",   "hyperv",    "loopback", "wsl",       "tap",
    "tun",     "wintun",  "vgate",      "hamachi",   "zerotier",  "radmin",   "tailscale", "clash",
    "wireguard", "docker", "vethernet", "gamelan",   "openvpn",   "tunnel",   "加速",      "npcap",
};

// The first octet is enough because only addresses that passed is_private_v4 get here; what is
// left for 2 is 172.16/12.
int address_class(const address_v4& a) {
  const auto b = a.to_bytes();
  if (b[0] == 192) return 0;
  if (b[0] == 10) return 1;
  return 2;
}

}  // namespace

bool is_excluded_interface(std::string_view name) {
  const std::string lowered = to_lower_ascii(name);
  return std::any_of(kExcludedWords.begin(), kExcludedWords.end(),
                     [&](std::string_view w) { return lowered.find(w) != std::string::npos; });
}

bool is_private_v4(const address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

std::vector<LanAddress> choose_lan_ipv4(const std::vector<InterfaceAddress>& listing) {
  std::vector<LanAddress> out;
  for (const InterfaceAddress& entry : listing) {
    if (is_excluded_interface(entry.name) || !entry.address.is_v4()) continue;
    const address_v4 ip = entry.address.to_v4();
    if (!is_private_v4(ip)) continue;
    // The same address on a second interface is dropped, so the first one's netmask stays.
    if (std::any_of(out.begin(), out.end(), [&](const LanAddress& a) { return a.ip == ip; })) continue;
    out.push_back({ip, entry.netmask.value_or(address_v4::broadcast())});
  }
  std::stable_sort(out.begin(), out.end(), [](const LanAddress& x, const LanAddress& y) {
    return std::make_tuple(address_class(x.ip), x.ip.to_bytes()) < std::make_tuple(address_class(y.ip), y.ip.to_bytes());
  });
  return out;
}

std::vector<InterfaceAddress> system_interface_addresses() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) throw CommandError(std::generic_category().message(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    // getifaddrs also reports interfaces that have no address, with a null ifa_addr.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    InterfaceAddress entry;
    entry.name = it->ifa_name;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // The system keeps the address in network byte order, while address_v4 takes a number in
      // host order.
      entry.address = address_v4(ntohl(sin->sin_addr.s_addr));
      if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET) {
        const auto* mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
        entry.netmask = address_v4(ntohl(mask->sin_addr.s_addr));
      }
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
      entry.address = boost::asio::ip::address_v6(bytes);
    } else {
      // Entries of other families, such as the link-layer ones Linux lists, are left out.
      continue;
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(head);
  // The entries own copies of the names and addresses, so they stay valid after the system's list
  // is freed.
  return out;
}

std::vector<LanAddress> list_lan_ipv4() { return choose_lan_ipv4(system_interface_addresses()); }

}  // namespace lv::lan
