#pragma once
// The serving side of work sharing: the catalog of the user's shared grid
// rows and canvases, and the packs of single works, built afresh from
// tasks.json and graphs.json on every request.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lan/runtime.hpp"
#include "lan/server.hpp"
#include "lan/work_pack.hpp"

namespace lv::lan {

inline constexpr std::size_t kCatalogCardLimit = 100;
inline constexpr const char* kHiddenText = "已隐身，未接收";

// (file count, byte size, newest modification time in ms) of what a pack
// of `work` would carry; all 0 for a work too big to pack.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> summarize_payload(const std::filesystem::path& root,
                                                                          const json& work);

// The shared works' cards of a parsed tasks.json / graphs.json, in store order.
std::vector<WorkCard> grid_cards(const std::filesystem::path& root, const json& tasks);
std::vector<WorkCard> graph_cards(const std::filesystem::path& root, const json& graphs);

// Both stores' cards, newest first (rows before canvases at equal times),
// at most 100.
std::vector<WorkCard> catalog_from_files(const std::filesystem::path& root);

struct FoundWork {
  json work;
  std::string name;   // as its card shows it
  std::string group;  // as its card shows it
};
// The shared work `id` of that kind, or nullopt.
std::optional<FoundWork> find_payload(const std::filesystem::path& root, WorkKind kind, const std::string& id);

// {"error": message} with `status`.
Response json_err(unsigned status, const std::string& message);

asio::awaitable<Response> catalog_http(std::shared_ptr<LanRuntime> self);
asio::awaitable<Response> pack_http(std::shared_ptr<LanRuntime> self, Request& req);

// Removes what an earlier process left in "lan-work"; once per process, at
// the first start of the service.
void sweep_work_dir_once();

}  // namespace lv::lan
