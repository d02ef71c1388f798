/*
 * Keeps the list of transfers and turns it into text for the file and JSON for the page. The
 * functions work on a vector the caller owns: load_history fills it, settle_interrupted,
 * insert_record and change_record edit it in memory, and save_history writes it out. No edit is
 * saved by itself, so a caller that wants to keep one must save afterwards.
 */
#include "lan/history.hpp"

#include <algorithm>
#include <limits>

#include "core/atomic_file.hpp"
#include "core/errors.hpp"
#include "lan/item_file.hpp"
#include "platform/data_dir.hpp"
#include "store/json_store.hpp"
#include "store/paths.hpp"

namespace lv::lan {

LanTransfer LanTransfer::read(RecordReader& r) {
  LanTransfer t;
  t.id = r.text("id");
  t.direction = r.text("direction");
  t.peer_alias = r.text("peerAlias");
  t.peer_id = r.text("peerId");
  t.file_name = r.text("fileName");
  t.size = r.u64("size");
  // The three optional fields are the ones to_json leaves out when unset, so the keys here and
  // there must change together.
  t.path = r.opt_text("path");
  t.status = r.text("status");
  t.error = r.opt_text("error");
  t.created_at = r.u64("createdAt");
  t.finished_at = r.opt_u64("finishedAt");
  return t;
}

ordered_json LanTransfer::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["direction"] = direction;
  j["peerAlias"] = peer_alias;
  j["peerId"] = peer_id;
  j["fileName"] = file_name;
  j["size"] = size;
  if (path) j["path"] = *path;
  j["status"] = status;
  if (error) j["error"] = *error;
  j["createdAt"] = created_at;
  if (finished_at) j["finishedAt"] = *finished_at;
  return j;
}

std::vector<LanTransfer> parse_history(std::string_view text) { return parse_item_file<LanTransfer>(text); }

std::vector<LanTransfer> load_history() { return load_item_file<LanTransfer>(kTransfersFileName); }

std::string history_file_text(const std::vector<LanTransfer>& records) {
  // The limit is applied here too, so the file stays within it even if the caller's list is
  // longer.
  return item_file_text(records, kHistoryLimit);
}

void save_history(const std::vector<LanTransfer>& records) {
  const auto path = app_data_dir() / kTransfersFileName;
  if (std::error_code ec = write_data_file(path, history_file_text(records))) {
    throw CommandError("写入邻座记录失败: " + system_text(ec));
  }
}

void insert_record(std::vector<LanTransfer>& history, LanTransfer record) {
  history.insert(history.begin(), std::move(record));
  // A full list of 200 grows to 201 and loses its last entry, the oldest when records are inserted
  // as they start.
  if (history.size() > kHistoryLimit) history.resize(kHistoryLimit);
}

bool settle_interrupted(std::vector<LanTransfer>& history, std::uint64_t now_ms) {
  bool changed = false;
  for (LanTransfer& t : history) {
    // Noted before the status is overwritten, as the choice of error text below depends on it.
    const bool receiving = t.status == "receiving";
    if (!receiving && t.status != "sending") continue;
    t.status = "failed";
    t.error = receiving ? kReceiveInterruptedText : kSendInterruptedText;
    t.finished_at = now_ms;
    changed = true;
  }
  return changed;
}

bool change_record(std::vector<LanTransfer>& history, std::string_view id, const std::string& status,
                   const std::optional<std::string>& error, const std::optional<std::string>& path,
                   std::uint64_t now_ms) {
  auto it = std::find_if(history.begin(), history.end(), [&](const LanTransfer& t) { return t.id == id; });
  if (it == history.end()) return false;
  it->status = status;
  // The error is replaced even by an empty one, which clears an earlier text, while a missing path
  // leaves the stored one. finished_at is set whatever the status, so this is meant for a transfer
  // that has ended.
  it->error = error;
  if (path) it->path = path;
  it->finished_at = now_ms;
  return true;
}

json history_payload(const std::vector<LanTransfer>& records) {
  json items = json::array();
  // The conversion from ordered_json to json is what sorts the keys; history_answer leaves it out
  // to keep their order.
  for (const LanTransfer& t : records) items.push_back(json(t.to_json()));
  return json{{"items", std::move(items)}};
}

ordered_json history_answer(const std::vector<LanTransfer>& records) {
  ordered_json items = ordered_json::array();
  for (const LanTransfer& t : records) items.push_back(t.to_json());
  return items;
}

ordered_json LanOutgoingEvent::to_json() const {
  ordered_json j;
  j["sessionId"] = session_id;
  j["peerAlias"] = peer_alias;
  j["status"] = status;
  j["received"] = received;
  j["total"] = total;
  // An unset file name or error is left out of the object, not sent as null.
  if (file_name) j["fileName"] = *file_name;
  if (error) j["error"] = *error;
  return j;
}

ordered_json TransferProgress::to_json() const {
  ordered_json j;
  j["sessionId"] = session_id;
  j["fileId"] = file_id;
  j["received"] = received;
  j["total"] = total;
  j["direction"] = direction;
  return j;
}

}  // namespace lv::lan
