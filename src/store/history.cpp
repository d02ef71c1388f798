/*
 * Keeps the page's history in history.json in the data directory, with the entry added last in
 * front and at most kHistoryLimit entries after an append. No list stays in memory: a command
 * reads and parses the whole file, and the two that change it hold a FileLock from before the read
 * until the new list is stored. Those two start from an empty list when the text does not parse,
 * while listing reports an error.
 */
#include "store/history.hpp"

#include <set>

#include "bridge/dispatcher.hpp"
#include "core/errors.hpp"
#include "core/file_lock.hpp"
#include "store/paths.hpp"

namespace fs = std::filesystem;

namespace lv {

// Reads both the page's new entry and the stored ones, so its keys must stay in step with to_json,
// which writes what is read back here.
HistoryEntry HistoryEntry::read(RecordReader& r) {
  HistoryEntry e;
  e.id = r.text("id");
  e.kind = r.text("kind");
  e.title = r.text("title");
  e.created_at = r.u64("createdAt");
  e.result_text = r.opt_text("resultText");
  e.result_path = r.opt_text("resultPath");
  e.source = r.opt_text("source");
  return e;
}

ordered_json HistoryEntry::to_json() const {
  ordered_json o = ordered_json::object();
  o["id"] = id;
  o["kind"] = kind;
  o["title"] = title;
  o["createdAt"] = created_at;
  o["resultText"] = result_text ? ordered_json(*result_text) : ordered_json(nullptr);
  o["resultPath"] = result_path ? ordered_json(*result_path) : ordered_json(nullptr);
  // Unlike the two fields above, which become null, an absent source is left out, so rewriting an
  // entry does not add the key.
  if (source) o["source"] = *source;
  return o;
}

namespace {

fs::path history_path() { return app_data_dir() / "history.json"; }

// Throws ReadError with the parser's message.
std::vector<HistoryEntry> parse_history(const std::string& text) {
  ParsedJson parsed = parse_stored_json(text);
  return RecordReader::read_record_list<HistoryEntry>(parsed.value, parsed.duplicates.get());
}

// The stored list, or an empty one when the file is not a list of entries;
// the text that did not parse is first kept under a backup name, so a
// damaged history is never lost by the rewrite that follows. An empty file
// holds nothing to keep.
std::vector<HistoryEntry> load_for_rewrite(const fs::path& path, const std::string& text) {
  try {
    return parse_history(text);
  } catch (const ReadError&) {
    if (!text.empty()) backup_text_beside(path, text);
    return {};
  }
}

// Replaces the whole list: callers hold the lock and pass every entry that is to survive.
void store(const fs::path& path, const std::vector<HistoryEntry>& entries) {
  ordered_json list = ordered_json::array();
  for (const auto& e : entries) list.push_back(e.to_json());
  if (auto err = write_json_atomic(path, dump_pretty(list))) {
    throw CommandError("写入历史失败: " + *err);
  }
}

json append_history(AppContext&, const Args& args) {
  HistoryEntry entry = args.record<HistoryEntry>("entry");
  fs::path path = history_path();
  FileLock lock(path);  // another process may append at the same time
  std::vector<HistoryEntry> entries;
  if (std::optional<std::string> text = read_text_if_present(path)) {
    entries = load_for_rewrite(path, *text);
  }
  // Inserting in front makes the resize below drop the entries added longest ago; created_at plays
  // no part in the order.
  entries.insert(entries.begin(), std::move(entry));
  if (entries.size() > kHistoryLimit) entries.resize(kHistoryLimit);
  store(path, entries);
  return nullptr;
}

// Takes no lock and changes nothing: a text that does not parse is reported and left in place.
ordered_json list_history(AppContext&, const Args&) {
  std::optional<std::string> text = read_text_if_present(history_path());
  ordered_json out = ordered_json::array();
  if (!text) return out;
  std::vector<HistoryEntry> entries;
  try {
    entries = parse_history(*text);
  } catch (const ReadError& e) {
    throw CommandError(std::string("读取历史失败: ") + e.what());
  }
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

json remove_history(AppContext&, const Args& args) {
  std::set<std::string> ids;
  for (auto& id : args.text_list("ids")) {
    // Blank ids are dropped, and the set makes repeated ones harmless.
    if (!id.empty()) ids.insert(std::move(id));
  }
  fs::path path = history_path();
  // Nothing to remove, so the file is neither locked nor rewritten.
  if (ids.empty()) return nullptr;
  FileLock lock(path);
  std::optional<std::string> text = read_text_if_present(path);
  if (!text) return nullptr;
  std::vector<HistoryEntry> entries = load_for_rewrite(path, *text);
  // Removes every entry with a listed id; an id that matches none is ignored, and the list is
  // stored again either way.
  std::erase_if(entries, [&](const HistoryEntry& e) { return ids.count(e.id) != 0; });
  store(path, entries);
  return nullptr;
}

}  // namespace

void register_history_commands(Dispatcher& d) {
  d.add_main("append_history", append_history);
  d.add_main("list_history", list_history);
  d.add_main("remove_history", remove_history);
}

}  // namespace lv
