#pragma once
// The asking side of work sharing: the catalogs of nearby devices of this
// product, and the clone of one of their works into this device.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/json.hpp"

namespace lv::lan {

// A catalog answer longer than this is a failed request.
inline constexpr std::size_t kCatalogAnswerLimit = 4u << 20;
inline constexpr std::uint64_t kCatalogTimeoutSeconds = 8;
inline constexpr std::uint64_t kCloneTimeoutSeconds = 21'600;

// "https://{ip}:{port}" and the pack route's path.
std::string work_url(std::string_view ip, std::uint16_t port);
// Letters, digits, "-", "." and "_" stay; every other byte is "%XX".
std::string urlencoding_id(std::string_view id);

// The list of LanWorkPeerCatalog, afresh from every peer of this product.
asio::awaitable<ordered_json> lan_work_refresh();
// The list as the last refresh left it.
asio::awaitable<ordered_json> lan_work_catalog();

struct CloneRequest {
  std::string peer_id;
  std::string kind;
  std::string remote_id;
};
// {kind, origin: {peerId, remoteId, alias}, row|graph}.
asio::awaitable<json> lan_work_clone(AppContext& app, CloneRequest request);

}  // namespace lv::lan
