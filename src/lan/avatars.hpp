#pragma once
// Peer avatars: this device's account avatar served to peers, and the
// avatars of peers of this same product fetched into lan-avatars/{id}.jpg.
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lan/peers.hpp"
#include "lan/runtime.hpp"
#include "lan/server.hpp"

namespace lv::lan {

inline constexpr const char* kAvatarDir = "lan-avatars";
// A peer is asked again no sooner than this after an answer that counted.
inline constexpr std::uint64_t kAvatarThrottleMs = 600'000;

// 3 to 400,000 bytes beginning FF D8 FF.
bool acceptable_avatar(std::string_view body);

// GET /api/lumavesta/v1/avatar: 403 while hidden, 404 without a usable
// avatar.jpg, else the file as image/jpeg.
asio::awaitable<Response> avatar_http(std::shared_ptr<LanRuntime> self);

// One product peer's avatar, throttled unless forced; silent on failure.
asio::awaitable<void> fetch_one_avatar(std::shared_ptr<LanRuntime> self, LanPeer peer, bool forced);
// Every peer of the table, one after another.
asio::awaitable<void> pull_avatars(std::shared_ptr<LanRuntime> self, bool forced);
// After a sighting: a throttled fetch, and for a new peer without a file a
// forced one 1.2 s later.
asio::awaitable<void> avatar_follow_up(std::shared_ptr<LanRuntime> self, LanPeer peer, bool known_before);
// The table from the files in lan-avatars, then "lan://avatars".
asio::awaitable<void> seed_avatars(std::shared_ptr<LanRuntime> self);

}  // namespace lv::lan
