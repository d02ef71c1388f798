#pragma once
// The transfer history as the running service holds it, and its writes to
// lan-transfers.json. A copy taken for a write is numbered; it is written
// unless a later one is on disk already, so writes finishing out of order
// never put an older history back.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "lan/history.hpp"

namespace lv::lan {

class TransferLog {
 public:
  struct Snapshot {
    std::vector<LanTransfer> records;  // newest first
    std::uint64_t seq = 0;             // the change that made it
  };

  // Replaces the records (at start, from the file).
  void reset(std::vector<LanTransfer> records);
  std::vector<LanTransfer> list() const;
  // The stored path of record `id`; nullopt without such a record or path.
  std::optional<std::string> path_of(std::string_view id) const;

  // insert_record().
  void insert(LanTransfer record);
  // change_record() stamped `now_ms`.
  void change(std::string_view id, const std::string& status, const std::optional<std::string>& error,
              const std::optional<std::string>& path, std::uint64_t now_ms);
  // The records of `ids` still "receiving" end as `status` with `error`.
  void end_receiving(const std::vector<std::string>& ids, const std::string& status, const std::string& error,
                     std::uint64_t now_ms);
  // The records as they stand, numbered after every copy taken before.
  Snapshot snapshot();

  // Writes `s` unless a later snapshot is written already; blocking. A
  // failed write is left to the next one, which writes the whole list.
  void write(const Snapshot& s);

  // Writes the records as they stand, behind the caller: on `pool`, one
  // write at a time, each taking the latest records, so a burst of changes
  // is written once or twice and no transfer waits for the disk. `keep`
  // holds what owns this log until the writes are done.
  void write_behind(boost::asio::thread_pool& pool, std::shared_ptr<void> keep);
  // Blocks until every write asked for so far in the process is done, at
  // most `limit`: before the file is read again, and before the app ends.
  static void wait_for_writes(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mu_;
  std::vector<LanTransfer> records_;
  std::uint64_t seq_ = 0;
  std::mutex file_mu_;  // one write of the file at a time
  std::uint64_t written_seq_ = 0;  // under file_mu_
  bool writing_ = false;  // under mu_: a write behind is on its way
  bool again_ = false;    // under mu_: the records changed since it took them
};

}  // namespace lv::lan
