// Round trip of the command bridge for a trivial "main" command
// (app_quit_cancel, which answers null). Run by hand through
// bench/bridge_roundtrip.sh; never part of the tests. Prints one line per
// measurement: "label calls mean p50 p99 max" in microseconds.
//
//   bridge_roundtrip floor [CALLS]      no transport at all, each call timed
//   to its reply (main commands answer from their own thread):
//       dispatch      Dispatcher::dispatch with a prebuilt Invocation
//       session       BridgeSession::on_message: parse, dispatch, reply text
//   bridge_roundtrip ws URL [CALLS]     the serve door over its WebSocket:
//       URL is what `lumavesta serve` printed; the token is traded for the
//       cookie, then CALLS invocations are sent one after another.
//
// Each run starts with a warm-up of 500 calls that are not counted.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_support.hpp"
#include "core/context.hpp"
#include "bridge/dispatcher.hpp"
#include "shell/common/bridge_session.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 500;
constexpr const char* kCommand = "app_quit_cancel";

void print_stats(const char* label, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1) + 0.5)]; };
  std::printf("%s %zu %.2f %.2f %.2f %.2f\n", label, us.size(), sum / static_cast<double>(us.size()), at(0.50),
              at(0.99), us.back());
  std::fflush(stdout);
}

double micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bridge_roundtrip: %s\n", what.c_str());
  std::exit(1);
}

// {"t":"reply","id":ID,"ok":true,"value":null}, keys in any order.
bool is_null_reply(const std::string& text, long id) {
  lv::json v = lv::json::parse(text, nullptr, false);
  return v.is_object() && v.value("t", "") == "reply" && v.value("id", -1L) == id && v.value("ok", false) &&
         v.contains("value") && v["value"].is_null();
}

using lv::bench::NoEvents;
using lv::bench::NoShell;

class CountingReply : public lv::Reply {
 public:
  void resolve(const lv::json& value) override {
    if (!value.is_null()) fail("unexpected value " + value.dump());
    resolved.fetch_add(1, std::memory_order_release);
  }
  void reject(const std::string& text) override { fail("rejected: " + text); }
  std::atomic<long> resolved{0};
};

// Until `count` passes `seen`: a spin, since a sleeping wait would time the
// wake-up, not the bridge.
void wait_past(const std::atomic<long>& count, long seen) {
  while (count.load(std::memory_order_acquire) == seen) {
  }
}

int run_floor(int calls) {
  lv::Runtime runtime;
  NoEvents events;
  NoShell shell;
  lv::AppContext ctx(runtime, events, shell);
  lv::Dispatcher dispatcher(ctx);
  lv::register_all_commands(dispatcher);

  // Dispatcher alone; the Invocation is built outside the timed span, as a
  // door does it before handing the call over.
  {
    auto reply = std::make_shared<CountingReply>();
    auto no_dups = lv::parse_json_tracking_duplicates("{}").duplicates;
    std::vector<double> us;
    us.reserve(calls);
    for (int i = 0; i < kWarmup + calls; ++i) {
      lv::Invocation inv{kCommand, lv::ParsedJson{lv::json::object(), no_dups}, reply, nullptr};
      const long seen = reply->resolved.load();
      auto t0 = Clock::now();
      if (!dispatcher.dispatch(std::move(inv))) fail("command not registered");
      wait_past(reply->resolved, seen);
      auto t1 = Clock::now();
      if (i >= kWarmup) us.push_back(micros(t0, t1));
    }
    if (reply->resolved != kWarmup + calls) fail("missing replies");
    print_stats("dispatch", std::move(us));
  }

  // The whole core side of one bridge message: the text in, the reply text out.
  {
    std::string last;  // written before `replies` counts it
    std::atomic<long> replies{0};
    auto session = std::make_shared<lv::shell::BridgeSession>(
        dispatcher,
        [&](std::string text) {
          last = std::move(text);
          replies.fetch_add(1, std::memory_order_release);
        },
        nullptr);
    std::vector<double> us;
    us.reserve(calls);
    for (int i = 0; i < kWarmup + calls; ++i) {
      std::string msg = R"({"t":"invoke","id":)" + std::to_string(i + 1) + R"(,"cmd":")" + kCommand +
                        R"(","args":{}})";
      const long seen = replies.load();
      auto t0 = Clock::now();
      session->on_message(msg);
      wait_past(replies, seen);
      auto t1 = Clock::now();
      if (i >= kWarmup) us.push_back(micros(t0, t1));
      if (!is_null_reply(last, i + 1)) fail("unexpected reply " + last);
    }
    if (replies != kWarmup + calls) fail("missing replies");
    print_stats("session", std::move(us));
  }
  runtime.shutdown();
  return 0;
}

struct Url {
  std::string host;  // 127.0.0.1
  std::string port;
  std::string token;
};

Url parse_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme) fail("not an http URL");
  url.remove_prefix(scheme.size());
  auto colon = url.find(':');
  auto slash = url.find('/');
  auto tok = url.find("token=");
  if (colon == std::string_view::npos || slash == std::string_view::npos || tok == std::string_view::npos) {
    fail("URL without port or token");
  }
  return Url{std::string(url.substr(0, colon)), std::string(url.substr(colon + 1, slash - colon - 1)),
             std::string(url.substr(tok + 6))};
}

int run_ws(std::string_view url_text, int calls) {
  Url url = parse_url(url_text);
  std::string authority = url.host + ":" + url.port;
  std::string origin = "http://" + authority;
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(url.host, url.port);

  // Trade the one-time token for the session cookie.
  std::string cookie;
  {
    tcp::socket sock(io);
    boost::asio::connect(sock, endpoints);
    http::request<http::empty_body> req{http::verb::get, "/?token=" + url.token, 11};
    req.set(http::field::host, authority);
    req.keep_alive(false);
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    auto it = res.find(http::field::set_cookie);
    if (it == res.end()) fail("no cookie for the token (status " + std::to_string(res.result_int()) + ")");
    std::string_view sc(it->value().data(), it->value().size());
    cookie = std::string(sc.substr(0, sc.find(';')));
  }

  websocket::stream<tcp::socket> ws(io);
  boost::asio::connect(ws.next_layer(), endpoints);
  // A browser turns Nagle off on its sockets too.
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
    r.set(http::field::origin, origin);
    r.set(http::field::cookie, cookie);
  }));
  ws.handshake(authority, "/__bridge");
  ws.text(true);

  std::vector<double> us;
  us.reserve(calls);
  beast::flat_buffer buf;
  for (int i = 0; i < kWarmup + calls; ++i) {
    std::string id = std::to_string(i + 1);
    std::string msg = R"({"t":"invoke","id":)" + id + R"(,"cmd":")" + kCommand + R"(","args":{}})";
    auto t0 = Clock::now();
    ws.write(boost::asio::buffer(msg));
    for (;;) {
      ws.read(buf);
      std::string got = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      // The reply is parsed inside the timed span, as the page does.
      if (is_null_reply(got, i + 1)) break;
      // Events may arrive between calls; any other reply is a fault.
      if (got.find(R"("t":"reply")") != std::string::npos) fail("unexpected reply " + got);
    }
    auto t1 = Clock::now();
    if (i >= kWarmup) us.push_back(micros(t0, t1));
  }
  print_stats("ws-native", std::move(us));
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  auto count = [&](int i) {
    int n = argc > i ? std::atoi(argv[i]) : 10000;
    if (n <= 0) fail("bad call count");
    return n;
  };
  if (mode == "floor") return run_floor(count(2));
  if (mode == "ws" && argc > 2) return run_ws(argv[2], count(3));
  std::fprintf(stderr, "usage: bridge_roundtrip floor [CALLS] | ws URL [CALLS]\n");
  return 2;
}
