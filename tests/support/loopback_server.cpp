/*
 * Plays scripted HTTP answers from one background thread. The constructor binds, listens and
 * starts that thread on an io_context, where an accept loop spawns a session coroutine per
 * connection. serve_requests() then reads requests in turn, asks the matching handler for a
 * script, logs the request and carries the script out. Test threads meet the server thread in
 * State, whose mutex guards the routes, log and counters and whose condition variable wakes the
 * wait methods. Coroutines hold raw State pointers, so the destructor must join the thread before
 * it frees State.
 */
#include "support/loopback_server.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace lv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower() is undefined for the negative values that a plain char
    // can hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> param(std::string_view header, std::string_view key) {
  // key="value" or key=value inside a header value
  std::size_t pos = 0;
  // In form-data; name="pack"; filename="a.zip" the key name skips the first item, which has no
  // '=', and yields pack from the second. Whole keys are compared, so filename is not mistaken for
  // name.
  while (pos < header.size()) {
    std::size_t semi = header.find(';', pos);
    std::string_view item = header.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && iequals(item.substr(0, eq), key)) {
      std::string_view v = item.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<MultipartRecord> parse_multipart(std::string_view content_type, std::string_view body) {
  std::vector<MultipartRecord> out;
  auto boundary = param(content_type, "boundary");
  if (!boundary || content_type.find("multipart/") == std::string_view::npos) return out;
  const std::string delim = "--" + *boundary;
  // With boundary X and the body "--X\r\nA: 1\r\n\r\nhi\r\n--X--", the part's headers start at 5,
  // head_end is 9 and next is 15, so the data is the 15 - 9 - 4 = 2 bytes "hi". The scan resumes
  // at 17, meets the closing delimiter and stops.
  std::size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    if (body.substr(pos, 2) == "\r\n") pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    // The line break before a delimiter belongs to the delimiter, so searching for both together
    // keeps it out of the data. A part with no delimiter after it is dropped.
    const std::size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string_view::npos) break;
    MultipartRecord part;
    std::string_view head = body.substr(pos, head_end - pos);
    std::size_t line_start = 0;
    while (line_start <= head.size()) {
      std::size_t line_end = head.find("\r\n", line_start);
      std::string_view line = head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                                          : line_end - line_start);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (iequals(name, "Content-Disposition")) {
          part.name = param(value, "name").value_or("");
          part.filename = param(value, "filename");
        } else if (iequals(name, "Content-Type")) {
          part.content_type = std::string(value);
        }
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 2;
    }
    part.data = std::string(body.substr(head_end + 4, next - head_end - 4));
    out.push_back(std::move(part));
    pos = next + 2;
    pos = body.find(delim, pos);
  }
  return out;
}

struct LoopbackServer::State {
  // Declared before the io_context: TLS streams in pending coroutines are
  // destroyed with it and need the context until then.
  std::optional<asio::ssl::context> ssl;
  // Only the thread started in the constructor runs this context, so handlers and sessions take
  // turns and never run in parallel.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, RouteHandler> routes;
  std::vector<RecordedRequest> requests;
  std::size_t accepted = 0;
  std::size_t closed = 0;
  bool stopping = false;

  // Returns a copy and releases the mutex before the handler runs, so a handler may itself call
  // route(), and a route can be replaced while a request is being answered.
  RouteHandler find_route(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    auto it = routes.find({method, path});
    if (it == routes.end()) return nullptr;
    return it->second;
  }

  // pred runs with mu held: it reads the fields directly, and a method that locks mu would
  // deadlock inside it. A condition already met returns true at once.
  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }

  void note_closed() {
    std::lock_guard lock(mu);
    if (stopping) return;
    ++closed;
    cv.notify_all();
  }
};

namespace {

using State = LoopbackServer::State;

template <class Stream>
asio::awaitable<void> serve_requests(State* st, Stream& stream, std::size_t conn_id) {
  // Lives across requests because one read may already take in the start of the next request.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each request needs a new one; the limits are raised
    // above Beast's defaults.
    http::request_parser<http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    parser.header_limit(1024 * 1024);
    // Throws when the client closes or breaks the connection, which is how the loop ends for a
    // connection kept alive.
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    auto req = parser.release();

    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    const auto q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
    rec.version = static_cast<int>(req.version());
    for (const auto& field : req) {
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    rec.body = req.body();
    if (auto ct = rec.header("Content-Type")) rec.parts = parse_multipart(*ct, rec.body);
    rec.connection = conn_id;

    RouteHandler handler = st->find_route(rec.method, rec.path);
    ScriptedResponse script;
    if (handler) {
      // Runs before the request is logged, so a test that has seen the request arrive can count on
      // the handler's effects.
      script = handler(rec);
    } else {
      script.status = 404;
    }
    {
      std::lock_guard lock(st->mu);
      // Logged ahead of any drop, stall, gate or delay, so a wait can return while the answer is
      // still held back.
      st->requests.push_back(rec);
      st->cv.notify_all();
    }

    if (script.drop) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (script.stall) {
      // This never expires, so the coroutine stays suspended until the server is destroyed. No
      // read is pending meanwhile, so a client that hangs up now does not add to the closed count.
      timer.expires_at(asio::steady_timer::time_point::max());
      co_await timer.async_wait(asio::use_awaitable);
      co_return;
    }
    while (script.hold && !script.hold->is_open()) {
      // Gate is a bare flag with nothing to wait on, hence the polling. The timer suspends this
      // session alone, where a blocking wait would halt every connection.
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (script.delay.count() > 0) {
      timer.expires_after(script.delay);
      co_await timer.async_wait(asio::use_awaitable);
    }

    const bool keep_alive = req.keep_alive() && !script.close;
    if (script.chunks.empty()) {
      http::response<http::string_body> res{static_cast<http::status>(script.status), req.version()};
      // insert() keeps repeated names as separate fields, where set() would replace the earlier
      // one.
      for (const auto& [k, v] : script.headers) res.insert(k, v);
      res.body() = script.body;
      res.keep_alive(keep_alive);
      res.prepare_payload();
      if (req.method() == http::verb::head) res.content_length(script.body.size());
      co_await http::async_write(stream, res, asio::use_awaitable);
    } else {
      // The head is written on its own so that it can reach the client before the first chunk's
      // delay; the chunks are then framed by hand.
      http::response<http::empty_body> res{static_cast<http::status>(script.status), req.version()};
      for (const auto& [k, v] : script.headers) res.insert(k, v);
      res.keep_alive(keep_alive);
      res.chunked(true);
      http::response_serializer<http::empty_body> sr{res};
      co_await http::async_write_header(stream, sr, asio::use_awaitable);
      // A chunk of size 0 marks the end of a chunked body, so an empty body must not be sent as
      // one.
      if (!script.body.empty()) {
        co_await asio::async_write(stream, http::make_chunk(asio::buffer(script.body)), asio::use_awaitable);
      }
      for (const StreamChunk& c : script.chunks) {
        if (c.delay.count() > 0) {
          timer.expires_after(c.delay);
          co_await timer.async_wait(asio::use_awaitable);
        }
        // The delay applies once, before the first copy: "ab" with repeat 3 is one pause and three
        // chunks, and repeat 0 is a pause alone.
        for (std::size_t i = 0; i < c.repeat; ++i) {
          co_await asio::async_write(stream, http::make_chunk(asio::buffer(c.data)), asio::use_awaitable);
        }
      }
      co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
    }
    if (!keep_alive) co_return;
  }
}

asio::awaitable<void> session(State* st, tcp::socket socket, std::size_t conn_id) {
  try {
    if (st->ssl) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *st->ssl);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await serve_requests(st, stream, conn_id);
    } else {
      co_await serve_requests(st, socket, conn_id);
      // Taking an error code keeps a failed shutdown from throwing, which would count it as a
      // close by the client.
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_send, ec);
    }
  } catch (const std::exception&) {
    // Reached when a handshake, read or write fails. A session that the server ends itself, by
    // drop or close, returns normally and is not counted.
    st->note_closed();
  }
}

asio::awaitable<void> accept_loop(State* st) {
  for (;;) {
    tcp::socket socket = co_await st->acceptor.async_accept(asio::use_awaitable);
    std::size_t id;
    {
      std::lock_guard lock(st->mu);
      id = ++st->accepted;
      st->cv.notify_all();
    }
    asio::co_spawn(st->io, session(st, std::move(socket), id), asio::detached);
  }
}

}  // namespace

LoopbackServer::LoopbackServer(std::optional<TlsIdentity> tls) : state_(std::make_unique<State>()) {
  if (tls) {
    tls_ = true;
    state_->ssl.emplace(asio::ssl::context::tls_server);
    state_->ssl->use_certificate_chain(asio::buffer(tls->cert_pem));
    state_->ssl->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the kernel choose, and the real number is read back after the bind. Listening
  // begins before the constructor returns, so clients can connect straight away.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // Spawned before run(), which would return at once if the context had no work.
  asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
  thread_ = std::thread([st = state_.get()] {
    // An exception leaving a thread's function would terminate the whole test process.
    try {
      st->io.run();
    } catch (...) {
    }
  });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(state_->mu);
    // Set before the stop so that a session failing during shutdown is not counted as closed by
    // the client.
    state_->stopping = true;
  }
  state_->io.stop();
  thread_.join();
  // Destroying the io_context destroys the pending sessions and closes
  // their sockets, so a client sees every connection end here.
  state_.reset();
}

std::string LoopbackServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackServer::connect_to(const std::vector<std::string>& hosts, unsigned short port) const {
  std::string entries;
  for (const std::string& host : hosts) {
    if (!entries.empty()) entries += ',';
    entries += host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(port_);
  }
  return entries;
}

void LoopbackServer::route(const std::string& method, const std::string& path, ScriptedResponse response) {
  // Each request gets its own copy of the response, but a Gate in it is shared, so one open()
  // releases them all.
  route(method, path, [response](const RecordedRequest&) { return response; });
}

void LoopbackServer::route(const std::string& method, const std::string& path, RouteHandler handler) {
  std::lock_guard lock(state_->mu);
  // Registering the same method and path again replaces the handler. Paths match exactly, with the
  // query left out.
  state_->routes[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::size_t LoopbackServer::connections_accepted() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

std::size_t LoopbackServer::connections_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

bool LoopbackServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  // The total runs from the server's start, not from this call, and the same holds for the other
  // waits.
  return state_->wait(timeout, [&] { return state_->requests.size() >= n; });
}

bool LoopbackServer::wait_for_path(const std::string& path, std::size_t n, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] {
    return static_cast<std::size_t>(std::count_if(state_->requests.begin(), state_->requests.end(),
                                                  [&](const RecordedRequest& r) { return r.path == path; })) >= n;
  });
}

bool LoopbackServer::wait_for_accepted(std::size_t n, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->accepted >= n; });
}

bool LoopbackServer::wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->closed >= n; });
}

}  // namespace lv::test
