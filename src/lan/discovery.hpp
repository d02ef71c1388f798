#pragma once
// LocalSend v2 discovery over UDP: the socket on 0.0.0.0:53317 that joined
// 224.0.0.167 on the chosen addresses, the loop that hears and answers
// announcements, and the announcements themselves.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "lan/interfaces.hpp"
#include "lan/messages.hpp"
#include "lan/runtime.hpp"

namespace lv::lan {

inline constexpr const char* kMulticastGroup = "224.0.0.167";
// Datagrams longer than this are dropped.
inline constexpr std::size_t kDatagramLimit = 4096;

struct Discovery {
  // Bound to the runtime's strand: every use of it runs there.
  boost::asio::ip::udp::socket socket;
  std::vector<LanAddress> addresses;  // where it joined the group; never empty

  std::vector<std::string> ips() const;
  // Inside one of the chosen interfaces' subnets.
  bool in_subnet(const boost::asio::ip::address_v4& a) const;

  // Multicasts `record` once from each address (a fresh socket bound to
  // (ip, 0) each time). Errors are ignored.
  void announce(const DeviceInfo& record);
  // Sends `record` from the shared socket (source port 53317); on the
  // runtime's strand only. Errors are ignored.
  void reply(const DeviceInfo& record, const boost::asio::ip::udp::endpoint& to);
};

// Puts `fresh` (or nothing) in place of the runtime's binding and closes the
// old socket now, on the strand (a member left open in the port's
// SO_REUSEPORT group would take unicast replies meant for its successor).
void replace_discovery(LanRuntime& r, std::shared_ptr<Discovery> fresh);

// Puts `fresh` (or nothing) in place of the runtime's mDNS registration; the
// old one says goodbye now.
void replace_mdns(LanRuntime& r, std::shared_ptr<MdnsResponder> fresh);

// Chooses the interfaces, binds a new socket, registers mDNS while visible
// and announces; nullopt, or the error text for "lan://error". A failure
// keeps the previous binding.
asio::awaitable<std::optional<std::string>> rebind_discovery(std::shared_ptr<LanRuntime> self);

// Multicasts the own record when there is a binding and the device is
// visible.
asio::awaitable<void> announce_now(std::shared_ptr<LanRuntime> self);

// Runs on the runtime's strand until the runtime is stopped.
asio::awaitable<void> discovery_loop(std::shared_ptr<LanRuntime> self);

// The announcement's handling: remember the sender, and answer it (UDP
// reply and register) when it asks, the device is visible and the sender
// is inside a chosen subnet.
asio::awaitable<void> on_announce(std::shared_ptr<LanRuntime> self, DeviceInfo record,
                                  boost::asio::ip::udp::endpoint sender);

}  // namespace lv::lan
