#pragma once
// The transfer history (one record per file, newest first, at most 200),
// lan-transfers.json, and the payloads of the live transfer events.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/record.hpp"
#include "lan/messages.hpp"

namespace lv::lan {

inline constexpr const char* kTransfersFileName = "lan-transfers.json";
inline constexpr std::size_t kHistoryLimit = 200;

struct LanTransfer {
  std::string id;
  std::string direction;  // "in" / "out"
  std::string peer_alias;
  std::string peer_id;
  std::string file_name;
  std::uint64_t size = 0;
  std::optional<std::string> path;
  std::string status;  // receiving, sending, done, failed, cancelled, rejected
  std::optional<std::string> error;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> finished_at;

  static constexpr const char* record_name = "LanTransfer";
  static LanTransfer read(RecordReader& r);
  ordered_json to_json() const;
};

// The records of a lan-transfers.json text, in file order and not cut;
// empty for anything that does not read whole.
std::vector<LanTransfer> parse_history(std::string_view text);
// The same from the data directory; never fails.
std::vector<LanTransfer> load_history();

// {version 1, items: the first 200}, two-space indent.
std::string history_file_text(const std::vector<LanTransfer>& records);
// Writes lan-transfers.json. Throws CommandError: the data directory's
// texts, "写入邻座记录失败: {}".
void save_history(const std::vector<LanTransfer>& records);

// The record in front, the list cut to 200.
void insert_record(std::vector<LanTransfer>& history, LanTransfer record);
// The first record of `id` takes the status and error, the path when one is
// given, and `now_ms` as finishedAt. False when no record has the id.
bool change_record(std::vector<LanTransfer>& history, std::string_view id, const std::string& status,
                   const std::optional<std::string>& error, const std::optional<std::string>& path,
                   std::uint64_t now_ms);

// What a record left "receiving" or "sending" by an app that ended
// mid-transfer says once it is settled as failed.
inline constexpr const char* kReceiveInterruptedText = "传输中断：接收时应用退出了";
inline constexpr const char* kSendInterruptedText = "传输中断：发送时应用退出了";

// Settles the records left "receiving" or "sending" (no transfer of this
// run is under way yet) as "failed" with the text above, stamped `now_ms`.
// True when one changed.
bool settle_interrupted(std::vector<LanTransfer>& history, std::uint64_t now_ms);

// {"items": [...]} with alphabetical keys, the payload of "lan://history".
json history_payload(const std::vector<LanTransfer>& records);
// The array in the records' own key order, the answer of lan_history.
ordered_json history_answer(const std::vector<LanTransfer>& records);

// The state of the one outgoing send, "lan://outgoing".
struct LanOutgoingEvent {
  std::string session_id;
  std::string peer_alias;
  std::string status;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::optional<std::string> file_name;
  std::optional<std::string> error;

  ordered_json to_json() const;
};

// Bytes of one file so far, "lan://progress".
struct TransferProgress {
  std::string session_id;
  std::string file_id;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::string direction;

  ordered_json to_json() const;
};

}  // namespace lv::lan
