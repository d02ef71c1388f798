#pragma once
// A folder's listing handed out in parts: opening a folder reads only its
// names and orders them once, as the page shows them; each part then looks at
// the status of the entries it holds. A folder of tens of thousands of files
// thus shows its first rows without waiting for the status of all the others.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"
#include "library/beneath.hpp"

namespace lv::library {

namespace fs = std::filesystem;

// One entry as read: its texts lie in Listing::text, each followed by a zero
// byte (a folder of tens of thousands of entries is then a few allocations,
// not a few per name).
struct ListedEntry {
  std::uint32_t name = 0;  // the UTF-8 name (a link's target's)
  std::uint32_t name_size = 0;
  std::uint32_t raw = 0;  // the name on disk; the same bytes when it is UTF-8
  std::uint32_t raw_size = 0;
  std::int32_t target = -1;  // a link's canonical target in Listing::targets
  bool folder = false;
};

struct Listing {
  std::uint64_t id = 0;
  fs::path root;
  fs::path dir;          // canonical
  std::string relative;  // the folder's relative path
  std::string display;   // the folder's display text
  // In the page's order (`page_order`).
  std::vector<ListedEntry> entries;
  std::size_t folders = 0;
  std::vector<std::string> favorites;  // those the order put first, sorted
  std::string text;
  std::vector<fs::path> targets;

  std::string_view name_of(const ListedEntry& e) const { return {text.data() + e.name, e.name_size}; }
  std::string_view raw_of(const ListedEntry& e) const { return {text.data() + e.raw, e.raw_size}; }
};

// Reads canonical folder `dir` (relative path `relative`) below the root and
// orders its entries with `favorites` first. Throws the system error text.
Listing read_listing(const RootDir& root, const fs::path& dir, const std::string& relative,
                     const std::vector<std::string>& favorites);

// The nodes of entries [offset, offset + count). An entry gone or changed
// from folder to file (or back) since it was read is left out.
ordered_json listing_nodes(const RootDir& root, const Listing& listing, std::size_t offset, std::size_t count);

// The few listings kept for their parts, newest first; older ones are
// forgotten.
std::shared_ptr<const Listing> keep_listing(Listing listing);
std::shared_ptr<const Listing> find_listing(std::uint64_t id);

}  // namespace lv::library
