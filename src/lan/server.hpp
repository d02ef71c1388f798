#pragma once
// The LAN HTTPS server: TLS from the device's identity, HTTP/1.1 with
// keep-alive or HTTP/2 (ALPN "h2", then "http/1.1"; a client that opens with
// the HTTP/2 preface gets HTTP/2), a router of exact paths, bounded request
// reading, and a stop handle that drops the listener and every connection at
// once.
//
// Route handlers are coroutines on the shared runtime. What the server reads
// before a handler runs is bounded: headers (64 KiB, within 10 s), buffered
// bodies (2,097,152 bytes, within 10 s and a second per 64 KiB they
// declare); a streamed body ends when no byte comes for 60 s. Admission is
// fair: one address holds at most 16 of the 128 connections, and a
// connection that has not finished its handshake within 4 s is closed. When
// all are taken, a newcomer ends the connection that has waited longest on
// its peer of the address holding the most, or else one that has waited
// past a short grace (Admission). An HTTP/2 connection runs at most 100
// requests at once, and so do all the connections of one address together.
// Bodies read whole hold at most 16 MiB per address and 32 MiB in the
// process at a time; past that the longest-waiting body of the address
// holding the most gives way, or the request is answered 503 (BodyBudget).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "bridge/record.hpp"
#include "core/runtime.hpp"
#include "lan/messages.hpp"

namespace lv::lan {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Bodies read whole are at most this long.
inline constexpr std::size_t kBufferedBodyLimit = 2'097'152;

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set: the body comes piece by piece (sent chunked) instead of `body`;
  // nullopt ends it, an exception cuts the connection.
  std::function<asio::awaitable<std::optional<std::string>>()> stream;

  static Response empty(unsigned status);
  // Compact JSON, "application/json".
  static Response json(unsigned status, const ordered_json& value);
  // "text/plain; charset=utf-8".
  static Response plain(unsigned status, std::string text);
};

// The server's own refusal of a request before (or instead of) its
// handler's answer.
class Rejection : public std::exception {
 public:
  explicit Rejection(Response response) : response_(std::move(response)) {}
  const Response& response() const { return response_; }
  const char* what() const noexcept override { return "request refused"; }

 private:
  Response response_;
};

// What carries one request: an HTTP/1.1 connection or an HTTP/2 stream.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const http::fields& headers() const = 0;
  virtual asio::awaitable<std::optional<std::string>> read_piece() = 0;
  virtual asio::awaitable<std::size_t> read_into(char* out, std::size_t room) = 0;
  // The body's declared length, when it has one.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  virtual bool peer_gone() = 0;
  // The whole body, of `size` bytes, must come within the server's time for
  // it: a read still waiting then fails as a stalled one does.
  virtual void bound_body(std::uint64_t size) = 0;
  // Ends the body from any thread, without blocking: the read that waits
  // for it fails and the peer sees the end (on HTTP/2: of its stream).
  virtual std::function<void()> ender() = 0;
};

// The bytes of bodies read whole that requests hold at once: per address
// and in all. One for the process, shared by every server. It is shared as
// the seats are: when a body would pass the bound in all, the body that has
// waited longest on its peer, of the address holding the most, gives way
// (it is ended) while that address holds more than an even share of the
// bound and the newcomer's would hold no more than that with it; a few
// addresses that send bodies and stall cannot hold every other peer's out.
class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // One body's share; the budget's own, under its lock.
  struct Hold {
    boost::asio::ip::address who;
    std::size_t bytes = 0;
    Clock::time_point since;  // waits on its peer since
    std::function<void()> end;
    bool open = true;
  };

  BodyBudget(std::size_t per_address, std::size_t total) : per_address_(per_address), total_(total) {}
  // A share for a body from `who`. `end`, which must not block, ends that
  // body when it gives way to another.
  std::shared_ptr<Hold> open(const boost::asio::ip::address& who, std::function<void()> end);
  // `n` more bytes for `hold`; false (and nothing taken) past a bound that
  // no other body gives way for, or once the hold gave way.
  bool take(Hold& hold, std::size_t n);
  // The body waits on its peer from now.
  void waiting(Hold& hold);
  // The body is done: its bytes come back.
  void close(Hold& hold);
  std::size_t held() const;

  static std::shared_ptr<BodyBudget> process();

 private:
  struct Holder {
    std::size_t bytes = 0;
    std::vector<Hold*> holds;
  };
  void drop(Hold& hold);

  mutable std::mutex mu_;
  std::size_t per_address_;
  std::size_t total_;
  std::size_t held_ = 0;
  std::map<boost::asio::ip::address, Holder> by_address_;
};

// What admission knows of one open connection: whether it waits on its
// peer (a TLS handshake, a request head, an idle keep-alive, a body that
// does not come) and since when. The connection tells it; admission reads
// it from another strand.
class Seat {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Seat(boost::asio::ip::address from) : from_(std::move(from)) { waiting(); }

  // Waits on the peer from now, or from when it began to wait already.
  void waiting() {
    Clock::rep none = 0;
    since_.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
  }
  void working() { since_.store(0); }
  // Since when it waits on its peer; nullopt while it works.
  std::optional<Clock::time_point> waiting_since() const {
    const Clock::rep at = since_.load();
    if (at == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }
  const boost::asio::ip::address& from() const { return from_; }

  // One more HTTP/2 request of its address at once, over all the address's
  // connections; false (none taken) when it runs `bound` already.
  bool take_stream(std::size_t bound) {
    std::size_t now = streams_->load();
    while (now < bound && !streams_->compare_exchange_weak(now, now + 1)) {
    }
    return now < bound;
  }
  void give_stream() { streams_->fetch_sub(1); }

 private:
  friend class Admission;
  boost::asio::ip::address from_;
  std::atomic<Clock::rep> since_{0};
  // Shared by the seats of one address.
  std::shared_ptr<std::atomic<std::size_t>> streams_ = std::make_shared<std::atomic<std::size_t>>(0);
  // Admission's own, under its lock.
  std::function<void()> end_;
  bool ended_ = false;
};

// The open connections, in all and per remote address. While there is room,
// every address gets up to its bound. When all are taken, a newcomer takes
// the seat of the connection that has waited longest on its peer, of the
// address holding the most, when that address holds more than two and more
// than the newcomer's would with it: many addresses of one machine cannot
// lock out a neighbour, however they are grouped, and equals do not take
// turns ending each other's fresh connections. Else the connection that has
// waited on its peer longest, when that is past `grace`, gives its seat
// whatever its address: many addresses of a connection or two each cannot
// hold every seat with connections that do nothing. A peer the runtime knows by
// its fingerprint keeps up to `known_share` connections that no newcomer
// ends, and gets in up to that share whatever the others hold; known peers
// together keep at most half of all seats so.
class Admission {
 public:
  Admission(std::size_t total, std::size_t per_address, std::size_t known_share,
            std::chrono::milliseconds grace = std::chrono::seconds(2))
      : total_(total), per_address_(per_address), known_share_(known_share), grace_(grace) {}

  // A seat for a connection from `from`, or null (refused). `end`, which
  // must not block, ends the connection when a newcomer takes its seat.
  std::shared_ptr<Seat> admit(const boost::asio::ip::address& from, bool known, std::function<void()> end);
  // The connection ended; a seat already taken from it is not counted twice.
  void release(const std::shared_ptr<Seat>& seat);
  std::size_t open() const;
  // The connections of `from` open now.
  std::size_t held_by(const boost::asio::ip::address& from) const;

 private:
  struct Holder {
    bool known = false;
    std::vector<std::shared_ptr<Seat>> seats;
    std::shared_ptr<std::atomic<std::size_t>> streams = std::make_shared<std::atomic<std::size_t>>(0);
  };
  bool shares_kept() const;
  void drop_seat(const std::shared_ptr<Seat>& seat);

  mutable std::mutex mu_;
  std::size_t total_;
  std::size_t per_address_;
  std::size_t known_share_;
  std::chrono::milliseconds grace_;
  std::size_t open_ = 0;
  std::map<boost::asio::ip::address, Holder> by_address_;
};

// One request as a handler sees it. The body is read through it, at most
// once, either whole or piece by piece.
class Request {
 public:
  Request(Exchange& exchange, http::verb method, std::string target, tcp::endpoint peer,
          std::shared_ptr<BodyBudget> budget = BodyBudget::process());

  http::verb method() const { return method_; }
  const std::string& target() const { return target_; }
  std::string_view path() const;
  std::string_view query() const;  // without "?"; empty when there is none
  const http::fields& headers() const;
  // The remote address of the connection that carried the request.
  const tcp::endpoint& peer() const { return peer_; }

  // The next piece of the body as it arrives; nullopt at its end. Throws
  // boost::system::system_error when the connection breaks or stalls.
  asio::awaitable<std::optional<std::string>> read_piece();
  // The same into `out`: the count of bytes put there, 0 at the body's end
  // (or when `room` is 0).
  asio::awaitable<std::size_t> read_into(char* out, std::size_t room);

  // The whole body, at most `limit` bytes; throws Rejection 413 ("…length
  // limit exceeded") past it, 400 when it cannot be read, 503 when the
  // bodies held for its address or for the process are at their bound
  // (the bytes count as held until the request ends). A body that does not
  // come whole within its time, or that gives way to another's, fails as a
  // broken one (400).
  asio::awaitable<std::string> read_body(std::size_t limit = kBufferedBodyLimit);

  // True once the peer closed or reset the connection (on HTTP/2: the
  // stream), or the server dropped it: for a handler that holds its answer
  // back.
  bool peer_gone() const;

 private:
  Exchange& conn_;
  http::verb method_;
  std::string target_;
  tcp::endpoint peer_;
  std::shared_ptr<BodyBudget> budget_;
  std::shared_ptr<BodyBudget::Hold> hold_;  // of `budget_`, once the body is read whole
  std::size_t held_ = 0;                     // bytes taken through it

 public:
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// Exact paths (the query is not part of the match). A GET route answers
// HEAD with the same head and no body; another method gets 405 with Allow;
// an unknown path 404; both with empty bodies.
class Router {
 public:
  void get(const std::string& path, Handler handler);
  void post(const std::string& path, Handler handler);

  // The answer to `req`, whatever carries it: its handler's, the response of
  // a Rejection it throws, 500 when it fails otherwise, or the refusal.
  asio::awaitable<Response> serve(Request& req) const;

 private:
  struct Match {
    const Handler* handler = nullptr;  // null: answer `refusal`
    Response refusal;
  };
  Match match(http::verb method, std::string_view path) const;

  struct Route {
    Handler get;
    Handler post;
  };
  std::map<std::string, Route, std::less<>> routes_;
};

// "Expected request with `Content-Type: application/json`" (415) unless
// the content type is application/json or an application/*+json type.
void require_json_content_type(const Request& req);

// 400 "Failed to parse the request body as JSON: …" or 422 "Failed to
// deserialize the JSON body into the target type: …".
[[noreturn]] void reject_json_body(const WireError& e);
// 400 "Failed to deserialize query string: …".
[[noreturn]] void reject_query(const ReadError& e);

// The body as a JSON record, refused as the JSON extractor of the routes
// does: 415, then 413/400 while buffering, then 400/422.
template <Record T>
asio::awaitable<T> read_json_body(Request& req) {
  require_json_content_type(req);
  const std::string body = co_await req.read_body();
  try {
    co_return read_wire<T>(body);
  } catch (const WireError& e) {
    reject_json_body(e);
  }
}

// The query as a record, or 400.
template <Record T>
T read_query_of(const Request& req) {
  try {
    return read_query<T>(req.query());
  } catch (const ReadError& e) {
    reject_query(e);
  }
}

// Where and how long the server waits.
struct ServerOptions {
  boost::asio::ip::address address = boost::asio::ip::address_v4::any();
  std::uint16_t port = kLanPort;
  // A well-behaved peer on the LAN takes milliseconds for either; the
  // bounds only cut off clients that hold a connection without using it.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(4)};
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds body_idle_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds write_idle_timeout{std::chrono::seconds(60)};
  // A body read whole comes within this, and a second more for each
  // `buffered_body_rate` bytes it declares (its limit when it declares
  // none): one that trickles ends, whatever each read waits.
  std::chrono::milliseconds buffered_body_time{std::chrono::seconds(10)};
  std::size_t buffered_body_rate = 64 * 1024;
  std::size_t max_connections = 128;
  // Connections of one remote address at once: no peer takes the others'
  // share, however many it opens.
  std::size_t max_connections_per_address = 16;
  // Whether an address is that of a peer the runtime knows by its
  // fingerprint, and how many of its connections no newcomer ends.
  std::function<bool(const boost::asio::ip::address&)> known_peer;
  std::size_t known_peer_share = 4;
  // How long a connection may wait on its peer (idle, in its handshake, its
  // head or its body) before it gives its seat to a newcomer of any address
  // when all are taken. A newcomer of an address that holds few waits in
  // line for a seat up to `seat_wait`.
  std::chrono::milliseconds seat_grace{std::chrono::seconds(2)};
  std::chrono::milliseconds seat_wait{std::chrono::seconds(3)};
  // Requests of one HTTP/2 connection served at once, and of one address
  // over all its connections; more are refused.
  std::size_t max_streams = 100;
  std::size_t max_streams_per_address = 100;
  // Called once the listener is bound, with its address.
  std::function<void(const tcp::endpoint&)> on_listening;
};

// Stops a server from any thread: the listener closes and every open
// connection is dropped at once, in the middle of whatever it does. A handle
// fired before its server starts makes the start end at once.
class ServerHandle {
 public:
  ServerHandle();
  void stop() const;
  bool stopped() const;

  // Used by the server: `close` runs once on stop (at once when stopped
  // already); the id unregisters it.
  std::uint64_t on_stop(std::function<void()> close) const;
  void forget(std::uint64_t id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct ServerError {
  bool address_in_use = false;
  // The failure's own text; for an operating-system error its message and
  // " (os error N)".
  std::string text;
};

// When a body of `size` bytes read whole from now must have come.
std::chrono::steady_clock::time_point body_deadline(const ServerOptions& options, std::uint64_t size);

// Builds the TLS configuration from the PEM texts (on the blocking pool),
// binds (SO_REUSEADDR, backlog 128) and serves until `handle` stops it:
// then nullopt. A TLS configuration that cannot be built, or a failure to
// bind or serve, ends it with the error.
asio::awaitable<std::optional<ServerError>> start_server(Runtime& rt, std::string cert_pem,
                                                         std::string key_pem,
                                                         std::shared_ptr<const Router> router,
                                                         ServerHandle handle, ServerOptions options = {});

}  // namespace lv::lan
