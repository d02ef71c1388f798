/*
 * Moves a send slot and a receive slot through their states under `mu_`, so a test and the change
 * that depends on it are one step. A send goes from reserve_send() to start_send(),
 * send_answered() and end_send(). A receive goes from offer() to accept(), then through
 * admit_upload() and settle_file() per file until each offered file has an outcome, unless
 * cancel(), end_if_quiet() or drop_offer() empties the slot earlier. Running uploads hold the
 * session's RecvShared by shared pointer, so they can still see its flags after the slot is empty.
 */
#include "lan/sessions.hpp"

#include <algorithm>

#include "base/random.hpp"

namespace lv::lan {

// --- the send --------------------------------------------------------------------

bool Sessions::reserve_send() {
  std::lock_guard lock(mu_);
  if (outgoing_ || send_reserved_) return false;
  send_reserved_ = true;
  return true;
}

void Sessions::release_reservation() {
  std::lock_guard lock(mu_);
  send_reserved_ = false;
}

void Sessions::start_send(OutgoingSession send) {
  std::lock_guard lock(mu_);
  outgoing_ = std::move(send);
  // Cleared in the same locked step that fills `outgoing_`, so reserve_send() finds no moment in
  // which the slot looks free.
  send_reserved_ = false;
}

void Sessions::send_answered(const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (!outgoing_) return;
  outgoing_->session_id = session_id;
  // From here cancel() may raise this send's flag; while `pending` is set it passes the send over.
  outgoing_->pending = false;
}

bool Sessions::send_cancelled() const {
  std::lock_guard lock(mu_);
  return outgoing_ && outgoing_->cancel && outgoing_->cancel->cancelled();
}

std::shared_ptr<CancelSignal> Sessions::send_cancel_signal() const {
  std::lock_guard lock(mu_);
  return outgoing_ && outgoing_->cancel ? outgoing_->cancel : std::make_shared<CancelSignal>();
}

void Sessions::end_send() {
  std::lock_guard lock(mu_);
  outgoing_.reset();
}

std::optional<Sessions::CancelledSend> Sessions::cancel_send(const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (!outgoing_ || outgoing_->session_id != session_id) return std::nullopt;
  // Only the flag goes up. The slot stays taken until end_send(), so a new reserve_send() still
  // fails after this.
  if (outgoing_->cancel) outgoing_->cancel->cancel();
  return CancelledSend{outgoing_->peer, outgoing_->pending};
}

// --- the receive session ---------------------------------------------------------

bool Sessions::offer(RecvSession s, std::unique_ptr<AnswerSender> answer) {
  std::lock_guard lock(mu_);
  // On false the `answer` passed in is destroyed with the parameter, which closes its channel
  // without a value.
  if (incoming_) return false;
  pending_answer_ = std::move(answer);
  incoming_ = std::move(s);
  return true;
}

void Sessions::drop_offer(const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (incoming_ && incoming_->session_id == session_id) {
    incoming_.reset();
    // Destroying an unanswered sender runs the channel's `wake` while `mu_` is held, so `wake`
    // must not call back into Sessions: the mutex is not recursive.
    pending_answer_.reset();
  }
}

std::shared_ptr<RecvShared> Sessions::accept(const std::string& session_id, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  if (!incoming_ || incoming_->session_id != session_id) return nullptr;
  RecvSession& s = *incoming_;
  // Opens the session to admit_upload() and end_if_quiet(), which both turn away one that is not
  // accepted.
  s.accepted = true;
  // Each record goes in front: the last file first, so that the history,
  // newest first, lists the offer's files in the order they were sent.
  const std::vector<std::string> order = listed_order(s.offers, s.order);
  for (auto key = order.rbegin(); key != order.rend(); ++key) {
    const FileOffer& o = s.offers.at(*key);
    LanTransfer t;
    t.id = random_uuid_v4();
    t.direction = "in";
    t.peer_alias = s.peer.alias;
    t.peer_id = s.peer.id;
    t.file_name = o.file_name;
    t.size = o.size;
    t.status = "receiving";
    t.created_at = now_ms;
    // Has to come before the insert, which moves `t` away. settle_file() and end_receive_locked()
    // find a file's record through this map.
    s.transfer_ids[o.id] = t.id;
    log_.insert(std::move(t));
  }
  return s.shared;
}

bool Sessions::holds(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  return incoming_ && incoming_->session_id == session_id;
}

std::unique_ptr<AnswerSender> Sessions::take_answer(const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (!incoming_ || incoming_->session_id != session_id) return nullptr;
  // Leaves `pending_answer_` null, so a second call gets null although the session is still held.
  return std::move(pending_answer_);
}

Sessions::CancelledReceive Sessions::flag_receive(const std::string& session_id) {
  std::lock_guard lock(mu_);
  CancelledReceive out;
  if (!incoming_ || incoming_->session_id != session_id) return out;
  out.matched = true;
  // Raised before `cancelled`, so an upload that sees `cancelled` and then reads this flag already
  // finds that the cancel came from here. The session itself stays in the slot.
  incoming_->shared->cancelled_here = true;
  incoming_->shared->cancelled = true;
  out.answer = std::move(pending_answer_);
  return out;
}

std::optional<Sessions::Admission> Sessions::admit_upload(const std::string& session_id, const std::string& file_id,
                                                          const std::string& token,
                                                          const boost::asio::ip::address& from,
                                                          std::int64_t now_ns) {
  std::lock_guard lock(mu_);
  const auto& s = incoming_;
  if (!s || s->session_id != session_id || !s->accepted || s->peer_ip != from) return std::nullopt;
  auto t = s->tokens.find(file_id);
  if (t == s->tokens.end() || t->second != token) return std::nullopt;
  // Counted here, under the lock: a quiet session is never ended under an
  // upload that has just been let in.
  ++s->shared->uploads;
  // Together with `last_end` this resets what the `why` test of end_if_quiet() can look at, so an
  // earlier failed upload no longer counts as the latest end.
  s->shared->last_activity_ns = now_ns;
  s->shared->last_end = UploadEnd::stored_or_running;
  Admission out{s->session_id, s->shared, std::nullopt};
  if (auto o = s->offers.find(file_id); o != s->offers.end()) out.offer = o->second;
  return out;
}

std::optional<std::vector<Sessions::MissingFile>> Sessions::settle_file(const std::string& session_id,
                                                                        const std::string& file_id,
                                                                        const std::optional<std::string>& stored,
                                                                        const std::optional<std::string>& failure,
                                                                        std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  auto& s = incoming_;
  // A session that has already ended had its records closed by end_receive_locked(), so a late
  // result changes nothing.
  if (!s || s->session_id != session_id) return std::nullopt;
  if (auto it = s->transfer_ids.find(file_id); it != s->transfer_ids.end()) {
    log_.change(it->second, stored ? "done" : "failed", failure, stored, now_ms);
  }
  if (stored) {
    s->received[file_id] = *stored;
    // A file that failed and then arrived on a retry no longer counts as missing.
    s->failed.erase(file_id);
  } else {
    s->failed[file_id] = failure.value_or("");
  }
  // Complete means each offered id has an outcome, stored or failed. With a, b and c offered, a
  // stored and b failed, the session goes on; settling c either way ends it. An id without an
  // offer has no influence here.
  const bool complete = std::all_of(s->offers.begin(), s->offers.end(), [&s](const auto& entry) {
    return s->received.contains(entry.first) || s->failed.contains(entry.first);
  });
  if (!complete) return std::nullopt;
  std::vector<MissingFile> missing;
  for (const std::string& key : listed_order(s->offers, s->order)) {
    if (auto f = s->failed.find(key); f != s->failed.end()) missing.push_back({s->offers.at(key).file_name, f->second});
  }
  // Only after `missing` is built, since its names and errors are copied out of the session.
  s.reset();
  pending_answer_.reset();
  return missing;
}

std::unique_ptr<AnswerSender> Sessions::cancel(const std::string& session_id, const std::string& reason,
                                               std::uint64_t now_ms, std::vector<MissingFile>* missing) {
  std::lock_guard lock(mu_);
  // No return after a match: the receive slot is tested against the same id as well.
  if (outgoing_ && outgoing_->session_id == session_id && !outgoing_->pending && outgoing_->cancel) {
    outgoing_->cancel->cancel();
  }
  if (!incoming_ || incoming_->session_id != session_id) return nullptr;
  end_receive_locked("cancelled", reason, now_ms, missing);
  // end_receive_locked() leaves `pending_answer_` alone so that it can be handed out here; the
  // caller then drops it outside `mu_`.
  return std::move(pending_answer_);
}

std::optional<std::vector<Sessions::MissingFile>> Sessions::end_if_quiet(
    const std::string& session_id, const std::function<const char*(const RecvShared&)>& why, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  if (!incoming_ || incoming_->session_id != session_id || !incoming_->accepted) return std::nullopt;
  // admit_upload() raises the count under this same lock, so no upload can be let in between this
  // test and the end of the session.
  if (incoming_->shared->uploads.load() > 0) return std::nullopt;
  // Runs with `mu_` held, so `why` must not call a Sessions method. A null result keeps the
  // session.
  const char* reason = why(*incoming_->shared);
  if (reason == nullptr) return std::nullopt;
  std::vector<MissingFile> missing;
  end_receive_locked("failed", reason, now_ms, &missing);
  pending_answer_.reset();
  return missing;
}

void Sessions::end_receive_locked(const std::string& status, const std::string& reason, std::uint64_t now_ms,
                                  std::vector<MissingFile>* missing) {
  RecvSession ended = std::move(*incoming_);
  // Moving from the optional's value leaves it engaged, so the slot is free only after this reset.
  incoming_.reset();
  // Uploads still running learn of the end through this flag. `cancelled_here` is left as it was,
  // since it marks only a cancel by this device's user.
  ended.shared->cancelled = true;
  std::vector<std::string> records;
  for (const auto& [file_id, record_id] : ended.transfer_ids) records.push_back(record_id);
  log_.end_receiving(records, status, reason, now_ms);
  if (missing != nullptr && ended.accepted) {
    for (const std::string& key : listed_order(ended.offers, ended.order)) {
      if (ended.received.contains(key)) continue;
      auto f = ended.failed.find(key);
      // A file's own failure wins over the session's reason. With a stored, b failed with "disk
      // full" and c never sent, ending with "timeout" lists b with "disk full" and c with
      // "timeout".
      missing->push_back({ended.offers.at(key).file_name, f != ended.failed.end() ? f->second : reason});
    }
  }
}

}  // namespace lv::lan
