#pragma once
// The generation history: history.json, newest first, at most 200 entries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/record.hpp"
#include "store/json_store.hpp"

namespace lv {

class Dispatcher;

inline constexpr std::size_t kHistoryLimit = 200;

struct HistoryEntry {
  static constexpr const char* record_name = "HistoryEntry";

  std::string id;
  std::string kind;
  std::string title;
  std::uint64_t created_at = 0;
  std::optional<std::string> result_text;
  std::optional<std::string> result_path;
  std::optional<std::string> source;

  static HistoryEntry read(RecordReader& r);
  // Members in their written order; `source` only when present.
  ordered_json to_json() const;
};

// append_history, list_history, remove_history (all main).
void register_history_commands(Dispatcher& d);

}  // namespace lv
