// The browser door: loopback HTTP for the embedded page and the asset
// protocol, and a WebSocket for the bridge. A one-time token in the printed
// URL is traded for an HttpOnly, SameSite=Strict cookie; every request must
// then carry the cookie, a loopback Host and (when sent) our own Origin.
#include "shell/serve/serve.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/context.hpp"
#include "core/fd.hpp"
#include "core/page_lock.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "migrate/migrate.hpp"
#include "platform/data_dir.hpp"
#include "platform/opener.hpp"
#include "shell/common/asset_protocol.hpp"
#include "shell/common/bridge_session.hpp"
#include "shell/common/door_commands.hpp"
#include "shell/common/embedded.hpp"

namespace lv::shell {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

constexpr std::size_t kMaxRangeBytes = 32u * 1024 * 1024;
constexpr const char* kCookieName = "lv_session";

bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

class ServeShell : public ShellHooks {
 public:
  explicit ServeShell(asio::io_context& main_io) : main_io_(main_io) {}
  void focus_main() override {}
  bool request_exit(int code) override {
    exit_code_ = code;
    asio::post(main_io_, [this] { main_io_.stop(); });
    return true;
  }
  int exit_code() const { return exit_code_; }

 private:
  asio::io_context& main_io_;
  std::atomic<int> exit_code_{0};
};

class WsConnection;

// What the pages together may leave unread before their next messages
// wait: the bytes of replies and messages not sent yet, and calls not
// answered yet (each may still bring a reply of any size). One bound for
// the whole process, however many WebSockets share it.
constexpr std::size_t kMaxUnsentBytes = 64u * 1024 * 1024;
constexpr std::int64_t kMaxUnansweredCalls = 64;

struct UnreadBudget {
  std::atomic<std::size_t> unsent_bytes{0};
  std::atomic<std::int64_t> posted{0};  // read, not yet handed to a session
  std::shared_ptr<std::atomic<std::int64_t>> unanswered = std::make_shared<std::atomic<std::int64_t>>(0);

  // Streams hold their next message past this.
  bool over_bytes() const { return unsent_bytes.load() > kMaxUnsentBytes; }
  // No call but a cancel is taken past this.
  bool over() const { return over_bytes() || posted.load() + unanswered->load() >= kMaxUnansweredCalls; }
};

// The calls a page may still make while the bound holds its others back:
// those that stop what fills it.
bool is_cancel_message(std::string_view text) {
  try {
    const json m = json::parse(text);
    if (!m.is_object() || m.value("t", "") != "invoke") return false;
    const std::string cmd = m.value("cmd", "");
    return cmd == "relay_stream_cancel" || cmd == "lan_cancel";
  } catch (const json::exception&) {
    return false;
  }
}

// A page at this door, as the data directory's lock sees it: the
// connections that carry its id (a script bundle of its own in the same page
// shares it) and have spoken. It lets go when the last of them has closed.
class ServePage : public PageLock::Page {
 public:
  void hand_over(std::string_view by) override;
  void stop() override;
  void add(std::weak_ptr<WsConnection> c) {
    std::lock_guard lock(mu_);
    connections_.push_back(std::move(c));
    ++open_;
  }
  // Whether that was the last of its connections.
  bool closed_one() {
    std::lock_guard lock(mu_);
    return --open_ == 0;
  }

 private:
  std::vector<std::shared_ptr<WsConnection>> live();
  std::mutex mu_;
  std::vector<std::weak_ptr<WsConnection>> connections_;
  int open_ = 0;
};

struct ServerState {
  ServerState(Dispatcher& d, SessionHub& h, asio::io_context& m, AppContext& c, PageLock& l)
      : dispatcher(d), hub(h), main_io(m), ctx(c), lock(l) {}
  Dispatcher& dispatcher;
  SessionHub& hub;
  asio::io_context& main_io;
  AppContext& ctx;
  // The page that holds the data directory: the last one to speak, here or
  // behind another door. An older page is told and stops, so that no two
  // pages write the same stores each from its own copy.
  PageLock& lock;
  unsigned short port = 0;
  std::string token;
  std::string session;
  std::atomic<bool> token_used{false};
  std::vector<std::string> hosts;
  std::vector<std::string> origins;
  std::mutex pages_mu;
  std::map<std::string, std::shared_ptr<ServePage>> pages;  // by id, while one of its connections is open
  std::shared_ptr<UnreadBudget> unread = std::make_shared<UnreadBudget>();
};

// While the pages are past the bound, as much of a page's next message is
// read as a cancel needs.
constexpr std::size_t kHeldMessageBytes = 4096;

// One WebSocket carrying the bridge protocol.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(ServerState& st, tcp::socket sock, std::string page)
      : st_(st), unread_(st.unread), ws_(std::move(sock)), page_(std::move(page)) {}
  ~WsConnection() { unread_->unsent_bytes -= unsent_bytes_; }

  asio::awaitable<void> run(http::request<http::string_body> req) {
    auto self = shared_from_this();
    struct MarkClosed {
      WsConnection& c;
      ~MarkClosed() { c.leave_page(); }
    } mark{*this};
    ws_.read_message_max(kMaxBridgeMessage);
    // A reply goes out as one frame: cut into the default 4 KB frames, a
    // 10 MB reply costs the page thousands of frames to join.
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    co_await ws_.async_accept(req, use_awaitable);
    std::weak_ptr<WsConnection> weak = self;
    BridgeSession::Limits limits;
    limits.unanswered = st_.unread->unanswered;
    limits.held = [unread = st_.unread] { return unread->over_bytes(); };
    session_ = std::make_shared<BridgeSession>(
        st_.dispatcher,
        [weak](std::string text) {
          if (auto c = weak.lock()) c->send(std::move(text));
        },
        [](const std::string& cmd, const json& args, std::shared_ptr<Reply> reply) {
          // The browser owns its window and its dialogs; only the version and the
          // path look-up of the page's own save prompt are answered here.
          if (cmd == "app_version") {
            reply->resolve(LUMAVESTA_VERSION);
          } else if (!handle_common_door_command(cmd, args, *reply)) {
            reply->reject(command_not_found_text(cmd));
          }
        },
        std::move(limits));
    st_.hub.add(session_);
    beast::flat_buffer buf;
    asio::steady_timer pause(ws_.get_executor());
    bool holds_door = false;
    UnreadBudget& unread = *st_.unread;
    for (;;) {
      // Pages that send and never read: while their unsent replies, or
      // their unanswered calls, are past the bound, a page's next message
      // is read only as far as a cancel goes, and taken only when it is one;
      // the rest waits until they drain as the pages read.
      bool whole = false;
      while (unread.over() && !whole && buf.size() < kHeldMessageBytes) {
        auto [ec, n] = co_await ws_.async_read_some(buf, kHeldMessageBytes - buf.size(), asio::as_tuple(use_awaitable));
        if (ec) co_return;
        whole = ws_.is_message_done();
      }
      if (!whole || !is_cancel_message(beast::buffers_to_string(buf.data()))) {
        while (unread.over()) {
          pause.expires_after(std::chrono::milliseconds(10));
          co_await pause.async_wait(asio::as_tuple(use_awaitable));
          if (!ws_.is_open()) co_return;
        }
        if (!whole) {
          auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(use_awaitable));
          if (ec) break;
        }
      }
      std::string text = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      if (!holds_door) {
        holds_door = true;
        co_await take_door();
      }
      auto session = session_;
      auto budget = st_.unread;
      ++budget->posted;
      asio::post(st_.main_io, [session, budget, text = std::move(text)] {
        session->on_message(text);
        --budget->posted;
      });
    }
  }

  void send(std::string text) {
    // Counted at once: a stream holds its next message on it.
    unread_->unsent_bytes += text.size();
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->unsent_bytes_ += text.size();
      self->queue_.push_back(std::move(text));
      if (!self->writing_) self->write_next();
    });
  }

 private:
  // Makes this page the one that holds the data directory. The page that
  // held it, in this process or another, is told {"t":"taken","by":"tab"};
  // this page's first message waits until that page has written what it held
  // and let go, or until its time is up, when it is stopped: what it sent
  // before comes first, so this page reads the stores as the other one left them.
  asio::awaitable<void> take_door() {
    {
      std::lock_guard lock(st_.pages_mu);
      auto& p = st_.pages[page_];
      if (!p) p = std::make_shared<ServePage>();
      p->add(weak_from_this());
      door_ = p;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          st_.lock.take(door_, page_, [h] { asio::post(std::move(*h)); });
        },
        use_awaitable);
  }

  // The connection has ended, every message it read handed on. The page's
  // last connection lets go of the data directory once those messages have
  // reached the dispatcher.
  void leave_page() {
    closed_ = true;
    if (!door_ || !door_->closed_one()) return;
    {
      std::lock_guard lock(st_.pages_mu);
      auto it = st_.pages.find(page_);
      if (it != st_.pages.end() && it->second == door_) st_.pages.erase(it);
    }
    asio::post(st_.main_io, [&lock = st_.lock, page = door_] { lock.let_go(page); });
  }

 public:
  void told_taken(std::string_view by) {
    if (!closed_) send(dump_compact(json{{"t", "taken"}, {"by", by}}));
  }

  void close_now() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  void write_next() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->sent(self->queue_.front().size());
      self->queue_.pop_front();
      if (ec) {
        // The page is gone: what it never read no longer counts.
        for (const std::string& unsent : self->queue_) self->sent(unsent.size());
        self->queue_.clear();
        self->writing_ = false;
        return;
      }
      self->write_next();
    });
  }

  void sent(std::size_t bytes) {
    unsent_bytes_ -= bytes;
    unread_->unsent_bytes -= bytes;
  }

  ServerState& st_;
  std::shared_ptr<UnreadBudget> unread_;
  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<BridgeSession> session_;
  std::deque<std::string> queue_;
  std::size_t unsent_bytes_ = 0;  // of queue_, on the connection's strand
  bool writing_ = false;
  std::atomic<bool> closed_{false};
  std::string page_;
  std::shared_ptr<ServePage> door_;  // once it has spoken
};

std::vector<std::shared_ptr<WsConnection>> ServePage::live() {
  std::lock_guard lock(mu_);
  return still_alive(connections_);
}

void ServePage::hand_over(std::string_view by) {
  for (const auto& c : live()) c->told_taken(by);
}

void ServePage::stop() {
  for (const auto& c : live()) c->close_now();
}

std::string_view header(const http::request<http::string_body>& req, http::field f) {
  auto it = req.find(f);
  return it == req.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
}

bool has_session_cookie(const ServerState& st, const http::request<http::string_body>& req) {
  for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
    std::string_view cookies(it->value().data(), it->value().size());
    while (!cookies.empty()) {
      auto semi = cookies.find(';');
      std::string_view pair = trim_ascii(cookies.substr(0, semi));
      cookies = semi == std::string_view::npos ? std::string_view() : cookies.substr(semi + 1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == kCookieName &&
          equal_secret(pair.substr(eq + 1), st.session)) {
        return true;
      }
    }
  }
  return false;
}

bool in_list(const std::vector<std::string>& list, std::string_view v) {
  for (const auto& x : list) {
    if (x == v) return true;
  }
  return false;
}

std::optional<std::string_view> query_param(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
  }
  return std::nullopt;
}

using Response = http::response<http::string_body>;

Response plain(const http::request<http::string_body>& req, http::status status, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// What a browser gets without a session: a used link, another start's, or none.
// Small and whole in itself: no script, nothing fetched.
Response link_spent(const http::request<http::string_body>& req) {
  Response res = plain(req, http::status::forbidden,
                       "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width\"><title>链接已失效</title><style>"
                       ":root{color-scheme:light dark}"
                       "body{margin:0;min-height:100vh;display:grid;place-items:center;"
                       "font:15px/1.6 system-ui,sans-serif;background:#f2f2f7;color:#1c1c1e}"
                       "main{max-width:420px;margin:24px;padding:24px 28px;border-radius:16px;background:#fff;"
                       "box-shadow:0 1px 3px rgba(0,0,0,.08)}"
                       "h1{margin:0 0 8px;font-size:18px}p{margin:8px 0 0;color:#3a3a3c}"
                       "code{padding:1px 6px;border-radius:6px;background:rgba(120,120,128,.16)}"
                       "@media (prefers-color-scheme:dark){body{background:#000;color:#f2f2f7}"
                       "main{background:#1c1c1e}p{color:#c7c7cc}}"
                       "</style></head><body><main><h1>这个链接已失效</h1>"
                       "<p>启动时打印的链接只能打开一次。它已经用过了，或者不是这一次启动打印的。</p>"
                       "<p>在终端里再运行一次 <code>lumavesta serve</code>，用它打印的新链接打开。</p>"
                       "</main></body></html>");
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

// Serves a local file through the asset protocol; returns false when the
// response was already written as a whole-file body.
asio::awaitable<void> serve_asset(ServerState& st, beast::tcp_stream& stream,
                                  const http::request<http::string_body>& req, std::string_view encoded) {
  std::optional<std::string_view> range;
  if (auto r = header(req, http::field::range); !r.empty()) range = r;
  AssetAnswer a = resolve_asset(st.ctx, encoded, range);
  std::string_view origin = header(req, http::field::origin);
  auto common = [&](auto& res) {
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::accept_ranges, "bytes");
    res.set("X-Content-Type-Options", "nosniff");
    if (!origin.empty()) res.set(http::field::access_control_allow_origin, origin);
    res.keep_alive(req.keep_alive());
  };
  if (a.status == 200 && req.method() == http::verb::get) {
    http::response<http::file_body> res{http::status::ok, req.version()};
    beast::error_code ec;
    beast::file file;
    file.native_handle(a.fd->release());
    res.body().reset(std::move(file), ec);
    if (!ec) {
      res.set(http::field::content_type, a.mime);
      common(res);
      res.prepare_payload();
      co_await http::async_write(stream, res, use_awaitable);
      co_return;
    }
    a.status = 404;
  }
  Response res{static_cast<http::status>(a.status), req.version()};
  common(res);
  if (a.status == 200 || a.status == 206) {
    res.set(http::field::content_type, a.mime);
    // A whole file goes out in full (HEAD says so); a range is cut to the cap.
    std::uint64_t length = a.status == 200 ? a.length : std::min<std::uint64_t>(a.length, kMaxRangeBytes);
    if (a.status == 206) {
      res.set(http::field::content_range, "bytes " + std::to_string(a.offset) + "-" +
                                              std::to_string(a.offset + length - 1) + "/" +
                                              std::to_string(a.total));
    }
    if (req.method() == http::verb::get) {
      std::string body(length, '\0');
      std::size_t got = 0;
      while (got < length) {
        const ssize_t n = ::pread(a.fd->get(), body.data() + got, length - got, static_cast<off_t>(a.offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      body.resize(got);
      res.body() = std::move(body);
      res.prepare_payload();
    } else {
      res.content_length(length);
    }
  } else {
    if (!a.content_range.empty()) res.set(http::field::content_range, a.content_range);
    res.prepare_payload();
  }
  co_await http::async_write(stream, res, use_awaitable);
}

asio::awaitable<void> handle_connection(ServerState& st, tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    parser.header_limit(16 * 1024);
    stream.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read(stream, buf, parser, asio::as_tuple(use_awaitable));
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    std::string_view target(req.target().data(), req.target().size());
    // Which of two Host headers counts is up to each reader: refuse the question.
    if (req.count(http::field::host) > 1) {
      co_await http::async_write(stream, plain(req, http::status::bad_request, "bad request"), use_awaitable);
      co_return;
    }
    std::string_view host = header(req, http::field::host);
    std::string_view origin = header(req, http::field::origin);

    bool host_ok = in_list(st.hosts, host);
    bool origin_ok = origin.empty() || in_list(st.origins, origin);
    if (!host_ok || !origin_ok) {
      co_await http::async_write(stream, plain(req, http::status::forbidden, "forbidden"), use_awaitable);
      co_return;
    }

    bool authed = has_session_cookie(st, req);
    if (!authed) {
      auto token = query_param(target, "token");
      bool path_is_root = target.substr(0, target.find('?')) == "/";
      if (token && path_is_root && equal_secret(*token, st.token) && !st.token_used.exchange(true)) {
        Response res{http::status::see_other, req.version()};
        res.set(http::field::location, "/");
        res.set(http::field::set_cookie,
                std::string(kCookieName) + "=" + st.session + "; HttpOnly; SameSite=Strict; Path=/");
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        co_await http::async_write(stream, res, use_awaitable);
        if (!req.keep_alive()) co_return;
        continue;
      }
      co_await http::async_write(stream, link_spent(req), use_awaitable);
      co_return;
    }

    std::string_view path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(req)) {
      if (path != "/__bridge" || origin.empty()) {
        co_await http::async_write(stream, plain(req, http::status::forbidden, "forbidden"), use_awaitable);
        co_return;
      }
      stream.expires_never();
      // The page's id, or one of this connection's own.
      std::string page(query_param(target, "page").value_or(""));
      const bool page_ok = page.size() >= 8 && page.size() <= 64 &&
                           std::all_of(page.begin(), page.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
      if (!page_ok) page = "connection-" + random_hex(8);
      auto conn = std::make_shared<WsConnection>(st, stream.release_socket(), std::move(page));
      co_await conn->run(std::move(req));
      co_return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      co_await http::async_write(stream, plain(req, http::status::method_not_allowed, "method not allowed"),
                                 use_awaitable);
      co_return;
    }
    if (starts_with(path, "/__asset/")) {
      co_await serve_asset(st, stream, req, path.substr(9));
    } else if (auto file = find_page_file(path)) {
      Response res{http::status::ok, req.version()};
      std::string_view name = path == "/" ? "/index.html" : path;
      res.set(http::field::content_type, mime_for(name));
      res.set("X-Content-Type-Options", "nosniff");
      // A compressed file goes out as stored to a client that takes Brotli,
      // decoded for this response alone otherwise.
      bool send_stored = file->brotli && accepts_brotli(header(req, http::field::accept_encoding));
      if (file->brotli) res.set(http::field::vary, "Accept-Encoding");
      if (send_stored) res.set(http::field::content_encoding, "br");
      res.set(http::field::cache_control, ends_with(name, ".html") ? "no-store" : "max-age=31536000, immutable");
      if (ends_with(name, ".html")) {
        std::string self = "ws://" + std::string(host);
        res.set("Content-Security-Policy", content_security_policy(self, "'self'"));
      }
      res.keep_alive(req.keep_alive());
      if (req.method() == http::verb::get) {
        res.body() = send_stored ? std::string(file->data) : embedded_bytes(*file);
      }
      res.prepare_payload();
      if (req.method() == http::verb::head) res.content_length(send_stored ? file->data.size() : file->size);
      co_await http::async_write(stream, res, use_awaitable);
    } else {
      co_await http::async_write(stream, plain(req, http::status::not_found, "not found"), use_awaitable);
    }
    if (!req.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(ServerState& st, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(st.ctx.runtime().io()),
                                                     asio::as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    close_on_exec(sock.native_handle());
    asio::co_spawn(sock.get_executor(), handle_connection(st, std::move(sock)), asio::detached);
  }
}

}  // namespace

int run_serve(int argc, char** argv) {
  unsigned short port = 0;
  bool open_browser = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      std::string_view v = argv[++i];
      unsigned p = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), p);
      if (ec != std::errc() || ptr != v.data() + v.size() || p > 65535) {
        std::cerr << "invalid port: " << v << "\n";
        return 2;
      }
      port = static_cast<unsigned short>(p);
    } else if (a == "--open") {
      open_browser = true;
    } else {
      std::cerr << "usage: lumavesta serve [--port N] [--open]\n";
      return 2;
    }
  }

  // The set-up step: before the address is printed, so before any command.
  migrate::migrate_at_start();
  asio::io_context main_io;
  auto guard = asio::make_work_guard(main_io);
  ServeShell shell(main_io);
  SessionHub hub;
  Runtime runtime;
  int code = 0;
  {
    AppContext ctx(runtime, hub, shell);
    Dispatcher dispatcher(ctx);
    register_all_commands(dispatcher);

    tcp::acceptor acceptor(runtime.io());
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(ep.protocol(), ec);
    close_on_exec(acceptor.native_handle());
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::cerr << "无法监听 127.0.0.1:" << port << "：" << ec.message() << "\n";
      return 1;
    }
    std::filesystem::path data_dir;
    try {
      data_dir = app_data_dir();
    } catch (const std::exception&) {
    }
    PageLock lock(runtime, data_dir, "tab");
    ServerState st(dispatcher, hub, main_io, ctx, lock);
    st.port = acceptor.local_endpoint().port();
    st.token = random_hex(24);
    st.session = random_hex(32);
    std::string p = std::to_string(st.port);
    st.hosts = {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p};
    st.origins = {"http://127.0.0.1:" + p, "http://localhost:" + p, "http://[::1]:" + p};

    asio::co_spawn(runtime.io(), accept_loop(st, acceptor), asio::detached);
    std::string url = "http://127.0.0.1:" + p + "/?token=" + st.token;
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    if (open_browser) {
      if (auto err = open_with_system(runtime, url)) std::cerr << "xdg-open: " << *err << "\n";
    }

    asio::signal_set signals(main_io, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code e, int) {
      if (!e) main_io.stop();
    });
    main_io.run();
    code = shell.exit_code();
    runtime.stop();
    beast::error_code ignored;
    acceptor.close(ignored);
    runtime.shutdown();
  }
  return code;
}

}  // namespace lv::shell
