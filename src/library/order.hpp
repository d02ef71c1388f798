#pragma once
// The two orders of library entries. The commands answer lists in
// `sort_nodes` order (by lower-cased bytes); the page shows a folder in the
// order of its Chinese collation, and a listing handed out in parts must come
// in that order already.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "library/paths.hpp"

namespace lv::library {

// The positions of `names` in sort_nodes' order (stable): the full
// lower-case name first, then the name itself, both by bytes. Each name is
// lower-cased once.
std::vector<std::size_t> name_order(std::span<const std::string_view> names);

// Sorts `nodes` by their names in name_order.
void sort_nodes(std::vector<LibraryNode>& nodes);

struct PageKey {
  bool folder = false;
  bool favorite = false;
  std::string_view name;
};

// The positions of `entries` in the order the page shows a folder: folders
// first, in each group favourites first, then as the "zh-CN" collation
// orders names; names that collation finds equal in name_order, and equal
// names in the order given.
std::vector<std::uint32_t> page_order(std::span<const PageKey> entries);

}  // namespace lv::library
