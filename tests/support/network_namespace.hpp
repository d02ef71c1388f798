#pragma once
// Where the LAN service may run in a test: only in a network namespace made
// for tests, so its announcements cannot reach the machine's network. That is
// a named one (ip netns, as the rig and the e2e make them, joined by veth at
// most) or one whose only interface is the loopback.
#include <net/if.h>
#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace lv::test {

inline bool in_test_network_namespace() {
  struct stat self {};
  if (::stat("/proc/self/ns/net", &self) != 0) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    struct stat named {};
    if (::stat(entry.path().c_str(), &named) == 0 && named.st_ino == self.st_ino && named.st_dev == self.st_dev) return true;
  }
  struct if_nameindex* all = ::if_nameindex();
  if (all == nullptr) return false;
  bool loopback_only = true;
  for (const struct if_nameindex* i = all; i->if_index != 0; ++i) {
    if (std::string_view(i->if_name) != "lo") loopback_only = false;
  }
  ::if_freenameindex(all);
  return loopback_only;
}

inline constexpr const char* kLanOutsideNamespace =
    "lan_start in a test needs a network namespace made for tests: in the machine's, the LAN service would "
    "announce on its network";

}  // namespace lv::test
