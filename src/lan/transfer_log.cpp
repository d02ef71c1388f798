/*
 * Keeps the transfer records in memory under one mutex and saves numbered copies of them under
 * another, so changes need not wait for the disk. write_behind() runs at most one pool task per
 * log, which repeats snapshot() and write() until no further change was announced. A process-wide
 * count of these tasks lets wait_for_writes() block until they are done.
 */
#include "lan/transfer_log.hpp"

#include <boost/asio/post.hpp>

#include <condition_variable>

#include "core/errors.hpp"

namespace lv::lan {

namespace {

// Writes behind asked for in the process and not done yet.
std::mutex g_writes_mu;
std::condition_variable g_writes_done;
// Counts running tasks, not calls: a call that only sets again_ adds nothing.
std::size_t g_writes = 0;

}  // namespace

void TransferLog::reset(std::vector<LanTransfer> records) {
  std::lock_guard lock(mu_);
  records_ = std::move(records);
}

std::vector<LanTransfer> TransferLog::list() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::optional<std::string> TransferLog::path_of(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const LanTransfer& t : records_) {
    if (t.id == id) return t.path;
  }
  return std::nullopt;
}

void TransferLog::insert(LanTransfer record) {
  std::lock_guard lock(mu_);
  insert_record(records_, std::move(record));
}

void TransferLog::change(std::string_view id, const std::string& status, const std::optional<std::string>& error,
                         const std::optional<std::string>& path, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  change_record(records_, id, status, error, path, now_ms);
}

void TransferLog::end_receiving(const std::vector<std::string>& ids, const std::string& status,
                                const std::string& error, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    for (LanTransfer& t : records_) {
      // Records that already ended keep their status, and unknown ids are ignored.
      if (t.id == id && t.status == "receiving") {
        t.status = status;
        t.error = error;
        t.finished_at = now_ms;
        break;
      }
    }
  }
}

TransferLog::Snapshot TransferLog::snapshot() {
  std::lock_guard lock(mu_);
  // Copy and number are taken under one lock, so a higher number never holds older records.
  return Snapshot{records_, ++seq_};
}

void TransferLog::write(const Snapshot& s) {
  std::lock_guard lock(file_mu_);
  // If copy 5 was saved first, copy 4 stops here. Numbers start at 1, so the first copy passes the
  // initial 0.
  if (s.seq <= written_seq_) return;  // a later change is on disk already
  try {
    save_history(s.records);
    written_seq_ = s.seq;
  } catch (const CommandError&) {
    // The next save writes the whole list again.
  }
}

void TransferLog::write_behind(boost::asio::thread_pool& pool, std::shared_ptr<void> keep) {
  {
    std::lock_guard lock(mu_);
    if (writing_) {
      again_ = true;
      return;
    }
    writing_ = true;
  }
  {
    std::lock_guard lock(g_writes_mu);
    ++g_writes;
  }
  boost::asio::post(pool, [this, keep = std::move(keep)] {
    for (;;) {
      write(snapshot());
      std::lock_guard lock(mu_);
      // Tested under the lock that write_behind() takes: a concurrent call either sets again_ in
      // time for another round or finds writing_ false and posts a new task.
      if (!std::exchange(again_, false)) {
        writing_ = false;
        break;
      }
    }
    std::lock_guard lock(g_writes_mu);
    --g_writes;
    g_writes_done.notify_all();
  });
}

void TransferLog::wait_for_writes(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_writes_mu);
  // Returns at once when nothing is pending; the caller is not told if the limit ran out.
  g_writes_done.wait_for(lock, limit, [] { return g_writes == 0; });
}

}  // namespace lv::lan
