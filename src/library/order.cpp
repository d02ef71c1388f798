/*
 * Orders names in two ways, both by sorting indices while the entries stay where they are.
 * `name_order` compares lowercased text and then the original bytes, and `sort_nodes` applies it
 * to whole nodes. `page_order` puts folders first, then favourites, then follows ICU's collation,
 * and calls on `name_order` for names the collation cannot tell apart.
 */
#include "library/order.hpp"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>

namespace lv::library {

namespace {

struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};

// Appends the sort key of `name` in the page's collation (Chinese, as
// "zh-CN" compares names): equal keys mean names that collation finds equal.
void append_collation_key(std::string_view name, std::string& keys) {
  // Each thread opens its own collator on first use, so no lock is needed. If opening fails the
  // pointer stays null, and that thread uses plain name bytes as keys from then on.
  thread_local std::unique_ptr<UCollator, CollatorCloser> collator = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UCollator, CollatorCloser> c(ucol_open("zh-CN", &err));
    if (U_FAILURE(err)) c.reset();
    return c;
  }();
  thread_local std::u16string utf16;
  int32_t length = 0;
  UErrorCode err = U_ZERO_ERROR;
  // UTF-16 never needs more units than UTF-8 has bytes (three bytes of "中" become one unit, a
  // four-byte character two), so this size always fits, with one unit for the terminator.
  utf16.resize(name.size() + 1);
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(utf16.data()), static_cast<int32_t>(utf16.size()), &length,
                       name.data(), static_cast<int32_t>(name.size()), 0xFFFD, nullptr, &err);
  if (!collator || U_FAILURE(err)) {
    keys.append(name);
    return;
  }
  const std::size_t at = keys.size();
  // A first guess: 64 bytes for a 10-byte name, 400 for a 100-byte one. If the key is longer, ICU
  // returns the size it needs and the second pass has room.
  std::size_t room = std::max<std::size_t>(64, name.size() * 4);
  for (;;) {
    keys.resize(at + room);
    const int32_t n = ucol_getSortKey(collator.get(), reinterpret_cast<const UChar*>(utf16.data()), length,
                                      reinterpret_cast<uint8_t*>(keys.data() + at), static_cast<int32_t>(room));
    if (n <= static_cast<int32_t>(room)) {
      keys.resize(at + (n > 0 ? static_cast<std::size_t>(n) - 1 : 0));  // without its final zero byte
      return;
    }
    room = static_cast<std::size_t>(n);
  }
}

}  // namespace

std::vector<std::size_t> name_order(std::span<const std::string_view> names) {
  std::vector<std::string> lower;
  lower.reserve(names.size());
  // Lowercased once up front, not again in every comparison.
  for (std::string_view n : names) lower.push_back(lower_full(n));
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), 0);
  // "b", "A", "a" give the order 1, 2, 0: both forms of "a" come before "b", and the byte of "A"
  // is the smaller.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (lower[a] != lower[b]) return lower[a] < lower[b];
    return names[a] < names[b];
  });
  return order;
}

void sort_nodes(std::vector<LibraryNode>& nodes) {
  std::vector<std::string_view> names;
  names.reserve(nodes.size());
  for (const auto& n : nodes) names.push_back(n.name);
  std::vector<LibraryNode> sorted;
  sorted.reserve(nodes.size());
  // The order is complete before the first node is moved, which matters because `names` views the
  // strings inside the nodes.
  for (std::size_t i : name_order(names)) sorted.push_back(std::move(nodes[i]));
  nodes = std::move(sorted);
}

std::vector<std::uint32_t> page_order(std::span<const PageKey> entries) {
  // One text holds every sort key: a folder of tens of thousands of names
  // is a few allocations.
  std::string key_text;
  // One offset more than there are entries, so the last key has an end too: keys of 3 and 5 bytes
  // give 0, 3, 8.
  std::vector<std::uint32_t> key_at(entries.size() + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    key_at[i] = static_cast<std::uint32_t>(key_text.size());
    append_collation_key(entries[i].name, key_text);
  }
  key_at[entries.size()] = static_cast<std::uint32_t>(key_text.size());
  auto key_of = [&](std::uint32_t i) {
    return std::string_view(key_text).substr(key_at[i], key_at[i + 1] - key_at[i]);
  };
  auto same_rank = [&](std::uint32_t a, std::uint32_t b) {
    const PageKey& x = entries[a];
    const PageKey& y = entries[b];
    return x.folder == y.folder && x.favorite == y.favorite && key_of(a) == key_of(b);
  };

  std::vector<std::uint32_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  // Sort keys are made to be compared byte by byte, which string_view does as unsigned values. The
  // index as last resort makes the result repeatable, since std::sort is not stable.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (entries[a].folder != entries[b].folder) return entries[a].folder;
    if (entries[a].favorite != entries[b].favorite) return entries[a].favorite;
    if (int c = key_of(a).compare(key_of(b)); c != 0) return c < 0;
    return a < b;
  });
  // Runs of names the collation finds equal (rare) are put in name_order.
  std::vector<std::string_view> names;
  std::vector<std::uint32_t> run;
  for (std::size_t begin = 0; begin < order.size();) {
    std::size_t end = begin + 1;
    while (end < order.size() && same_rank(order[begin], order[end])) ++end;
    if (end - begin > 1) {
      names.clear();
      // Copied out because `order` is overwritten in place below. `within` holds positions in the
      // run, not entry indices: run 2, 7 with `within` 1, 0 is written back as 7, 2.
      run.assign(order.begin() + static_cast<std::ptrdiff_t>(begin), order.begin() + static_cast<std::ptrdiff_t>(end));
      for (std::uint32_t i : run) names.push_back(entries[i].name);
      const std::vector<std::size_t> within = name_order(names);
      for (std::size_t k = 0; k < within.size(); ++k) order[begin + k] = run[within[k]];
    }
    begin = end;
  }
  return order;
}

}  // namespace lv::library
