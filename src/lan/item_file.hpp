#pragma once
// The LAN service's list files (lan-known.json, lan-transfers.json): an
// object {"version": 1, "items": [...]}, written with two-space indent and
// read strictly: anything that does not read whole is an empty list. The
// version is checked for its range only.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/record.hpp"
#include "platform/data_dir.hpp"
#include "store/json_store.hpp"

namespace lv::lan {

template <class T>
struct ItemFile {
  std::vector<T> items;
  static constexpr const char* record_name = "ItemFile";
  static ItemFile read(RecordReader& r) {
    const std::uint64_t version = r.u64("version");
    if (version > std::numeric_limits<std::uint32_t>::max()) {
      throw ReadError("invalid value: integer `" + std::to_string(version) + "`, expected u32");
    }
    return ItemFile{r.record_list<T>("items")};
  }
};

// The items in file order, not cut.
template <class T>
std::vector<T> parse_item_file(std::string_view text) {
  try {
    return read_record<ItemFile<T>>(parse_stored_json(text)).items;
  } catch (const std::exception&) {
    return {};
  }
}

// The same from `name` in the data directory; never fails.
template <class T>
std::vector<T> load_item_file(const char* name) {
  try {
    const std::optional<std::string> text = read_text_if_present(app_data_dir() / name);
    return text ? parse_item_file<T>(*text) : std::vector<T>{};
  } catch (const std::exception&) {
    return {};
  }
}

// {version 1, items: the first `limit`}.
template <class T>
std::string item_file_text(const std::vector<T>& list, std::size_t limit) {
  ordered_json items = ordered_json::array();
  for (std::size_t i = 0; i < list.size() && i < limit; ++i) items.push_back(list[i].to_json());
  ordered_json j;
  j["version"] = 1;
  j["items"] = std::move(items);
  return dump_pretty(j);
}

}  // namespace lv::lan
