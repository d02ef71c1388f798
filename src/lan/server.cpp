#include "lan/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <mutex>

#include "base/text.hpp"
#include "core/fd.hpp"
#include "lan/http2.hpp"
#include "lan/tls.hpp"

namespace lv::lan {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kPieceBytes = 128 * 1024;
constexpr std::size_t kHeadBytes = 16 * 1024;
constexpr int kBacklog = 128;
constexpr auto kAcceptRetry = 50ms;
// How often a newcomer in line for a seat looks again, and how many its
// address may hold already (a peer asks and sends at once).
constexpr auto kLineStep = 20ms;
constexpr std::size_t kLineHeld = 4;
constexpr auto kCloseTimeout = 5s;
// How long the rest of a body is read and dropped after an answer that came
// before it (a refusal, a cancel, a full disk).
constexpr auto kLingerTime = 2s;

std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

}  // namespace

std::chrono::steady_clock::time_point body_deadline(const ServerOptions& options, std::uint64_t size) {
  const auto per_rate = std::chrono::milliseconds(size * 1000 / std::max<std::size_t>(options.buffered_body_rate, 1));
  return std::chrono::steady_clock::now() + options.buffered_body_time + per_rate;
}

// ---------------------------------------------------------------------------
// Responses and refusals

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::json(unsigned status, const ordered_json& value) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = wire_text(value);
  return r;
}

Response Response::plain(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

void require_json_content_type(const Request& req) {
  auto it = req.headers().find(http::field::content_type);
  if (it != req.headers().end()) {
    std::string_view value = it->value();
    const std::string mime = to_lower_ascii(trim_ascii(value.substr(0, value.find(';'))));
    constexpr std::string_view kApplication = "application/";
    if (starts_with(mime, kApplication)) {
      const std::string_view subtype = std::string_view(mime).substr(kApplication.size());
      if (subtype == "json" || (subtype.size() > 5 && ends_with(subtype, "+json"))) return;
    }
  }
  throw Rejection(Response::plain(415, "Expected request with `Content-Type: application/json`"));
}

void reject_json_body(const WireError& e) {
  if (e.syntax()) {
    throw Rejection(Response::plain(400, std::string("Failed to parse the request body as JSON: ") + e.what()));
  }
  throw Rejection(
      Response::plain(422, std::string("Failed to deserialize the JSON body into the target type: ") + e.what()));
}

void reject_query(const ReadError& e) {
  throw Rejection(Response::plain(400, std::string("Failed to deserialize query string: ") + e.what()));
}

// ---------------------------------------------------------------------------
// Router

void Router::get(const std::string& path, Handler handler) { routes_[path].get = std::move(handler); }
void Router::post(const std::string& path, Handler handler) { routes_[path].post = std::move(handler); }

Router::Match Router::match(http::verb method, std::string_view path) const {
  auto it = routes_.find(path);
  if (it == routes_.end()) return {nullptr, Response::empty(404)};
  const Route& r = it->second;
  if ((method == http::verb::get || method == http::verb::head) && r.get) return {&r.get, {}};
  if (method == http::verb::post && r.post) return {&r.post, {}};
  Response refusal = Response::empty(405);
  refusal.headers.emplace_back("Allow", r.get && r.post ? "GET, HEAD, POST" : r.get ? "GET, HEAD" : "POST");
  return {nullptr, std::move(refusal)};
}

asio::awaitable<Response> Router::serve(Request& req) const {
  Match m = match(req.method(), req.path());
  if (m.handler == nullptr) co_return std::move(m.refusal);
  try {
    co_return co_await (*m.handler)(req);
  } catch (const Rejection& r) {
    co_return r.response();
  } catch (...) {
    co_return Response::empty(500);
  }
}

// ---------------------------------------------------------------------------
// Stop handle

struct ServerHandle::State {
  std::mutex mu;
  bool stopped = false;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void()>> closers;
};

ServerHandle::ServerHandle() : state_(std::make_shared<State>()) {}

void ServerHandle::stop() const {
  std::map<std::uint64_t, std::function<void()>> closers;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    closers.swap(state_->closers);
  }
  for (auto& [id, close] : closers) close();
}

bool ServerHandle::stopped() const {
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

std::uint64_t ServerHandle::on_stop(std::function<void()> close) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stopped) {
      const std::uint64_t id = ++state_->next;
      state_->closers.emplace(id, std::move(close));
      return id;
    }
  }
  close();
  return 0;
}

void ServerHandle::forget(std::uint64_t id) const {
  std::lock_guard lock(state_->mu);
  state_->closers.erase(id);
}

// ---------------------------------------------------------------------------
// One connection

using Stream = TlsStream;

class Connection final : public Exchange, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ssl::context> tls, std::shared_ptr<const Router> router,
             const ServerOptions& options, std::shared_ptr<Seat> seat)
      : tls_(std::move(tls)),
        stream_(std::move(socket), *tls_),
        router_(std::move(router)),
        options_(options),
        seat_(std::move(seat)),
        buffer_(kHeaderLimit + kPieceBytes) {
    // Reads are sized by the buffer's free room: left to grow on demand it stays at
    // 512 bytes. A head fits this; a body the parser takes apart gets its
    // room when it first comes, so an idle connection holds little.
    buffer_.reserve(kHeadBytes);
    boost::system::error_code ec;
    peer_ = tcp_layer().socket().remote_endpoint(ec);
  }

  boost::asio::any_io_executor executor() { return stream_.get_executor(); }
  boost::asio::cancellation_slot cancel_slot() { return cancel_.slot(); }

  // On the connection's strand: the peer sees the connection end at once,
  // and whatever the handler waits for is cancelled.
  void drop() {
    dropped_ = true;
    if (h2_) h2_->drop();
    boost::system::error_code ec;
    tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp_layer().socket().close(ec);
    // Only a running task is cancelled: asio's spawn, cancelled before the
    // task's first step, throws out of its own frame and ends the process.
    if (running_) cancel_.emit(boost::asio::cancellation_type::terminal);
  }

  static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
    if (self->dropped_) co_return;
    self->running_ = true;
    struct Ended {
      bool& running;
      ~Ended() { running = false; }
    } ended{self->running_};
    co_await self->serve();
  }

  const http::fields& headers() const override { return parser_->get(); }

  asio::awaitable<std::optional<std::string>> read_piece() override {
    if (body_done()) co_return std::nullopt;
    std::string piece(direct_left_ ? std::min<std::uint64_t>(*direct_left_, kPieceBytes) : kPieceBytes, '\0');
    const std::size_t got = co_await read_into(piece.data(), piece.size());
    if (got == 0) co_return std::nullopt;
    piece.resize(got);
    co_return piece;
  }

  asio::awaitable<std::size_t> read_into(char* out, std::size_t room) override {
    if (room == 0 || body_done()) co_return 0;
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      tcp_layer().expires_after(options_.write_idle_timeout);
      auto [ec, n] = co_await http::async_write(stream_, go_on, as_tuple(use_awaitable));
      if (ec) fail_body(ec);
    }
    if (direct_left_) co_return co_await read_direct(out, room);
    if (buffer_.capacity() < kPieceBytes) buffer_.reserve(kPieceBytes);
    for (;;) {
      auto& body = parser_->get().body();
      body.data = out;
      body.size = room;
      body.more = true;
      expire_body();
      seat_->waiting();
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, as_tuple(use_awaitable));
      seat_->working();
      const std::size_t got = room - parser_->get().body().size;
      parser_->get().body().data = nullptr;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) fail_body(ec);
      if (got > 0) co_return got + parse_arrived(out + got, room - got);
      if (parser_->is_done()) co_return 0;
    }
  }

  bool peer_gone() override {
    if (dropped_ || broken_) return true;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(tcp_layer().socket().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
    return info.tcpi_state != TCP_ESTABLISHED;
  }

  // A body of declared length bypasses the parser: TLS decrypts it straight
  // into `out`. Whatever has arrived is taken at once, without a round
  // through the executor for each 16 KiB record; only an empty socket waits.
  asio::awaitable<std::size_t> read_direct(char* out, std::size_t room) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, *direct_left_));
    std::size_t have = 0;
    if (buffer_.size() > 0) {  // came in with the head
      have = boost::asio::buffer_copy(boost::asio::buffer(out, want), buffer_.data());
      buffer_.consume(have);
    }
    have += read_arrived(out + have, want - have);
    while (have == 0) {
      expire_body();
      seat_->waiting();
      auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(out, want), as_tuple(use_awaitable));
      seat_->working();
      if (n == 0 && ec) fail_body(ec);
      have = n + read_arrived(out + n, want - n);
    }
    *direct_left_ -= have;
    co_return have;
  }

  // Decrypted bytes that are there now; stops at a record still on its way
  // (the socket does not block).
  std::size_t read_arrived(char* out, std::size_t room) {
    std::size_t have = 0;
    while (have < room) {
      boost::system::error_code ec;
      const std::size_t n = stream_.read_some(boost::asio::buffer(out + have, room - have), ec);
      have += n;
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
      if (ec) fail_body(ec);
      if (n == 0) break;
    }
    return have;
  }

  // The same for a body the parser takes apart (chunked).
  std::size_t parse_arrived(char* out, std::size_t room) {
    std::size_t have = 0;
    while (have < room && !parser_->is_done()) {
      boost::system::error_code ec;
      auto& body = parser_->get().body();
      body.data = out + have;
      body.size = room - have;
      body.more = true;
      http::read_some(stream_, buffer_, *parser_, ec);
      const std::size_t more = (room - have) - parser_->get().body().size;
      parser_->get().body().data = nullptr;
      have += more;
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) fail_body(ec);
      if (more == 0) break;
    }
    return have;
  }

  bool body_done() const { return direct_left_ ? *direct_left_ == 0 : parser_->is_done(); }

  std::optional<std::uint64_t> content_length() const override {
    const auto declared = parser_->content_length();
    return declared ? std::optional<std::uint64_t>(*declared) : std::nullopt;
  }

  void bound_body(std::uint64_t size) override { body_deadline_ = body_deadline(options_, size); }

  std::function<void()> ender() override {
    return [ex = executor(), weak = weak_from_this()] {
      boost::asio::post(ex, [weak] {
        if (auto c = weak.lock()) c->drop();
      });
    };
  }

 private:
  beast::tcp_stream& tcp_layer() { return stream_.next_layer(); }

  // A body read waits until bytes come, for the idle bound at most, and not
  // past the whole body's time.
  void expire_body() {
    const auto idle = std::chrono::steady_clock::now() + options_.body_idle_timeout;
    tcp_layer().expires_at(body_deadline_ ? std::min(idle, *body_deadline_) : idle);
  }

  // A body that does not parse leaves the connection able to carry a
  // refusal; one whose connection broke or stalled does not.
  [[noreturn]] void fail_body(const boost::system::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_chunk).category()) broken_ = true;
    throw boost::system::system_error(ec);
  }

  asio::awaitable<void> serve() {
    tcp_layer().expires_after(options_.handshake_timeout);
    auto [hs] = co_await stream_.async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
    if (hs) co_return;
    // Reads in a burst take what has arrived and stop at would_block; every
    // wait is asynchronous.
    boost::system::error_code nb;
    tcp_layer().socket().non_blocking(true, nb);
    if (nb) co_return;
    switch (co_await opening()) {
      case Opening::gone:
        co_return;
      case Opening::http2:
        // Its own time-outs from here on.
        tcp_layer().expires_never();
        h2_ = Http2Connection::make(stream_, router_, options_, peer_, seat_);
        {
          std::string already = beast::buffers_to_string(buffer_.data());
          buffer_.consume(buffer_.size());
          co_await h2_->serve(std::move(already));
        }
        co_return;
      case Opening::http1:
        break;
    }
    for (;;) {
      parser_.emplace();
      parser_->header_limit(kHeaderLimit);
      parser_->body_limit(boost::none);  // buffered bodies are bounded where they are read
      tcp_layer().expires_after(options_.header_timeout);
      seat_->waiting();
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, *parser_, as_tuple(use_awaitable));
      if (ec) co_return;
      seat_->working();

      const auto& head = parser_->get();
      const unsigned version = head.version();
      const bool wants_keep_alive = head.keep_alive();
      const bool head_only = head.method() == http::verb::head;
      expect_continue_ = version >= 11 && to_lower_ascii(trim_ascii(head[http::field::expect])) == "100-continue";
      continue_sent_ = false;
      direct_left_.reset();
      body_deadline_.reset();
      if (!parser_->is_done() && !parser_->chunked() && parser_->content_length()) {
        direct_left_ = *parser_->content_length();
      }

      Request req(*this, head.method(), std::string(head.target()), peer_);
      Response res = co_await router_->serve(req);
      if (dropped_ || broken_) co_return;
      const bool unread = !body_done();
      bool keep_alive = wants_keep_alive && !unread;
      if (!co_await write_response(res, version, head_only, keep_alive)) co_return;
      if (unread) co_await linger();
      if (!keep_alive) break;
    }
    tcp_layer().expires_after(kCloseTimeout);
    seat_->waiting();
    co_await stream_.async_shutdown(as_tuple(use_awaitable));
  }

  // After an answer that came before the whole body: what the sender still
  // sends is read and dropped until it stops, closes, or the time is up.
  // Closed at once over unread bytes, the connection would be reset, and
  // with the reset the sender loses the answer it has not read yet.
  asio::awaitable<void> linger() {
    if (expect_continue_ && !continue_sent_) co_return;  // no body is on its way
    buffer_.consume(buffer_.size());
    std::array<char, 16 * 1024> sink;
    tcp_layer().expires_at(std::chrono::steady_clock::now() + kLingerTime);
    while (!direct_left_ || *direct_left_ > 0) {
      auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(sink), as_tuple(use_awaitable));
      if (ec || dropped_) co_return;
      if (direct_left_) *direct_left_ -= std::min<std::uint64_t>(n, *direct_left_);
    }
  }

  enum class Opening { http1, http2, gone };

  // HTTP/2 when the first bytes are its preface (whatever ALPN chose), else
  // HTTP/1.1; what was read stays in the buffer.
  asio::awaitable<Opening> opening() {
    for (;;) {
      const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
      if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) co_return Opening::http1;
      if (n == kHttp2Preface.size()) co_return Opening::http2;
      tcp_layer().expires_after(options_.header_timeout);
      auto [ec, got] = co_await stream_.async_read_some(buffer_.prepare(kHeadBytes), as_tuple(use_awaitable));
      buffer_.commit(got);
      if (got == 0 && ec) co_return Opening::gone;
    }
  }

  template <class Message>
  void fill_head(Message& m, const Response& res, bool keep_alive) {
    for (const auto& [name, value] : res.headers) m.insert(name, value);
    m.keep_alive(keep_alive);
  }

  // False when the connection failed; `keep_alive` may turn false (a stream
  // to an HTTP/1.0 client ends with the connection).
  asio::awaitable<bool> write_response(Response& res, unsigned version, bool head_only, bool& keep_alive) {
    const auto status = static_cast<http::status>(res.status);
    tcp_layer().expires_after(options_.write_idle_timeout);
    if (head_only || res.stream) {
      // The head alone, then (for a stream) its pieces.
      const bool chunked = res.stream && version >= 11;
      if (res.stream && !chunked) keep_alive = false;
      http::response<http::empty_body> h{status, version};
      fill_head(h, res, keep_alive);
      if (chunked) {
        h.chunked(true);
      } else if (!res.stream) {
        h.content_length(res.body.size());
      }
      http::response_serializer<http::empty_body> sr{h};
      auto [ec, n] = co_await http::async_write_header(stream_, sr, as_tuple(use_awaitable));
      if (ec) co_return false;
      if (head_only) co_return true;
      for (;;) {
        std::optional<std::string> piece;
        try {
          piece = co_await res.stream();
        } catch (...) {
          co_return false;  // cut off: the peer sees no proper end
        }
        if (!piece) break;
        if (piece->empty()) continue;
        tcp_layer().expires_after(options_.write_idle_timeout);
        auto [wec, wn] = chunked ? co_await boost::asio::async_write(stream_, http::make_chunk(boost::asio::buffer(*piece)),
                                                                    as_tuple(use_awaitable))
                                 : co_await boost::asio::async_write(stream_, boost::asio::buffer(*piece),
                                                                    as_tuple(use_awaitable));
        if (wec) co_return false;
      }
      if (chunked) {
        tcp_layer().expires_after(options_.write_idle_timeout);
        auto [lec, ln] = co_await boost::asio::async_write(stream_, http::make_chunk_last(), as_tuple(use_awaitable));
        if (lec) co_return false;
      }
      co_return true;
    }
    http::response<http::string_body> r{status, version};
    fill_head(r, res, keep_alive);
    r.body() = std::move(res.body);
    r.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream_, r, as_tuple(use_awaitable));
    co_return !ec;
  }

  std::shared_ptr<ssl::context> tls_;
  Stream stream_;
  std::shared_ptr<const Router> router_;
  ServerOptions options_;
  // Waiting from the accept through the handshake and each head, and while
  // a body does not come.
  std::shared_ptr<Seat> seat_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  // Body bytes still to come of a request with a declared length.
  std::optional<std::uint64_t> direct_left_;
  std::optional<std::chrono::steady_clock::time_point> body_deadline_;
  tcp::endpoint peer_;
  boost::asio::cancellation_signal cancel_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool broken_ = false;
  bool dropped_ = false;
  bool running_ = false;  // between the task's first step and its end
  std::shared_ptr<Http2Connection> h2_;
};

// ---------------------------------------------------------------------------
// Request

Request::Request(Exchange& conn, http::verb method, std::string target, tcp::endpoint peer,
                 std::shared_ptr<BodyBudget> budget)
    : conn_(conn), method_(method), target_(std::move(target)), peer_(std::move(peer)), budget_(std::move(budget)) {}

Request::~Request() {
  if (hold_) budget_->close(*hold_);
}

std::string_view Request::path() const {
  return std::string_view(target_).substr(0, target_.find('?'));
}

std::string_view Request::query() const {
  const std::size_t q = target_.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target_).substr(q + 1);
}

const http::fields& Request::headers() const { return conn_.headers(); }

asio::awaitable<std::optional<std::string>> Request::read_piece() { return conn_.read_piece(); }

asio::awaitable<std::size_t> Request::read_into(char* out, std::size_t room) { return conn_.read_into(out, room); }

bool Request::peer_gone() const { return conn_.peer_gone(); }

asio::awaitable<std::string> Request::read_body(std::size_t limit) {
  const auto too_long = [] {
    return Rejection(Response::plain(413, "Failed to buffer the request body: length limit exceeded"));
  };
  const auto declared = conn_.content_length();
  if (declared && *declared > limit) throw too_long();
  conn_.bound_body(declared.value_or(limit));
  if (budget_ && !hold_) hold_ = budget_->open(peer_.address(), conn_.ender());
  std::string body;
  for (;;) {
    std::optional<std::string> piece;
    try {
      if (hold_) budget_->waiting(*hold_);
      piece = co_await conn_.read_piece();
    } catch (const boost::system::system_error& e) {
      throw Rejection(Response::plain(400, "Failed to buffer the request body: " + e.code().message()));
    }
    if (!piece) break;
    if (piece->size() > limit - body.size()) throw too_long();
    body += *piece;
    // What the body takes in memory, not only its length, counts.
    if (hold_ && body.capacity() > held_) {
      if (!budget_->take(*hold_, body.capacity() - held_)) {
        throw Rejection(Response::plain(503, "Too many request bodies held at once"));
      }
      held_ = body.capacity();
    }
  }
  co_return body;
}

// ---------------------------------------------------------------------------
// What requests hold

std::shared_ptr<BodyBudget::Hold> BodyBudget::open(const boost::asio::ip::address& who, std::function<void()> end) {
  auto hold = std::make_shared<Hold>();
  hold->who = who;
  hold->since = Clock::now();
  hold->end = std::move(end);
  std::lock_guard lock(mu_);
  by_address_[who].holds.push_back(hold.get());
  return hold;
}

bool BodyBudget::take(Hold& hold, std::size_t n) {
  std::vector<std::function<void()>> ends;
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    if (!hold.open) return false;
    Holder& mine = by_address_[hold.who];
    if (n <= per_address_ - mine.bytes) {
      // Room in all is made by the longest-waiting bodies of whoever holds
      // the most, while it holds more than an even share of all and this
      // address would not: past their shares, two that hold the most would
      // end each other's in turn.
      while (n > total_ - held_) {
        Holder* most = nullptr;
        std::size_t holding = mine.bytes == 0 ? 1 : 0;
        for (auto& [address, holder] : by_address_) {
          if (holder.bytes > 0) ++holding;
          if (&holder != &mine && (most == nullptr || holder.bytes > most->bytes)) most = &holder;
        }
        const std::size_t share = total_ / holding;
        if (most == nullptr || most->bytes <= share || mine.bytes + n > share) break;
        Hold* oldest = nullptr;
        for (Hold* h : most->holds) {
          if (h->bytes > 0 && (oldest == nullptr || h->since < oldest->since)) oldest = h;
        }
        if (oldest == nullptr) break;
        ends.push_back(std::move(oldest->end));
        drop(*oldest);
      }
      if (n <= total_ - held_) {
        mine.bytes += n;
        hold.bytes += n;
        held_ += n;
        taken = true;
      }
    }
  }
  for (auto& end : ends) {
    if (end) end();
  }
  return taken;
}

void BodyBudget::waiting(Hold& hold) {
  std::lock_guard lock(mu_);
  hold.since = Clock::now();
}

void BodyBudget::close(Hold& hold) {
  std::lock_guard lock(mu_);
  drop(hold);
}

void BodyBudget::drop(Hold& hold) {
  if (!hold.open) return;
  hold.open = false;
  hold.end = nullptr;
  auto it = by_address_.find(hold.who);
  if (it == by_address_.end()) return;
  Holder& holder = it->second;
  holder.bytes -= hold.bytes;
  held_ -= hold.bytes;
  hold.bytes = 0;
  std::erase(holder.holds, &hold);
  if (holder.holds.empty()) by_address_.erase(it);
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::shared_ptr<BodyBudget> BodyBudget::process() {
  static const auto budget = std::make_shared<BodyBudget>(16u << 20, 32u << 20);
  return budget;
}

// ---------------------------------------------------------------------------
// Admission

namespace {
constexpr std::size_t kFewSeats = 2;
}  // namespace

std::shared_ptr<Seat> Admission::admit(const boost::asio::ip::address& from, bool known, std::function<void()> end) {
  std::lock_guard lock(mu_);
  auto [at, fresh] = by_address_.try_emplace(from);
  Holder& mine = at->second;
  mine.known = known;
  const std::size_t have = mine.seats.size();
  const auto refuse = [&]() -> std::shared_ptr<Seat> {
    if (mine.seats.empty()) by_address_.erase(at);
    return nullptr;
  };
  if (have >= per_address_) return refuse();
  if (open_ >= total_) {
    // The seat of the connection waiting longest of the address holding the
    // most; a known peer's within its share are not taken.
    const bool shares = shares_kept();
    const Holder* most = nullptr;
    std::shared_ptr<Seat> victim;
    std::optional<Seat::Clock::time_point> victim_since;
    for (const auto& [address, holder] : by_address_) {
      if (&holder == &mine) continue;
      if (shares && holder.known && holder.seats.size() <= known_share_) continue;
      if (most != nullptr && holder.seats.size() < most->seats.size()) continue;
      std::shared_ptr<Seat> oldest;
      std::optional<Seat::Clock::time_point> oldest_since;
      for (const auto& seat : holder.seats) {
        const auto since = seat->waiting_since();
        if (since && (!oldest_since || *since < *oldest_since)) {
          oldest = seat;
          oldest_since = since;
        }
      }
      if (!oldest) continue;
      if (most == nullptr || holder.seats.size() > most->seats.size() || *oldest_since < *victim_since) {
        most = &holder;
        victim = std::move(oldest);
        victim_since = oldest_since;
      }
    }
    // An address of one or two gives its seats only past their grace: a peer
    // asks and sends at once.
    const bool within_share = shares && known && have < known_share_;
    if (victim != nullptr && (most->seats.size() <= kFewSeats || (!within_share && have + 1 >= most->seats.size()))) {
      victim = nullptr;
    }
    if (victim == nullptr) {
      // Among equals: the one that has waited longest, once past its grace.
      Seat::Clock::time_point oldest = Seat::Clock::now() - grace_;
      for (const auto& [address, holder] : by_address_) {
        if (shares && holder.known && holder.seats.size() <= known_share_) continue;
        for (const auto& seat : holder.seats) {
          if (const auto since = seat->waiting_since(); since && *since <= oldest) {
            victim = seat;
            oldest = *since;
          }
        }
      }
    }
    if (victim == nullptr) return refuse();
    const std::function<void()> end_victim = std::move(victim->end_);
    drop_seat(victim);
    if (end_victim) end_victim();
  }
  auto seat = std::make_shared<Seat>(from);
  seat->end_ = std::move(end);
  seat->streams_ = mine.streams;
  mine.seats.push_back(seat);
  ++open_;
  return seat;
}

void Admission::release(const std::shared_ptr<Seat>& seat) {
  std::lock_guard lock(mu_);
  drop_seat(seat);
}

std::size_t Admission::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t Admission::held_by(const boost::asio::ip::address& from) const {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(from);
  return it == by_address_.end() ? 0 : it->second.seats.size();
}

// Whether the seats that known peers keep come to at most half of all.
bool Admission::shares_kept() const {
  std::size_t kept = 0;
  for (const auto& [address, holder] : by_address_) {
    if (holder.known) kept += std::min(holder.seats.size(), known_share_);
  }
  return kept <= total_ / 2;
}

void Admission::drop_seat(const std::shared_ptr<Seat>& seat) {
  if (seat->ended_) return;
  seat->ended_ = true;
  seat->end_ = nullptr;
  auto it = by_address_.find(seat->from());
  if (it == by_address_.end()) return;
  auto& seats = it->second.seats;
  std::erase(seats, seat);
  --open_;
  if (seats.empty()) by_address_.erase(it);
}

// ---------------------------------------------------------------------------
// The listener

namespace {

asio::awaitable<std::optional<ServerError>> serve(Runtime& rt, std::shared_ptr<ssl::context> tls,
                                                  std::shared_ptr<const Router> router, ServerHandle handle,
                                                  ServerOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (handle.stopped()) co_return std::nullopt;
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  const tcp::endpoint where(options.address, options.port);
  boost::system::error_code ec;
  acceptor->open(where.protocol(), ec);
  close_on_exec(acceptor->native_handle());
  if (!ec) acceptor->set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(where, ec);
  if (!ec) acceptor->listen(kBacklog, ec);
  if (ec) co_return ServerError{ec == boost::asio::error::address_in_use, os_error_text(ec)};

  const std::uint64_t stop_id = handle.on_stop([ex, acceptor] {
    boost::asio::post(ex, [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  });
  if (options.on_listening) options.on_listening(acceptor->local_endpoint(ec));

  auto open = std::make_shared<Admission>(options.max_connections, options.max_connections_per_address,
                                          options.known_peer_share, options.seat_grace);
  boost::asio::steady_timer pause(ex);
  while (!handle.stopped()) {
    auto [aec, socket] =
        co_await acceptor->async_accept(boost::asio::make_strand(rt.pinned_io()), as_tuple(use_awaitable));
    if (handle.stopped()) break;
    if (aec) {
      pause.expires_after(kAcceptRetry);
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    close_on_exec(socket.native_handle());
    boost::system::error_code remote_ec;
    const boost::asio::ip::address from = socket.remote_endpoint(remote_ec).address();
    if (remote_ec) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const auto conn_ex = socket.get_executor();
    auto ender = std::make_shared<std::weak_ptr<Connection>>();
    const auto end = [conn_ex, ender] {
      boost::asio::post(conn_ex, [ender] {
        if (auto c = ender->lock()) c->drop();
      });
    };
    const bool known = options.known_peer && options.known_peer(from);
    std::shared_ptr<Seat> seat = open->admit(from, known, end);
    // All seats taken by connections within their grace: a newcomer of an
    // address that holds few waits for the first to pass it, and the others
    // wait behind it in the listener's queue, in the order they came.
    // Refused at once, it would race the many that retry at once.
    const auto line_end = std::chrono::steady_clock::now() + options.seat_wait;
    while (!seat && !handle.stopped() && open->held_by(from) < kLineHeld &&
           std::chrono::steady_clock::now() < line_end) {
      pause.expires_after(kLineStep);
      co_await pause.async_wait(as_tuple(use_awaitable));
      seat = open->admit(from, known, end);
    }
    if (!seat) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Small frames (HTTP/2 window updates, a head before its body) go out at
    // once: held back for the peer's delayed ACK, each would stall a sender
    // that waits on it for ~40 ms.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    auto conn = std::make_shared<Connection>(std::move(socket), tls, router, options, seat);
    *ender = conn;
    const std::uint64_t id = handle.on_stop(end);
    // The handler holds the connection: the spawn uses its cancellation
    // slot until the very end, after the task's own hold is gone.
    boost::asio::co_spawn(conn_ex, Connection::run(conn),
                          boost::asio::bind_cancellation_slot(conn->cancel_slot(),
                                                              [open, seat, handle, id, conn](std::exception_ptr) {
                                                                open->release(seat);
                                                                handle.forget(id);
                                                              }));
  }
  handle.forget(stop_id);
  boost::system::error_code ignored;
  acceptor->close(ignored);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<ServerError>> start_server(Runtime& rt, std::string cert_pem, std::string key_pem,
                                                         std::shared_ptr<const Router> router, ServerHandle handle,
                                                         ServerOptions options) {
  if (handle.stopped()) co_return std::nullopt;
  std::shared_ptr<ssl::context> tls;
  try {
    tls = co_await run_blocking(rt, [&] { return server_tls_context(cert_pem, key_pem); });
  } catch (const std::exception& e) {
    co_return ServerError{false, e.what()};
  }
  // The listener and its stop run on one strand.
  co_return co_await boost::asio::co_spawn(boost::asio::make_strand(rt.io()),
                                           serve(rt, std::move(tls), std::move(router), std::move(handle),
                                                 std::move(options)),
                                           use_awaitable);
}

}  // namespace lv::lan
