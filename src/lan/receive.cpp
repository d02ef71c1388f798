#include "lan/receive.hpp"

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "core/errors.hpp"
#include "core/fd.hpp"
#include "lan/inbox.hpp"
#include "lan/state.hpp"
#include "store/files.hpp"

namespace lv::lan {

namespace fs = std::filesystem;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

constexpr auto kProgressEvery = 200ms;
constexpr auto kAnswerLook = 250ms;
// Body bytes gathered before one write on the blocking pool.
constexpr std::size_t kWriteBatch = 1024 * 1024;
constexpr const char* kTooLongText = "收到的数据比对方声明的大";
constexpr const char* kTooShortText = "收到的数据比对方声明的少";
constexpr const char* kBrokenText = "连接中断，文件没有收全";
constexpr const char* kNoSuchFileText = "没有这个文件";
constexpr const char* kCannotCreateText = "无法写入: ";
constexpr const char* kWriteFailedText = "写入失败: ";
constexpr const char* kSaveFailedText = "保存失败: ";

std::mutex g_timing_mu;
ReceiveTiming g_timing;

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic_now().time_since_epoch()).count();
}

ordered_json offer_event(const RecvSession& s, std::uint64_t expires_at) {
  ordered_json files = ordered_json::array();
  for (const std::string& key : listed_order(s.offers, s.order)) {
    const FileOffer& offer = s.offers.at(key);
    ordered_json f;
    f["id"] = offer.id;
    f["fileName"] = offer.file_name;
    f["size"] = offer.size;
    f["fileType"] = offer.file_type;
    files.push_back(std::move(f));
  }
  ordered_json j;
  j["sessionId"] = s.session_id;
  j["peer"] = s.peer.to_json();
  j["files"] = std::move(files);
  j["expiresAt"] = expires_at;
  return j;
}

// The end of an offer or a receive session; `failed` lists the files of
// an accepted session that did not arrive, so the sheet can say so.
void emit_clear(LanRuntime& self, const std::string& session_id,
                const std::vector<Sessions::MissingFile>& missing = {}) {
  ordered_json payload{{"sessionId", session_id}};
  if (!missing.empty()) {
    ordered_json failed = ordered_json::array();
    for (const Sessions::MissingFile& m : missing) failed.push_back({{"fileName", m.file_name}, {"error", m.error}});
    payload["failed"] = std::move(failed);
  }
  self.emit_ordered("lan://incoming-clear", payload);
}

enum class Answer { accepted, refused };

// Waits for the user's answer, the channel closing, the hold running out or
// the sender dropping its request, whichever comes first.
asio::awaitable<Answer> wait_for_answer(Request& req, std::shared_ptr<AnswerChannel> channel,
                                        std::chrono::milliseconds hold) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex);
  {
    std::lock_guard lock(channel->mu);
    std::weak_ptr<boost::asio::steady_timer> weak = timer;
    channel->wake = [ex, weak] {
      boost::asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    };
  }
  const auto deadline = monotonic_now() + hold;
  for (;;) {
    {
      std::lock_guard lock(channel->mu);
      if (channel->closed) co_return channel->value.value_or(false) ? Answer::accepted : Answer::refused;
    }
    const auto now = monotonic_now();
    if (now >= deadline || req.peer_gone()) co_return Answer::refused;
    timer->expires_after(std::min<std::chrono::steady_clock::duration>(kAnswerLook, deadline - now));
    co_await timer->async_wait(as_tuple(use_awaitable));
  }
}

// Ends an accepted session whose sender went quiet: no upload running and
// no byte arriving for the idle time, or for a few seconds after an upload
// that failed. A vanished sender must not keep every later offer at 409.
asio::awaitable<void> watch_idle(std::shared_ptr<LanRuntime> self, std::string session_id,
                                 std::shared_ptr<RecvShared> shared) {
  const ReceiveTiming timing = receive_timing();
  const auto look = std::clamp<std::chrono::milliseconds>(std::min(timing.idle_end, timing.after_failure) / 4, 1ms,
                                                          250ms);
  const auto why = [&timing](const RecvShared& s) -> const char* {
    const auto quiet = std::chrono::nanoseconds(mono_ns() - s.last_activity_ns.load());
    const UploadEnd end = s.last_end.load();
    if (end != UploadEnd::stored_or_running && quiet >= timing.after_failure) {
      return end == UploadEnd::broken ? kSenderGoneText : kSenderQuietText;
    }
    return quiet >= timing.idle_end ? kSenderQuietText : nullptr;
  };
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(look);
    co_await timer.async_wait(as_tuple(use_awaitable));
    if (self->stopping()) co_return;
    if (!self->sessions.holds(session_id)) co_return;
    if (shared->uploads.load() > 0) continue;
    const std::optional<std::vector<Sessions::MissingFile>> ended =
        self->sessions.end_if_quiet(session_id, why, now_ms_u64());
    if (!ended) continue;
    co_await self->save_and_emit_history();
    emit_clear(*self, session_id, *ended);
    co_return;
  }
}

void write_all(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category());
    done += static_cast<std::size_t>(n);
  }
}

// The part file and the body on its way into it, in batches: while the
// handler fills one, the batches before it are written on the blocking pool.
// A write that stalls for a moment (the page cache, the disk) holds the body
// back only once several batches wait. The writes go one after another, in
// order: writes to one file take its inode lock in turn anyway, and several at
// once only spin on it, burning the cores the reads need. The chain owns the
// file and the batches it has been handed, so a handler that ends early frees
// nothing a write still uses.
class PartWriter {
 public:
  PartWriter(Runtime& rt, asio::any_io_executor home, int fd)
      : rt_(rt), home_(std::move(home)), chain_(std::make_shared<Chain>(fd)), batch_(new char[kWriteBatch]) {}

  char* room() { return batch_.get() + fill_; }
  std::size_t room_left() const { return kWriteBatch - fill_; }
  void filled(std::size_t n) { fill_ += n; }

  // Hands the batch over; waits only while the most batches wait.
  asio::awaitable<void> flush() {
    if (fill_ == 0) co_return;
    while (flights_.size() >= kBatchesHandedOver) co_await settle_oldest();
    auto flight = std::make_shared<Flight>(home_, std::move(batch_), fill_, written_);
    flights_.push_back(flight);
    bool start = false;
    {
      std::lock_guard lock(chain_->mu);
      chain_->queue.push_back(flight);
      start = !std::exchange(chain_->busy, true);
    }
    if (start) boost::asio::post(rt_.blocking(), [chain = chain_, home = home_] { drain(chain, home); });
    written_ += fill_;
    fill_ = 0;
    if (spare_.empty()) {
      batch_.reset(new char[kWriteBatch]);
    } else {
      batch_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }

  // Everything written and the file closed.
  asio::awaitable<void> finish() {
    co_await flush();
    while (!flights_.empty()) co_await settle_oldest();
    // A plain pointer: a lambda handed to a coroutine by value must own nothing.
    co_await run_blocking(rt_, [chain = chain_.get()] {
      if (chain->fd.close() != 0) throw std::system_error(errno, std::generic_category());
    });
  }

  // Lets go of the file: a write under way ends into it, the batches still
  // waiting are dropped, then it closes.
  void abandon() {
    if (chain_) {
      std::lock_guard lock(chain_->mu);
      chain_->abandoned = true;
    }
    flights_.clear();
    chain_.reset();
  }

 private:
  static constexpr std::size_t kBatchesHandedOver = 3;

  struct Flight {
    Flight(const asio::any_io_executor& ex, std::shared_ptr<char[]> b, std::size_t n, std::uint64_t at)
        : timer(ex, boost::asio::steady_timer::time_point::max()), batch(std::move(b)), size(n), offset(at) {}
    boost::asio::steady_timer timer;
    std::shared_ptr<char[]> batch;
    std::size_t size;
    std::uint64_t offset;
    bool done = false;  // on the home executor
    std::exception_ptr failure;
  };

  struct Chain {
    explicit Chain(int f) : fd(f) {}
    Fd fd;
    std::mutex mu;
    std::deque<std::shared_ptr<Flight>> queue;  // handed over, not yet written
    bool busy = false;                          // a pool thread drains the queue
    bool abandoned = false;
  };

  // On the blocking pool: writes what was handed over until nothing waits.
  static void drain(const std::shared_ptr<Chain>& chain, const asio::any_io_executor& home) {
    for (;;) {
      std::shared_ptr<Flight> flight;
      {
        std::lock_guard lock(chain->mu);
        if (chain->queue.empty() || chain->abandoned) {
          chain->queue.clear();
          chain->busy = false;
          return;
        }
        flight = std::move(chain->queue.front());
        chain->queue.pop_front();
      }
      std::exception_ptr failure;
      try {
        write_all(chain->fd.get(), flight->batch.get(), flight->size, flight->offset);
      } catch (...) {
        failure = std::current_exception();
      }
      boost::asio::post(home, [flight, failure] {
        flight->done = true;
        flight->failure = failure;
        flight->timer.cancel();
      });
    }
  }

  // The oldest write done; its batch comes back for reuse.
  asio::awaitable<void> settle_oldest() {
    auto flight = flights_.front();
    while (!flight->done) co_await flight->timer.async_wait(as_tuple(use_awaitable));
    flights_.pop_front();
    if (flight->failure) std::rethrow_exception(flight->failure);
    spare_.push_back(std::move(flight->batch));
  }

  Runtime& rt_;
  asio::any_io_executor home_;
  std::shared_ptr<Chain> chain_;
  std::shared_ptr<char[]> batch_;
  std::vector<std::shared_ptr<char[]>> spare_;
  std::size_t fill_ = 0;
  std::uint64_t written_ = 0;
  std::deque<std::shared_ptr<Flight>> flights_;
};

// An upload counts as activity from its admission (which counted it) to its
// end.
struct UploadActivity {
  std::shared_ptr<RecvShared> shared;
  explicit UploadActivity(std::shared_ptr<RecvShared> s) : shared(std::move(s)) {}
  ~UploadActivity() {
    shared->last_activity_ns = mono_ns();
    --shared->uploads;
  }
};

// Reports an upload's bytes every 200 ms while they grow, also while the
// handler waits for more: a body that comes in bursts shows each burst, not
// the one before it. Once stopped it reports nothing more, so the handler's
// own last report is the last.
class ProgressTicker {
 public:
  ProgressTicker(std::shared_ptr<LanRuntime> self, TransferProgress progress, const asio::any_io_executor& ex)
      : state_(std::make_shared<State>(std::move(self), std::move(progress), ex)) {
    boost::asio::co_spawn(ex, run(state_), boost::asio::detached);
  }
  ~ProgressTicker() { stop(); }
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

  void set(std::uint64_t received) { state_->received = received; }
  void stop() {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }

 private:
  struct State {
    State(std::shared_ptr<LanRuntime> s, TransferProgress p, const asio::any_io_executor& ex)
        : self(std::move(s)), progress(std::move(p)), timer(ex) {}
    std::shared_ptr<LanRuntime> self;
    TransferProgress progress;
    boost::asio::steady_timer timer;  // only the ticker touches it
    std::atomic<std::uint64_t> received{0};
    std::mutex mu;  // a report and the stop, one after the other
    bool stopped = false;
  };

  static asio::awaitable<void> run(std::shared_ptr<State> s) {
    for (;;) {
      s->timer.expires_after(kProgressEvery);
      co_await s->timer.async_wait(as_tuple(use_awaitable));
      std::lock_guard lock(s->mu);
      if (s->stopped || s->self->stopping()) co_return;
      const std::uint64_t now = s->received.load();
      if (now == s->progress.received) continue;
      s->progress.received = now;
      s->self->emit_progress(s->progress);
    }
  }

  std::shared_ptr<State> state_;
};

// A body sent as one range of a file ("bytes FIRST-LAST/TOTAL" in
// Content-Range or X-Content-Range) that is less than the whole offered
// file: several requests would each be taken as the whole file.
bool partial_range(const Request& req, std::uint64_t size) {
  for (std::string_view name : {"Content-Range", "X-Content-Range"}) {
    const auto field = req.headers().find(name);
    if (field == req.headers().end()) continue;
    const std::string text(trim_ascii(field->value()));
    unsigned long long first = 0, last = 0, total = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "bytes %llu-%llu/%llu%c", &first, &last, &total, &tail) != 3) return true;
    if (first != 0 || total != size || last + 1 != size) return true;
  }
  return false;
}

}  // namespace

ReceiveTiming receive_timing() {
  std::lock_guard lock(g_timing_mu);
  return g_timing;
}

void set_receive_timing_for_tests(ReceiveTiming timing) {
  std::lock_guard lock(g_timing_mu);
  g_timing = timing;
}

// ---------------------------------------------------------------------------
// Offers

asio::awaitable<Response> prepare_upload(std::shared_ptr<LanRuntime> self, Request& req) {
  const std::string body = co_await req.read_body();
  PrepareReq offer;
  try {
    offer = read_wire<PrepareReq>(body);
  } catch (const WireError&) {
    co_return Response::empty(400);
  }
  const std::string peer_ip = req.peer().address().to_string();

  auto channel = std::make_shared<AnswerChannel>();
  RecvSession s;
  s.session_id = random_uuid_v4();
  for (const auto& [key, dto] : offer.files) {
    s.tokens[key] = random_uuid_v4();
    // The name shown, recorded and stored is one: the cleaned one.
    s.offers[key] = FileOffer{dto.id, sanitize_file_name(dto.file_name), peer_text(dto.file_type), dto.size};
  }
  // Shown, recorded and answered in the order the sender listed them.
  s.order = listed_order(s.offers, member_keys_in_order(body, "files"));
  const std::vector<std::string> order = s.order;
  s.peer = peer_from(offer.info, peer_ip, now_ms_u64());
  s.peer_ip = req.peer().address();
  const std::string session_id = s.session_id;
  std::map<std::string, std::string> tokens = s.tokens;
  ordered_json event = offer_event(s, 0);
  switch (self->offer(std::move(s), std::make_unique<AnswerSender>(channel))) {
    case LanRuntime::OfferOutcome::hidden:
      co_return Response::empty(403);
    case LanRuntime::OfferOutcome::busy:
      co_return Response::empty(409);
    case LanRuntime::OfferOutcome::held:
      break;
  }
  event["expiresAt"] = now_ms_u64() + 60'000;
  self->emit_ordered("lan://incoming", event);

  Answer answer = Answer::refused;
  try {
    answer = co_await wait_for_answer(req, channel, receive_timing().offer_hold);
  } catch (...) {
    answer = Answer::refused;  // the server dropped the connection
  }

  if (answer == Answer::refused) {
    self->sessions.drop_offer(session_id);
    emit_clear(*self, session_id);
    co_return Response::empty(403);
  }

  PrepareRes res;
  res.session_id = session_id;
  res.files = std::move(tokens);
  res.order = order;
  std::shared_ptr<RecvShared> shared = self->sessions.accept(session_id, now_ms_u64());
  if (shared) shared->last_activity_ns = mono_ns();
  // A session cancelled after the acceptance still answers its tokens; its
  // uploads get 403. The tokens go only once the records are on disk: no
  // part file is made before its "receiving" record, which a killed app's
  // next start reads to remove that part file and end the record.
  co_await self->save_and_emit_history_now();
  if (shared) boost::asio::co_spawn(self->rt().io(), watch_idle(self, session_id, shared), boost::asio::detached);
  co_return Response::json(200, res.to_json());
}

asio::awaitable<void> handle_cancel(std::shared_ptr<LanRuntime> self, std::string session_id, std::string reason) {
  std::vector<Sessions::MissingFile> missing;
  std::unique_ptr<AnswerSender> dropped = self->sessions.cancel(session_id, reason, now_ms_u64(), &missing);
  dropped.reset();  // closes the answer channel: a waiting offer is refused
  co_await self->save_and_emit_history();
  emit_clear(*self, session_id, missing);
}

asio::awaitable<Response> cancel(std::shared_ptr<LanRuntime> self, Request& req) {
  const CancelQuery q = read_query_of<CancelQuery>(req);
  co_await handle_cancel(self, q.session_id);
  co_return Response::empty(200);
}

// ---------------------------------------------------------------------------
// Uploads

namespace {

// Records how one file of the session ended: "done" with its path, or
// "failed" with the reason. Once every offered file is received or failed
// the session ends, and "lan://incoming-clear" follows the history.
asio::awaitable<void> settle_file(std::shared_ptr<LanRuntime> self, std::string session_id, std::string file_id,
                                  std::optional<std::string> stored, std::optional<std::string> failure) {
  const std::optional<std::vector<Sessions::MissingFile>> ended =
      self->sessions.settle_file(session_id, file_id, stored, failure, now_ms_u64());
  co_await self->save_and_emit_history();
  if (ended) emit_clear(*self, session_id, *ended);
}

asio::awaitable<Response> receive_upload(std::shared_ptr<LanRuntime> self, Request& req) {
  const UploadQuery q = read_query_of<UploadQuery>(req);
  std::optional<Sessions::Admission> admitted =
      self->sessions.admit_upload(q.session_id, q.file_id, q.token, req.peer().address(), mono_ns());
  if (!admitted) co_return Response::empty(403);
  const std::string session_id = admitted->session_id;
  const std::optional<FileOffer> offer = std::move(admitted->offer);
  const std::shared_ptr<RecvShared> shared = admitted->shared;
  UploadActivity activity(shared);
  const auto fail = [&](unsigned status, std::string why, UploadEnd end = UploadEnd::failed) -> asio::awaitable<Response> {
    shared->last_end = end;
    co_await settle_file(self, session_id, q.file_id, std::nullopt, std::move(why));
    co_return Response::empty(status);
  };
  if (!offer) co_return co_await fail(500, kNoSuchFileText);
  // Refused before a byte is read or a part file made; the server drains
  // what the sender still sends, so it hears this answer.
  if (partial_range(req, offer->size)) co_return co_await fail(500, kRangesText);

  ClaimedPart part;
  std::string claim_error;
  try {
    part = co_await run_blocking(self->rt(), [&offer] {
      const HeldFolder inbox = open_inbox();  // its own text on failure
      try {
        return claim_inbox_name(inbox.fd, inbox.path, offer->file_name);
      } catch (const std::system_error& e) {
        throw CommandError(std::string(kCannotCreateText) + e.code().message());
      }
    });
  } catch (const std::exception& e) {
    claim_error = e.what();
  }
  if (!claim_error.empty()) co_return co_await fail(500, claim_error);
  PartWriter writer(self->rt(), co_await boost::asio::this_coro::executor, part.fd);
  const auto drop_part = [&]() -> asio::awaitable<void> {
    writer.abandon();
    co_await run_blocking(self->rt(), [&part] { remove_part(part); });
  };

  TransferProgress progress{session_id, q.file_id, 0, offer->size, "in"};
  self->emit_progress(progress);
  ProgressTicker ticker(self, progress, co_await boost::asio::this_coro::executor);

  // The body is held to the offered size both ways, whatever carries it: a
  // longer one is cut off, and one that ends short (a smaller declared
  // length, an early end of stream, a lost connection) is no file.
  enum class Outcome { stored, cancelled, too_long, too_short, broken, not_written };
  Outcome outcome = Outcome::stored;
  std::string write_error;
  std::uint64_t received = 0;
  try {
    for (;;) {
      std::size_t got = 0;
      bool broken = false;
      try {
        got = co_await req.read_into(writer.room(), writer.room_left());
      } catch (const std::exception&) {
        broken = true;
      }
      if ((broken || got > 0) && shared->cancelled.load()) {
        outcome = Outcome::cancelled;
        break;
      }
      if (broken) {
        outcome = Outcome::broken;
        break;
      }
      if (got == 0) {
        if (received < offer->size) outcome = Outcome::too_short;
        break;
      }
      shared->last_activity_ns = mono_ns();
      if (got > offer->size - received) {
        outcome = Outcome::too_long;
        break;
      }
      received += got;
      writer.filled(got);
      if (writer.room_left() == 0) co_await writer.flush();
      ticker.set(received);
    }
    if (outcome == Outcome::stored) co_await writer.finish();
  } catch (const std::system_error& e) {
    outcome = Outcome::not_written;
    write_error = e.code().message();
  } catch (const std::exception& e) {
    outcome = Outcome::not_written;
    write_error = e.what();
  }

  switch (outcome) {
    case Outcome::cancelled:
      co_await drop_part();
      co_await handle_cancel(self, session_id, shared->cancelled_here ? kOwnCancelText : kPeerCancelledText);
      co_return Response::empty(403);
    case Outcome::too_long:
      co_await drop_part();
      co_return co_await fail(500, kTooLongText);
    case Outcome::too_short:
      co_await drop_part();
      co_return co_await fail(500, kTooShortText);
    case Outcome::broken:
      co_await drop_part();
      co_return co_await fail(500, kBrokenText, UploadEnd::broken);
    case Outcome::not_written:
      co_await drop_part();
      co_return co_await fail(500, kWriteFailedText + write_error);
    case Outcome::stored:
      break;
  }

  fs::path stored;
  std::string move_error;
  try {
    stored = co_await run_blocking(self->rt(), [&part, &offer] { return move_into_place(part, offer->file_name); });
  } catch (const std::system_error& e) {
    move_error = e.code().message();
  } catch (const std::exception& e) {
    move_error = e.what();
  }
  if (!move_error.empty()) {
    co_await drop_part();
    co_return co_await fail(500, kSaveFailedText + move_error);
  }
  ticker.stop();
  progress.received = received;
  self->emit_progress(progress);
  co_await settle_file(self, session_id, q.file_id, to_utf8_lossy(stored.string()), std::nullopt);
  co_return Response::empty(200);
}

}  // namespace

asio::awaitable<Response> upload(std::shared_ptr<LanRuntime> self, Request& req) {
  // A stopping server drops the connection and cancels what its handlers
  // wait for. The upload must not stop halfway through writing or settling:
  // it sees its reads fail and ends as a broken transfer (record failed,
  // part removed).
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  std::exception_ptr failure;
  std::optional<Response> res;
  try {
    res = co_await receive_upload(std::move(self), req);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*res);
}

// ---------------------------------------------------------------------------
// Commands

asio::awaitable<json> lan_respond(AppContext&, std::string session_id, bool accept) {
  std::shared_ptr<LanRuntime> self = runtime();
  std::unique_ptr<AnswerSender> sender = self->sessions.take_answer(session_id);
  if (sender) sender->send(accept);
  co_return nullptr;
}

asio::awaitable<ordered_json> lan_add_to_shelf(AppContext& app, std::string transfer_id) {
  std::shared_ptr<LanRuntime> self = runtime();
  const std::optional<std::string> path = self->transfers.path_of(transfer_id);
  if (!path) throw CommandError(kNothingToShelf);
  CopiedFile copied = co_await run_blocking(
      self->rt(), [&app, &path] { return copy_file_into_app_data(app, *path, "shelf", std::nullopt); });
  co_return copied.to_json();
}

}  // namespace lv::lan
