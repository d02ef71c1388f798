#pragma once
// The one send and the one receive session of the running service. Every
// look at or change of them is one method here, under one lock; a receive
// session's records in the transfer log change in the same step.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "lan/peers.hpp"
#include "lan/transfer_log.hpp"
#include "net/http_client.hpp"

namespace lv::lan {

// The one send under way (filled by the sending side).
struct OutgoingSession {
  std::string session_id;
  LanPeer peer;
  // Raised by a cancel: the send's request under way stops at once.
  std::shared_ptr<CancelSignal> cancel;
  // Still waiting for the receiver's answer to the offer: no cancel from
  // the network may touch it then (any host could stop a waiting send).
  bool pending = true;
};

// One offered file as the receive session holds it.
struct FileOffer {
  std::string id;
  std::string file_name;  // cleaned by the inbox rule when the offer arrives
  std::string file_type;  // cut as a peer's text
  std::uint64_t size = 0;
};

// The one-shot answer to a waiting offer. The waiter reads it; `wake`
// (set by the waiter, run under `mu`) makes it look again.
struct AnswerChannel {
  std::mutex mu;
  std::optional<bool> value;
  bool closed = false;
  std::function<void()> wake;
};

// The sending end: dropping it closes the channel.
class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;
  ~AnswerSender() { finish(std::nullopt); }
  void send(bool accept) { finish(accept); }

 private:
  void finish(std::optional<bool> value) {
    std::lock_guard lock(channel_->mu);
    if (channel_->closed) return;
    channel_->value = value;
    channel_->closed = true;
    if (channel_->wake) channel_->wake();
  }
  std::shared_ptr<AnswerChannel> channel_;
};

// How the latest upload of a session ended, for ending a session whose
// sender went quiet.
enum class UploadEnd : int { stored_or_running, failed, broken };

// What the uploads of a session share outside the sessions' lock.
struct RecvShared {
  std::atomic<bool> cancelled{false};
  // The flag was raised by this device's user, not by the sender.
  std::atomic<bool> cancelled_here{false};
  std::atomic<int> uploads{0};                 // running now; counted at admission
  std::atomic<std::int64_t> last_activity_ns{0};  // monotonic
  std::atomic<UploadEnd> last_end{UploadEnd::stored_or_running};
};

// The one receive session: an offer waiting for the user, or accepted.
struct RecvSession {
  std::string session_id;
  LanPeer peer;
  std::map<std::string, FileOffer> offers;         // file id → offer
  std::vector<std::string> order;                  // the file ids as the offer listed them
  std::map<std::string, std::string> tokens;       // file id → upload token
  std::map<std::string, std::string> received;     // file id → final path
  std::map<std::string, std::string> failed;       // file id → why its last upload failed
  std::map<std::string, std::string> transfer_ids;  // file id → record id
  std::shared_ptr<RecvShared> shared = std::make_shared<RecvShared>();
  boost::asio::ip::address peer_ip;
  bool accepted = false;
};

class Sessions {
 public:
  // Records of received files go into `log` (whose lock is taken inside
  // this one, never the other way round).
  explicit Sessions(TransferLog& log) : log_(log) {}

  // --- the send ----------------------------------------------------------
  // Holds the slot from the busy test until the send fills it; false when
  // a send is under way or holds it already.
  bool reserve_send();
  void release_reservation();
  // The send, waiting for the answer, takes the slot.
  void start_send(OutgoingSession send);
  // The receiver accepted the offer as `session_id`.
  void send_answered(const std::string& session_id);
  // Whether the send's cancel flag is up.
  bool send_cancelled() const;
  // The send's cancel signal (a fresh one without a send).
  std::shared_ptr<CancelSignal> send_cancel_signal() const;
  void end_send();
  // The user cancels the send `session_id`: its flag goes up. Its peer and
  // whether it still waits for the answer, or nullopt for another id.
  struct CancelledSend {
    LanPeer peer;
    bool pending = false;
  };
  std::optional<CancelledSend> cancel_send(const std::string& session_id);

  // --- the receive session --------------------------------------------------
  // Holds the offer `s` until the user answers through `answer`; false
  // while another session is held.
  bool offer(RecvSession s, std::unique_ptr<AnswerSender> answer);
  // Drops the offer `session_id` if it is still held (refused, timed out).
  void drop_offer(const std::string& session_id);
  // Accepts the session `session_id`: each offered file gets a "receiving"
  // record at `now_ms`. Its shared part, or null when it is gone.
  std::shared_ptr<RecvShared> accept(const std::string& session_id, std::uint64_t now_ms);
  bool holds(const std::string& session_id) const;
  // The waiting answer of session `session_id`, taken out.
  std::unique_ptr<AnswerSender> take_answer(const std::string& session_id);
  // The user cancels the receive session `session_id`: its uploads see the
  // flag. Whether it matched, and the answer still waiting (taken out).
  struct CancelledReceive {
    bool matched = false;
    std::unique_ptr<AnswerSender> answer;
  };
  CancelledReceive flag_receive(const std::string& session_id);

  // An upload's admission: the session, its token and the sender's address
  // checked. The session's id, shared part and the file's offer (nullopt
  // when the token has no offer), or nullopt when refused. An admitted
  // upload counts as running (at `now_ns`) until it lowers `uploads`.
  struct Admission {
    std::string session_id;
    std::shared_ptr<RecvShared> shared;
    std::optional<FileOffer> offer;
  };
  std::optional<Admission> admit_upload(const std::string& session_id, const std::string& file_id,
                                        const std::string& token, const boost::asio::ip::address& from,
                                        std::int64_t now_ns = 0);
  // A file of an accepted session that did not arrive, and why.
  struct MissingFile {
    std::string file_name;
    std::string error;
  };
  // One file of session `session_id` ended: stored at `stored`, or failed
  // with `failure`; its record follows at `now_ms`. When that was the
  // session's last open file the session has ended: the files that did not
  // arrive (none when all did), in the offer's order; else nullopt.
  std::optional<std::vector<MissingFile>> settle_file(const std::string& session_id, const std::string& file_id,
                                                      const std::optional<std::string>& stored,
                                                      const std::optional<std::string>& failure,
                                                      std::uint64_t now_ms);

  // The peer cancels session `session_id`: an answered send of that id has
  // its flag raised; a receive session of that id ends, its records still
  // receiving become "cancelled" with `reason`. The answer the ended
  // session still waited for, taken out (drop it to refuse the offer).
  // `missing`, when given, receives the files of an ended accepted
  // session that had not arrived.
  std::unique_ptr<AnswerSender> cancel(const std::string& session_id, const std::string& reason,
                                       std::uint64_t now_ms, std::vector<MissingFile>* missing = nullptr);

  // Ends the accepted session `session_id` when no upload of it runs and
  // `why` (asked under the lock) gives a reason: its records still
  // receiving become "failed" with it. The files that had not arrived, or
  // nullopt when it goes on.
  std::optional<std::vector<MissingFile>> end_if_quiet(
      const std::string& session_id, const std::function<const char*(const RecvShared&)>& why, std::uint64_t now_ms);

 private:
  TransferLog& log_;
  mutable std::mutex mu_;
  std::optional<OutgoingSession> outgoing_;
  bool send_reserved_ = false;  // a lan_send between its slot test and filling the slot
  std::optional<RecvSession> incoming_;
  std::unique_ptr<AnswerSender> pending_answer_;

  // Removes the receive session; its records still receiving become
  // `status` with `reason`. Under mu_.
  void end_receive_locked(const std::string& status, const std::string& reason, std::uint64_t now_ms,
                          std::vector<MissingFile>* missing);
};

}  // namespace lv::lan
