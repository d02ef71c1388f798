#include "lan/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <vector>

#include "base/text.hpp"

namespace lv::lan {

namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadBytes = 256 * 1024;
constexpr std::size_t kWaitReadBytes = 16 * 1024;
constexpr std::size_t kYieldBytes = 4 * 1024 * 1024;
constexpr std::size_t kWriteBytes = 64 * 1024;
constexpr std::size_t kPieceBytes = 128 * 1024;

// Headers of HTTP/1.1 connections that HTTP/2 forbids.
bool connection_specific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "transfer-encoding" || lower == "upgrade" ||
         lower == "proxy-connection";
}

nghttp2_nv header(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// One coroutine's wait for another handler of the same strand. A timer's
// cancel goes through the io_context and wakes another thread of the pool
// for every wake; a post from the strand to itself only queues the waiter.
class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup() {
    if (slot_.is_connected()) slot_.clear();
  }

  // Until wake(); operation_aborted when cancelled.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          fire(boost::asio::error::operation_aborted);  // one waiter at a time
          slot_ = boost::asio::get_associated_cancellation_slot(handler);
          waiter_ = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
          if (slot_.is_connected()) {
            slot_.assign([this](boost::asio::cancellation_type) {
              // The slot's own handler runs: it must not clear the slot.
              slot_ = {};
              fire(boost::asio::error::operation_aborted);
            });
          }
        },
        token);
  }

  void wake() { fire({}); }
  // The waiter runs here and now, on this thread, when the caller is on
  // the strand; never from inside one of nghttp2's callbacks.
  void wake_now() { fire({}, true); }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void call(boost::system::error_code ec) = 0;
  };
  template <class Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler h) : handler(std::move(h)) {}
    void call(boost::system::error_code ec) override { std::move(handler)(ec); }
    Handler handler;
  };

  void fire(boost::system::error_code ec, bool now = false) {
    if (!waiter_) return;
    if (slot_.is_connected()) slot_.clear();
    slot_ = {};
    auto run = [w = std::move(waiter_), ec]() { w->call(ec); };
    if (now) {
      boost::asio::dispatch(ex_, std::move(run));
    } else {
      boost::asio::post(ex_, std::move(run));
    }
  }

  boost::asio::any_io_executor ex_;
  std::unique_ptr<Waiter> waiter_;
  boost::asio::cancellation_slot slot_;
};

// Body bytes waiting for their handler. A ring: taking bytes out never
// moves the rest. The windows bound how far it grows.
class ByteRing {
 public:
  std::size_t size() const { return size_; }

  void push(const char* data, std::size_t n) {
    if (n == 0) return;
    if (size_ + n > cap_) grow(size_ + n);
    const std::size_t tail = (head_ + size_) % cap_;
    const std::size_t first = std::min(n, cap_ - tail);
    std::memcpy(buf_.get() + tail, data, first);
    std::memcpy(buf_.get(), data + first, n - first);
    size_ += n;
  }

  std::size_t pop(char* out, std::size_t room) {
    const std::size_t n = std::min(room, size_);
    if (n == 0) return 0;
    const std::size_t first = std::min(n, cap_ - head_);
    std::memcpy(out, buf_.get() + head_, first);
    std::memcpy(out + first, buf_.get(), n - first);
    head_ = n == size_ ? 0 : (head_ + n) % cap_;
    size_ -= n;
    return n;
  }

  // Nothing more comes for it: the storage goes too.
  void clear() {
    buf_.reset();
    cap_ = 0;
    head_ = 0;
    size_ = 0;
  }

 private:
  void grow(std::size_t need) {
    const std::size_t cap = std::max({need, std::min(cap_ * 2, kHttp2StreamWindow), std::size_t{64} << 10});
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    const std::size_t n = size_;
    pop(bigger.get(), n);
    buf_ = std::move(bigger);
    cap_ = cap;
    head_ = 0;
    size_ = n;
  }

  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class Conn;

// One request and its answer. The connection owns its streams; a stream
// only refers to it: its task holds the connection for as long as it runs,
// and whatever else touches a stream (nghttp2's callbacks) is the
// connection's own. A stream holding its connection would make a cycle that
// only an orderly end breaks.
class H2Stream final : public Exchange {
 public:
  // `seat` counts the stream among its address's until it goes.
  H2Stream(Conn& conn, std::int32_t id, boost::asio::any_io_executor ex, std::shared_ptr<Seat> seat)
      : conn_(conn), id_(id), seat_(std::move(seat)), wake_(ex), out_wake_(ex) {}
  ~H2Stream() override { seat_->give_stream(); }
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;

  const http::fields& headers() const override { return fields_; }
  asio::awaitable<std::optional<std::string>> read_piece() override;
  asio::awaitable<std::size_t> read_into(char* out, std::size_t room) override;
  std::optional<std::uint64_t> content_length() const override;
  bool peer_gone() override;
  void bound_body(std::uint64_t size) override;
  std::function<void()> ender() override;

  // Received DATA: straight into a waiting read where there is one.
  void arrived(const uint8_t* data, std::size_t len);
  void closed(std::uint32_t code);
  // Until body bytes come (into `out` as far as `room` goes, else into
  // `pending_`) or the body ends: the count put into `out`.
  asio::awaitable<std::size_t> wait_for_body(char* out, std::size_t room);

  Conn& conn_;
  const std::int32_t id_;
  const std::shared_ptr<Seat> seat_;
  std::string method_;
  std::string target_;
  http::fields fields_;
  std::size_t header_bytes_ = 0;
  bool too_large_ = false;
  bool started_ = false;
  bool body_ended_ = false;
  bool closed_ = false;
  bool broken_ = false;
  bool handler_done_ = false;  // takes no more of the body
  bool expects_continue_ = false;
  std::size_t discarded_ = 0;
  bool told_to_stop_ = false;
  bool fed_ = false;
  bool task_running_ = false;
  boost::asio::cancellation_signal cancel_;

  // The body as it waits for the handler.
  ByteRing pending_;
  // A read that waits (with room for what comes, or without), and since
  // when nothing came for it (the connection's watch ends it past the body
  // time-out).
  bool waiting_ = false;
  char* want_ = nullptr;
  std::size_t want_room_ = 0;
  std::size_t direct_ = 0;
  Clock::time_point waiting_since_{};
  std::optional<Clock::time_point> deadline_;  // of the whole body
  bool idled_out_ = false;
  Wakeup wake_;

  // The answer's body as nghttp2 takes it.
  std::string out_;
  std::size_t out_off_ = 0;
  bool out_eof_ = false;
  bool out_deferred_ = false;
  Clock::time_point out_progress_{};
  boost::asio::steady_timer out_wake_;
};

class Conn final : public Http2Connection, public std::enable_shared_from_this<Conn> {
 public:
  Conn(TlsStream& stream, std::shared_ptr<const Router> router, const ServerOptions& options, tcp::endpoint peer,
       std::shared_ptr<Seat> seat)
      : stream_(stream),
        ex_(stream.get_executor()),
        router_(std::move(router)),
        options_(options),
        peer_(std::move(peer)),
        seat_(std::move(seat)),
        kick_(ex_),
        tick_(ex_),
        handlers_done_(ex_) {}

  ~Conn() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> serve(std::string already) override;
  void drop() override;

  void kick() { kick_.wake(); }
  // A stream got body bytes in this read: its waiting read resumes after
  // nghttp2 is done with them.
  void fed(H2Stream& st) {
    if (st.waiting_ && !st.fed_) {
      st.fed_ = true;
      fed_.push_back(&st);
    }
  }
  bool over() const { return over_; }
  const ServerOptions& options() const { return options_; }

  // A stream's handler works (not waiting for its body): while none does,
  // the connection waits on its client.
  void work_begins() {
    if (working_++ == 0) seat_->working();
  }
  void work_ends() {
    if (--working_ == 0) seat_->waiting();
  }

  // Bytes the handler took: the windows reopen by as much (nghttp2 sends
  // the WINDOW_UPDATE once half a window is free).
  void consumed(std::int32_t id, std::size_t n) {
    if (n > 0 && !over_) {
      nghttp2_session_consume(session_, id, n);
      if (nghttp2_session_want_write(session_)) kick();
    }
  }
  // The interim answer to "expect: 100-continue", when the body is first read.
  void go_on(std::int32_t id) {
    if (over_) return;
    static const std::string status = ":status";
    static const std::string hundred = "100";
    const nghttp2_nv nv = header(status, hundred);
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, id, nullptr, &nv, 1, nullptr);
    kick();
  }
  void reset(std::int32_t id, std::uint32_t code) {
    if (over_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    kick();
  }
  // A stream whose body gave way: its read fails, the client sees a reset.
  void end_stream(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second->closed_ || it->second->handler_done_) return;
    it->second->broken_ = true;
    reset(id, NGHTTP2_CANCEL);
    it->second->wake_.wake();
  }
  const boost::asio::any_io_executor& executor() const { return ex_; }

  nghttp2_session* session_ = nullptr;

 private:
  friend class H2Stream;

  bool start();
  asio::awaitable<void> read_loop(std::string already);
  asio::awaitable<void> write_loop();
  asio::awaitable<void> watch();
  asio::awaitable<void> linger();
  std::size_t read_arrived(char* out, std::size_t room);
  void launch_ready();
  static asio::awaitable<void> run_stream(std::shared_ptr<Conn> self, std::shared_ptr<H2Stream> st);
  asio::awaitable<void> answer(H2Stream& st, Response& res, bool head_only);
  void forget(const std::shared_ptr<H2Stream>& st);

  H2Stream* stream_of(std::int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  // nghttp2's callbacks; a throw never crosses into C.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self);
  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t code, void* self);
  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void* self);

  TlsStream& stream_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<const Router> router_;
  ServerOptions options_;
  tcp::endpoint peer_;
  std::shared_ptr<Seat> seat_;
  std::size_t working_ = 0;
  Wakeup kick_;
  boost::asio::steady_timer tick_;
  boost::asio::steady_timer handlers_done_;
  // Streams from their first header until both the stream and its task end.
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> ready_;
  std::vector<H2Stream*> fed_;
  std::size_t running_ = 0;
  std::size_t active_ = 0;  // streams whose handler runs or whose answer goes out
  Clock::time_point idle_since_ = Clock::now();
  std::optional<Clock::time_point> writing_since_;
  bool over_ = false;
  bool dropped_ = false;
  bool said_goaway_ = false;  // the session ended in order
};

// ---------------------------------------------------------------------------
// Request side of a stream

void H2Stream::arrived(const uint8_t* data, std::size_t len) {
  if (want_ != nullptr && direct_ < want_room_) {
    const std::size_t n = std::min(len, want_room_ - direct_);
    std::memcpy(want_ + direct_, data, n);
    direct_ += n;
    data += n;
    len -= n;
  }
  pending_.push(reinterpret_cast<const char*>(data), len);
  conn_.fed(*this);
}

void H2Stream::closed(std::uint32_t code) {
  closed_ = true;
  // Reset, or ended before its body did: what is left of the body is lost.
  if (!body_ended_ || code != NGHTTP2_NO_ERROR) broken_ = true;
  wake_.wake();
  out_wake_.cancel();
}

std::optional<std::uint64_t> H2Stream::content_length() const {
  auto it = fields_.find(http::field::content_length);
  if (it == fields_.end()) return std::nullopt;
  const std::string_view v = it->value();
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

bool H2Stream::peer_gone() { return broken_ || closed_ || conn_.over(); }

void H2Stream::bound_body(std::uint64_t size) { deadline_ = body_deadline(conn_.options(), size); }

std::function<void()> H2Stream::ender() {
  return [ex = conn_.executor(), weak = conn_.weak_from_this(), id = id_] {
    boost::asio::post(ex, [weak, id] {
      if (auto c = weak.lock()) c->end_stream(id);
    });
  };
}

asio::awaitable<std::optional<std::string>> H2Stream::read_piece() {
  // Room is made once bytes are there: a request whose body does not come
  // holds none, however many of them wait.
  for (;;) {
    if (pending_.size() > 0) break;
    if (broken_ || conn_.over()) throw boost::system::system_error(boost::asio::error::connection_reset);
    if (body_ended_) co_return std::nullopt;
    co_await wait_for_body(nullptr, 0);
  }
  std::string piece(std::min(pending_.size(), kPieceBytes), '\0');
  const std::size_t got = co_await read_into(piece.data(), piece.size());
  if (got == 0) co_return std::nullopt;
  piece.resize(got);
  // A body taken piece by piece is held by its reader: the ring's room goes.
  if (pending_.size() == 0) pending_.clear();
  co_return piece;
}

asio::awaitable<std::size_t> H2Stream::read_into(char* out, std::size_t room) {
  if (room == 0) co_return 0;
  for (;;) {
    if (const std::size_t have = pending_.pop(out, room); have > 0) {
      conn_.consumed(id_, have);
      co_return have;
    }
    if (broken_ || conn_.over()) throw boost::system::system_error(boost::asio::error::connection_reset);
    if (body_ended_) co_return 0;
    if (const std::size_t got = co_await wait_for_body(out, room); got > 0) {
      conn_.consumed(id_, got);
      co_return got;
    }
  }
}

asio::awaitable<std::size_t> H2Stream::wait_for_body(char* out, std::size_t room) {
  if (std::exchange(expects_continue_, false) && !body_ended_) conn_.go_on(id_);
  want_ = out;
  want_room_ = room;
  direct_ = 0;
  waiting_ = true;
  waiting_since_ = Clock::now();
  idled_out_ = false;
  {
    conn_.work_ends();
    struct Resumed {
      Conn& conn;
      ~Resumed() { conn.work_begins(); }
    } resumed{conn_};
    co_await wake_.async_wait(as_tuple(use_awaitable));
  }
  waiting_ = false;
  want_ = nullptr;
  const std::size_t got = std::exchange(direct_, 0);
  if (got > 0) co_return got;
  if (std::exchange(idled_out_, false) && pending_.size() == 0 && !body_ended_ && !closed_) {
    // The body stopped coming: the stream ends here.
    broken_ = true;
    conn_.reset(id_, NGHTTP2_CANCEL);
    throw boost::system::system_error(boost::asio::error::timed_out);
  }
  if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return 0;
}

// ---------------------------------------------------------------------------
// nghttp2's callbacks

int Conn::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* p) {
  auto* self = static_cast<Conn*>(p);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  try {
    // Streams whose tasks still run count too: a client that resets its
    // streams at once opens no more than the bound.
    if (self->streams_.size() >= self->options_.max_streams ||
        !self->seat_->take_stream(self->options_.max_streams_per_address)) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto st = std::make_shared<H2Stream>(*self, frame->hd.stream_id, self->ex_, self->seat_);
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, st.get());
    self->streams_.emplace(frame->hd.stream_id, std::move(st));
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int Conn::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* p) {
  auto* self = static_cast<Conn*>(p);
  H2Stream* st = self->stream_of(frame->hd.stream_id);
  if (st == nullptr || st->too_large_) return 0;
  // Counted as HTTP/2 counts a header list: each field and 32 bytes more.
  st->header_bytes_ += namelen + valuelen + 32;
  if (st->header_bytes_ > kHeaderLimit) {
    st->too_large_ = true;
    st->fields_.clear();
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
  try {
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->method_ = v;
    } else if (n == ":path") {
      st->target_ = v;
    } else if (!n.empty() && n.front() != ':') {
      st->fields_.insert(n, v);
      if (n == "expect" && to_lower_ascii(trim_ascii(v)) == "100-continue") st->expects_continue_ = true;
    }
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int Conn::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  auto* self = static_cast<Conn*>(p);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  H2Stream* st = self->stream_of(frame->hd.stream_id);
  if (st == nullptr) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    st->body_ended_ = true;
    st->wake_.wake();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !st->started_) {
    st->started_ = true;
    try {
      self->ready_.push_back(self->streams_.at(st->id_));
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  return 0;
}

int Conn::on_data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* p) {
  auto* self = static_cast<Conn*>(p);
  H2Stream* st = self->stream_of(id);
  if (st == nullptr || st->handler_done_ || st->closed_) {
    // Nobody reads it: the windows reopen at once. A client that goes on
    // sending a body whose answer is out is told to stop (without error),
    // once it had time to end a short one by itself.
    nghttp2_session_consume(session, id, len);
    if (st != nullptr && !st->closed_ && !st->told_to_stop_) {
      st->discarded_ += len;
      if (st->discarded_ > kHttp2StreamWindow) {
        st->told_to_stop_ = true;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      }
    }
    return 0;
  }
  try {
    st->arrived(data, len);
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int Conn::on_stream_close(nghttp2_session* session, int32_t id, uint32_t code, void* p) {
  auto* self = static_cast<Conn*>(p);
  H2Stream* st = self->stream_of(id);
  if (st == nullptr) return 0;
  // What waited for the handler is given back to the connection's window.
  if (st->pending_.size() > 0) nghttp2_session_consume_connection(session, st->pending_.size());
  st->pending_.clear();
  st->closed(code);
  nghttp2_session_set_stream_user_data(session, id, nullptr);
  auto it = self->streams_.find(id);
  if (it != self->streams_.end() && (!it->second->started_ || it->second->handler_done_)) self->streams_.erase(it);
  return 0;
}

ssize_t Conn::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                        nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  const std::size_t left = st->out_.size() - st->out_off_;
  if (left == 0) {
    if (st->out_eof_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->out_deferred_ = true;
    st->out_wake_.cancel();
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n = std::min(left, length);
  std::memcpy(buf, st->out_.data() + st->out_off_, n);
  st->out_off_ += n;
  st->out_progress_ = Clock::now();
  if (st->out_off_ == st->out_.size()) {
    if (st->out_eof_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else {
      st->out_wake_.cancel();  // room for the next piece
    }
  }
  return static_cast<ssize_t>(n);
}

// ---------------------------------------------------------------------------
// The connection

bool Conn::start() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cb, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &on_stream_close);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  // Windows reopen as handlers take the bytes, not as they arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(options_.max_streams)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kHttp2StreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kHeaderLimit)},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0 &&
         nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<int32_t>(kHttp2ConnectionWindow)) == 0;
}

void Conn::drop() {
  dropped_ = true;
  over_ = true;
  for (auto& [id, st] : streams_) {
    st->broken_ = true;
    st->wake_.wake();
    st->out_wake_.cancel();
    // Only a running task is cancelled (see the connection's drop).
    if (st->task_running_) st->cancel_.emit(boost::asio::cancellation_type::terminal);
  }
  kick_.wake();
  tick_.cancel();
}

asio::awaitable<void> Conn::serve(std::string already) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!start()) co_return;
  try {
    co_await (read_loop(std::move(already)) || write_loop() || watch());
  } catch (...) {
    // cancelled: dropped
  }
  over_ = true;
  auto& socket = boost::beast::get_lowest_layer(stream_).socket();
  boost::system::error_code ignored;
  if (said_goaway_ && !dropped_) {
    // Bytes the client still sends must not reset the connection before
    // it has read the GOAWAY.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await linger();
  }
  // The client sees the end now, whatever the tasks still do.
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  for (auto& [id, st] : streams_) {
    st->broken_ = true;
    st->wake_.wake();
    st->out_wake_.cancel();
  }
  // The tasks end by themselves once their reads fail; a dropped connection
  // does not wait for them.
  try {
    while (running_ > 0 && !dropped_) {
      handlers_done_.expires_after(1s);
      co_await handlers_done_.async_wait(as_tuple(use_awaitable));
    }
  } catch (...) {
  }
  streams_.clear();
}

// Reads and drops what comes for a moment, or until the client closes.
asio::awaitable<void> Conn::linger() {
  using namespace boost::asio::experimental::awaitable_operators;
  auto& socket = boost::beast::get_lowest_layer(stream_).socket();
  std::vector<char> sink(16 * 1024);
  boost::asio::steady_timer limit(ex_);
  limit.expires_after(1s);
  try {
    for (;;) {
      auto r = co_await (socket.async_read_some(boost::asio::buffer(sink), as_tuple(use_awaitable)) ||
                         limit.async_wait(as_tuple(use_awaitable)));
      if (r.index() != 0 || std::get<0>(std::get<0>(r))) break;
    }
  } catch (...) {
  }
}

// Decrypted bytes that are there now; stops at a record still on its way.
std::size_t Conn::read_arrived(char* out, std::size_t room) {
  std::size_t have = 0;
  while (have < room) {
    boost::system::error_code ec;
    const std::size_t n = stream_.read_some(boost::asio::buffer(out + have, room - have), ec);
    have += n;
    if (ec || n == 0) break;
  }
  return have;
}

// What a read takes at once from a connection whose bytes have arrived: one
// buffer for each thread, as nghttp2 is done with the bytes before the read
// loop next waits. A connection's own buffer is only what it waits with, so
// many idle or stalled connections hold little.
char* burst_buffer() {
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadBytes);
  return buffer.get();
}

asio::awaitable<void> Conn::read_loop(std::string already) {
  std::vector<char> wait_buf(std::max(kWaitReadBytes, already.size()));
  std::size_t have = already.size();
  std::memcpy(wait_buf.data(), already.data(), have);
  const char* data = wait_buf.data();
  // Bytes taken since the loop last gave way to the strand's other work (the
  // writer with its window updates, the part file's write completions).
  std::size_t unyielded = 0;
  for (;;) {
    // What has arrived is taken at once: an asynchronous read that finds it
    // still goes round the io_context, often to another thread. The loop
    // gives way when a frame waits to go out (a window update), every few
    // MiB, and while a write is on its way (a synchronous read must not
    // meet it).
    if (have == 0 && !writing_since_ && unyielded < kYieldBytes && !nghttp2_session_want_write(session_)) {
      data = burst_buffer();
      have = read_arrived(burst_buffer(), kReadBytes);
    }
    if (have == 0) {
      auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(wait_buf), as_tuple(use_awaitable));
      if (n == 0) co_return;  // closed, reset or dropped
      data = wait_buf.data();
      have = n;
      unyielded = 0;
    }
    unyielded += have;
    const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), have);
    have = 0;
    if (rv < 0) co_return;  // a bad preface, a flood, a failure of ours
    // The handlers take their bytes on this thread, before the next read
    // (a post would move them to another thread of the pool).
    for (H2Stream* st : std::exchange(fed_, {})) {
      st->fed_ = false;
      st->wake_.wake_now();
    }
    launch_ready();
    if (nghttp2_session_want_write(session_)) kick();
    if (!nghttp2_session_want_read(session_)) {
      kick();
      // Done reading: the writer sends what is left and ends the connection.
      boost::asio::steady_timer forever(ex_, Clock::time_point::max());
      co_await forever.async_wait(as_tuple(use_awaitable));
      co_return;
    }
  }
}

asio::awaitable<void> Conn::write_loop() {
  std::string out;
  for (;;) {
    out.clear();
    while (out.size() < kWriteBytes) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) co_return;
      if (n == 0) break;
      if (out.capacity() < kWriteBytes) out.reserve(kWriteBytes + 16 * 1024);
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      writing_since_ = Clock::now();
      auto [ec, n] = co_await boost::asio::async_write(stream_, boost::asio::buffer(out), as_tuple(use_awaitable));
      writing_since_.reset();
      if (ec) co_return;
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      said_goaway_ = true;
      co_return;
    }
    // A connection with nothing to send holds no batch.
    std::string().swap(out);
    co_await kick_.async_wait(as_tuple(use_awaitable));
    if (over_) co_return;
  }
}

// The connection's time-outs: a write that does not move, a body that stops
// coming, and a connection with no request for as long as headers may take.
asio::awaitable<void> Conn::watch() {
  const auto shortest = std::min({options_.header_timeout, options_.write_idle_timeout, options_.body_idle_timeout});
  const auto step = std::clamp<std::chrono::milliseconds>(shortest / 4, 20ms, 1000ms);
  bool closing = false;
  for (;;) {
    tick_.expires_after(step);
    co_await tick_.async_wait(as_tuple(use_awaitable));
    if (over_) co_return;
    const auto now = Clock::now();
    if (writing_since_ && now - *writing_since_ > options_.write_idle_timeout) co_return;
    for (auto& [id, st] : streams_) {
      if (st->waiting_ && st->direct_ == 0 &&
          (now - st->waiting_since_ >= options_.body_idle_timeout || (st->deadline_ && now >= *st->deadline_))) {
        st->idled_out_ = true;
        st->wake_.wake();
      }
    }
    if (active_ > 0) {
      idle_since_ = now;
    } else if (!closing && now - idle_since_ > options_.header_timeout) {
      closing = true;
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      kick();
    }
  }
}

void Conn::launch_ready() {
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto& st : ready) {
    ++running_;
    ++active_;
    boost::asio::co_spawn(ex_, run_stream(shared_from_this(), st),
                          boost::asio::bind_cancellation_slot(st->cancel_.slot(), [self = shared_from_this(), st](
                                                                                       std::exception_ptr) {
                            --self->running_;
                            --self->active_;
                            self->idle_since_ = Clock::now();
                            self->forget(st);
                            self->handlers_done_.cancel();
                          }));
  }
}

void Conn::forget(const std::shared_ptr<H2Stream>& st) {
  st->handler_done_ = true;
  auto it = streams_.find(st->id_);
  if (it != streams_.end() && it->second == st && (st->closed_ || over_)) streams_.erase(it);
}

asio::awaitable<void> Conn::run_stream(std::shared_ptr<Conn> self, std::shared_ptr<H2Stream> st) {
  if (self->over_) co_return;
  st->task_running_ = true;
  struct Ended {
    H2Stream& st;
    ~Ended() { st.task_running_ = false; }
  } ended{*st};
  const http::verb method = http::string_to_verb(st->method_);
  Response res;
  if (st->too_large_) {
    res = Response::empty(431);
  } else {
    self->work_begins();
    struct Worked {
      Conn& conn;
      ~Worked() { conn.work_ends(); }
    } worked{*self};
    Request req(*st, method, st->target_, self->peer_);
    res = co_await self->router_->serve(req);
  }
  if (self->over_ || st->closed_) co_return;
  // The rest of the body is not read: its bytes reopen the windows at once.
  st->handler_done_ = true;
  if (st->pending_.size() > 0) self->consumed(st->id_, st->pending_.size());
  st->pending_.clear();
  co_await self->answer(*st, res, method == http::verb::head);
}

asio::awaitable<void> Conn::answer(H2Stream& st, Response& res, bool head_only) {
  std::vector<std::pair<std::string, std::string>> head;
  head.emplace_back(":status", std::to_string(res.status));
  for (const auto& [name, value] : res.headers) {
    std::string lower = to_lower_ascii(name);
    if (connection_specific(lower) || lower == "content-length") continue;
    head.emplace_back(std::move(lower), value);
  }
  if (!res.stream) head.emplace_back("content-length", std::to_string(res.body.size()));
  std::vector<nghttp2_nv> nva;
  nva.reserve(head.size());
  for (const auto& [name, value] : head) nva.push_back(header(name, value));

  const bool has_body = !head_only && (res.stream || !res.body.empty());
  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = &read_body;
  if (!res.stream) {
    st.out_ = std::move(res.body);
    st.out_eof_ = true;
  }
  st.out_progress_ = Clock::now();
  if (nghttp2_submit_response(session_, st.id_, nva.data(), nva.size(), has_body ? &provider : nullptr) != 0) {
    reset(st.id_, NGHTTP2_INTERNAL_ERROR);
    co_return;
  }
  kick();

  // Until the stream ends: pieces of a streamed body as nghttp2 takes them,
  // and no wait past the write time-out for a client that takes nothing.
  bool failed = false;
  while (!st.closed_ && !over_) {
    if (has_body && res.stream && !st.out_eof_ && !failed && st.out_off_ == st.out_.size()) {
      std::optional<std::string> piece;
      try {
        piece = co_await res.stream();
      } catch (...) {
        failed = true;
      }
      if (st.closed_ || over_) break;
      if (failed) {
        reset(st.id_, NGHTTP2_INTERNAL_ERROR);  // cut off: the client sees no proper end
        continue;
      }
      st.out_ = piece ? std::move(*piece) : std::string();
      st.out_off_ = 0;
      if (!piece) st.out_eof_ = true;
      if (std::exchange(st.out_deferred_, false)) nghttp2_session_resume_data(session_, st.id_);
      kick();
      continue;
    }
    st.out_wake_.expires_at(st.out_progress_ + options_.write_idle_timeout);
    auto [ec] = co_await st.out_wake_.async_wait(as_tuple(use_awaitable));
    if (!ec && !st.closed_ && Clock::now() - st.out_progress_ >= options_.write_idle_timeout) {
      reset(st.id_, NGHTTP2_CANCEL);
      break;
    }
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
      break;
    }
  }
}

}  // namespace

std::shared_ptr<Http2Connection> Http2Connection::make(TlsStream& stream, std::shared_ptr<const Router> router,
                                                       const ServerOptions& options, tcp::endpoint peer,
                                                       std::shared_ptr<Seat> seat) {
  return std::make_shared<Conn>(stream, std::move(router), options, std::move(peer), std::move(seat));
}

}  // namespace lv::lan
