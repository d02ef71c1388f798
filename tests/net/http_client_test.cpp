/*
 * Runs the HTTP client against servers on the loopback interface and checks both ends of each
 * exchange: what the caller receives or catches, and what the server recorded. Most tests script a
 * route on a LoopbackServer, start a request or a stream as a coroutine on a Runtime, and block
 * the test thread until it ends; RawServer takes over where the exact bytes on the wire matter. A
 * failed transfer surfaces as an HttpError, checked by its kind and often by the text
 * format_named_http_error makes from it. Stream callbacks can run on a runtime thread while the
 * test thread looks on, so the state they fill is guarded by a mutex. The closing tests cover the
 * slot that builds one client for many callers.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <poll.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "core/errors.hpp"
#include "relay/raw_server.hpp"
#include "support/loopback_server.hpp"
#include "support/run_sync.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

namespace lv {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::ScopedEnv;
using test::ScriptedResponse;
using test::TestCa;
namespace asio = boost::asio;

// Body cap of 1 MiB for requests whose limit is not under test; the scripted bodies here stay far
// below it.
constexpr std::size_t kLimit = 1 << 20;

// Cuts an error text at the full-width semicolon that joins its parts. Empty pieces are kept, so
// "a；；b" gives "a", "" and "b", and a text without a separator comes back as one part.
// expect_no_repeats needs the empty pieces to notice a doubled or trailing separator.
std::vector<std::string> split_parts(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t next = text.find("；", pos);
    parts.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    // The separator takes several bytes in UTF-8, so stepping by one would leave its tail at the
    // start of the next part.
    pos = next + std::string("；").size();
  }
  return parts;
}

// The set drops duplicates, so it is smaller than the vector as soon as one part occurs twice. The
// full text is printed on failure because the sizes alone do not tell which part was repeated.
void expect_no_repeats(const std::string& text) {
  const auto parts = split_parts(text);
  const std::set<std::string> unique(parts.begin(), parts.end());
  EXPECT_EQ(unique.size(), parts.size()) << text;
  for (const auto& p : parts) EXPECT_FALSE(p.empty()) << text;
}

// Port 0 lets the system pick a free port, which is read back before the acceptor's destructor
// releases it. Nothing reserves the port after the return, so use it right away.
unsigned short closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();  // closed again when `a` goes
}

// Leaves everything but the URL at its default. The GET routes below depend on the default method;
// tests that post set method and body themselves.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Runs the request and returns the error it fails with; fails the test when
// it succeeds.
HttpError expect_failure(Runtime& rt, HttpClient& client, HttpRequest req) {
  try {
    test::run_sync(rt, client.perform(rt, std::move(req), kLimit));
  } catch (const HttpError& e) {
    return e;
  }
  ADD_FAILURE() << "request succeeded";
  // ADD_FAILURE records the failure but does not leave the function, so the caller still needs an
  // error object to go on with.
  return HttpError(HttpFailure::Transfer, 0, {});
}

// GoogleTest builds a new fixture for each test, so no test inherits pooled connections from
// another. The client is declared after the runtime and is therefore destroyed before it.
class HttpClientTest : public ::testing::Test {
 protected:
  Runtime rt{2, 1};
  HttpClient client;
};

// ---------------------------------------------------------------------------
// Failures and their texts

TEST_F(HttpClientTest, RefusedPortIsAConnectFailureWithMaskedUrl) {
  // The query value is a marker that is searched for later, in the formatted text as well as in
  // what().
  const std::string url =
      "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/models?key=hidden-value-1";
  const HttpError err = expect_failure(rt, client, get(url));
  EXPECT_EQ(err.kind(), HttpFailure::Connect);
  const std::string text = format_named_http_error("中转站", err);
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("连不上中转站；", 0), 0u) << text;
  EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden-value-1"), std::string::npos) << text;
  EXPECT_EQ(std::string(err.what()).find("hidden-value-1"), std::string::npos);
  expect_no_repeats(text);
}

// The route takes the request and never answers, so a timeout has to end it. The lower bound shows
// that the client really waited, the upper one that the 1 s set on the request applied and not a
// longer client-wide limit.
TEST_F(HttpClientTest, StalledServerTimesOutWithTheShorterRequestTimeout) {
  LoopbackServer server;
  ScriptedResponse stall;
  stall.stall = true;
  server.route("POST", "/v1/chat", stall);
  HttpRequest req = get(server.base_url() + "/v1/chat");
  req.method = "POST";
  req.body = "{}";
  req.headers.push_back({"Authorization", "Bearer sk-live-secret"});
  req.timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  const HttpError err = expect_failure(rt, client, req);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(err.timed_out());
  const std::string text = format_named_http_error("中转站", err);
  EXPECT_EQ(text.rfind("中转站长时间没有响应（超时）；", 0), 0u) << text;
  // A time-out has its own lead-in, and the connect wording must not appear beside it.
  EXPECT_EQ(text.find("连不上"), std::string::npos) << text;
  expect_no_repeats(text);
  // Asserted rather than expected, because the next line indexes the first recorded request.
  ASSERT_TRUE(server.wait_for_requests(1, 1s));
  EXPECT_EQ(server.requests()[0].body, "{}");
}

// One row of the TLS table: which CA signs the server's certificate, which names it carries,
// whether the client is told about the trusted CA, and whether the request should then succeed.
struct TlsCase {
  const char* what;
  bool trust_extra_ca;
  std::vector<std::string> cert_names;
  bool signed_by_trusted_ca;
  bool expect_ok;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label for a failing
// row instead of the raw bytes of the struct.
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.what; }

class TlsVerification : public HttpClientTest, public ::testing::WithParamInterface<TlsCase> {};

// A fixed vendor address reaches the loopback server through the connect-to
// hook; verification stays on, so only a certificate for that name from a
// trusted CA is accepted.
TEST_P(TlsVerification, VendorAddressThroughHooks) {
  const TlsCase& c = GetParam();
  // Both CAs are created in each row, but only the trusted one's file is ever handed to the
  // client.
  TestCa trusted("Trusted Test CA");
  TestCa rogue("Rogue Test CA");
  const TestCa& issuer = c.signed_by_trusted_ca ? trusted : rogue;
  LoopbackServer server(issuer.issue(c.cert_names));
  ScriptedResponse ok;
  ok.body = "vendor says hi";
  server.route("GET", "/v1/models", ok);

  // Connections meant for port 443 of the vendor name go to the loopback port, while the URL keeps
  // the vendor name for the certificate check and the Host header. The fixture has already
  // constructed the client here, so the variables must take effect later than its constructor.
  ScopedEnv connect_to("LUMAVESTA_CONNECT_TO",
                       "api.vendor.example:443:127.0.0.1:" + std::to_string(server.port()));
  // The optional lets the variable be set in some rows only and still stay set until the test
  // ends; a ScopedEnv declared inside the if would be gone before the request.
  std::optional<ScopedEnv> extra_ca;
  if (c.trust_extra_ca) extra_ca.emplace("LUMAVESTA_EXTRA_CA", trusted.pem_file().string());

  HttpRequest req = get("https://api.vendor.example/v1/models");
  req.timeout = 10s;
  if (c.expect_ok) {
    const HttpResponse res = test::run_sync(rt, client.perform(rt, req, kLimit));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "vendor says hi");
    ASSERT_EQ(server.requests().size(), 1u);
    // No port in the Host header: 443 is the default for https, and the loopback port must not
    // leak into it.
    EXPECT_EQ(server.requests()[0].header("Host"), "api.vendor.example");
  } else {
    const HttpError err = expect_failure(rt, client, req);
    EXPECT_EQ(err.kind(), HttpFailure::Connect) << err.what();
    const std::string text = format_named_http_error("中转站", err);
    EXPECT_EQ(text.rfind("连不上中转站；", 0), 0u) << text;
    expect_no_repeats(text);
    // The handshake fails before any HTTP is sent, so the server has no request to record.
    EXPECT_TRUE(server.requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsVerification,
    ::testing::Values(
        TlsCase{"trusted CA, right name", true, {"api.vendor.example"}, true, true},
        TlsCase{"CA not added: system roots only", false, {"api.vendor.example"}, true, false},
        TlsCase{"certificate from an untrusted CA", true, {"api.vendor.example"}, false, false},
        TlsCase{"trusted CA, wrong name", true, {"other.example", "127.0.0.1"}, true, false}));

TEST_F(HttpClientTest, UnreadableExtraCaFailsTheRequestInsteadOfIgnoringIt) {
  ScopedEnv extra_ca("LUMAVESTA_EXTRA_CA", "/nonexistent/ca.pem");
  const HttpError err = expect_failure(rt, client, get("https://127.0.0.1:9/x"));
  EXPECT_EQ(err.kind(), HttpFailure::Connect);
  // A refused connection would be a Connect failure too; the file path in the text is what proves
  // that the CA file was the cause.
  EXPECT_NE(format_named_http_error("中转站", err).find("/nonexistent/ca.pem"), std::string::npos);
}

TEST(FormatNamedHttpError, PartsInOrderWithoutRepeatsAndMasked) {
  struct Case {
    const char* what;
    HttpError err;
    std::string expected;
  };
  // Each expected text is the lead-in for the kind, if it has one, followed by the chain with
  // later duplicates dropped. In the first row "request failed" stands first and last in the chain
  // and is kept only in first place. Transfer and BodyTooLarge have no lead-in, so the given name
  // does not appear, and {"a", "a", "b"} becomes "a；b".
  const std::vector<Case> cases = {
      {"time-out, cause equal to the description",
       HttpError(HttpFailure::Timeout, 28, {"request failed", "Timeout was reached", "request failed"}),
       "DeepSeek 官方长时间没有响应（超时）；request failed；Timeout was reached"},
      {"connect failure, key in the URL masked",
       HttpError(HttpFailure::Connect, 7,
                 {"request to https://h/x?key=abc123 failed", "Connection refused"}),
       "连不上DeepSeek 官方；request to https://h/x?key=*** failed；Connection refused"},
      {"other failure: chain only",
       HttpError(HttpFailure::Transfer, 56, {"Failure when receiving data", "Bearer tok-1 echoed"}),
       "Failure when receiving data；Bearer *** echoed"},
      {"body limit", HttpError(HttpFailure::BodyTooLarge, 0, {"a", "a", "b"}), "a；b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_named_http_error("DeepSeek 官方", c.err), c.expected) << c.what;
  }
}

// ---------------------------------------------------------------------------
// What the server sees

TEST_F(HttpClientTest, WireFormAndConnectionReuse) {
  LoopbackServer server;
  // Builds the answer from the recorded request, so the client's view of the reply also proves
  // what arrived at the server.
  server.route("POST", "/echo", [](const test::RecordedRequest& r) {
    ScriptedResponse res;
    res.status = 201;
    res.headers = {{"X-Seen", r.body}, {"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}};
    res.body = "ok:" + r.body;
    return res;
  });
  server.route("POST", "/form", ScriptedResponse{});

  HttpRequest a = get(server.base_url() + "/echo?x=1&y=two");
  a.method = "POST";
  a.body = R"({"k":1})";
  a.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  const HttpResponse ra = test::run_sync(rt, client.perform(rt, a, kLimit));
  EXPECT_EQ(ra.status, 201);
  EXPECT_EQ(ra.body, R"(ok:{"k":1})");
  // Sent as X-Seen and looked up in lower case: header lookup on a response ignores case.
  EXPECT_EQ(ra.header("x-seen"), R"({"k":1})");
  EXPECT_EQ(ra.header("DATE"), "Sun, 06 Nov 1994 08:49:37 GMT");

  HttpRequest b = get(server.base_url() + "/form");
  b.method = "POST";
  // The two empty optionals are filename and content type; a part without them is a plain form
  // field. The image bytes contain a NUL, so their length of 6 is given explicitly; built from the
  // bare literal, the string would end after four bytes.
  b.multipart = {{"model", "gpt-image", std::nullopt, std::nullopt},
                 {"image", std::string("\x89PNG\0\1", 6), "a.png", "image/png"},
                 {"prompt", "一只猫", std::nullopt, std::nullopt}};
  const HttpResponse rb = test::run_sync(rt, client.perform(rt, b, kLimit));
  EXPECT_EQ(rb.status, 200);

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.version, 11);
    // The requests set neither header, and the client must not add them of its own accord.
    EXPECT_FALSE(r.header("User-Agent").has_value());
    EXPECT_FALSE(r.header("Expect").has_value());
  }
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/echo");
  EXPECT_EQ(reqs[0].query, "x=1&y=two");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  ASSERT_EQ(reqs[1].parts.size(), 3u);
  EXPECT_EQ(reqs[1].parts[0].name, "model");
  EXPECT_EQ(reqs[1].parts[0].data, "gpt-image");
  EXPECT_EQ(reqs[1].parts[1].name, "image");
  EXPECT_EQ(reqs[1].parts[1].filename, "a.png");
  EXPECT_EQ(reqs[1].parts[1].content_type, "image/png");
  EXPECT_EQ(reqs[1].parts[1].data, std::string("\x89PNG\0\1", 6));
  EXPECT_EQ(reqs[1].parts[2].data, "一只猫");
  // Both requests went over one kept-alive connection.
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(HttpClientPool, IdleConnectionIsClosedAndNotReused) {
  Runtime rt{2, 1};
  HttpClientSettings settings;
  // Short enough for the test to wait out. The client needs its own settings, which is why this
  // test does not use the fixture.
  settings.idle_timeout = 1s;
  HttpClient client(settings);
  LoopbackServer server;
  server.route("GET", "/a", ScriptedResponse{});

  test::run_sync(rt, client.perform(rt, get(server.base_url() + "/a"), kLimit));
  // Starts only after the first request has finished, so the connection is idle in the pool and
  // can be taken again.
  test::run_sync(rt, client.perform(rt, get(server.base_url() + "/a"), kLimit));
  EXPECT_EQ(server.connections_accepted(), 1u);
  // Past the idle time the client closes the pooled connection itself…
  EXPECT_TRUE(server.wait_for_closed(1, 3s));
  std::this_thread::sleep_for(200ms);
  // …and the next request opens a new one.
  test::run_sync(rt, client.perform(rt, get(server.base_url() + "/a"), kLimit));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  // Two connections in total: one shared by the first two requests, one opened for the third.
  EXPECT_NE(reqs[2].connection, reqs[1].connection);
  EXPECT_EQ(server.connections_accepted(), 2u);
}

// Starts all three before waiting for any, so that they overlap and cannot share a connection.
// get() rethrows if a request failed, which fails the calling test.
void three_at_once(Runtime& rt, HttpClient& client, const std::string& url) {
  std::vector<std::future<HttpResponse>> running;
  for (int i = 0; i < 3; ++i) {
    running.push_back(asio::co_spawn(rt.io(), client.perform(rt, get(url), kLimit), asio::use_future));
  }
  for (auto& f : running) EXPECT_EQ(f.get().status, 200);
}

TEST(HttpClientPool, AtMostTwoIdleConnectionsPerHost) {
  Runtime rt{2, 1};
  HttpClient client;
  LoopbackServer server;
  ScriptedResponse slow;
  // Without the delay an early request could finish and pass its connection on to a later one, and
  // fewer than three would be opened.
  slow.delay = 300ms;
  server.route("GET", "/slow", slow);
  const std::string url = server.base_url() + "/slow";

  three_at_once(rt, client, url);
  EXPECT_EQ(server.connections_accepted(), 3u);
  // The third connection does not go back to the pool.
  EXPECT_TRUE(server.wait_for_closed(1, 2s));
  std::this_thread::sleep_for(300ms);
  // Still one after the pause: the other two connections stay open in the pool. The next round
  // reuses them and opens one more, hence 3 + 1 = 4 accepted.
  EXPECT_EQ(server.connections_closed(), 1u);

  // Two requests find pooled connections, the third needs a new one.
  three_at_once(rt, client, url);
  EXPECT_EQ(server.connections_accepted(), 4u);
}

TEST_F(HttpClientTest, BodyLimitIsEnforced) {
  LoopbackServer server;
  ScriptedResponse big;
  big.body = std::string(1000, 'x');
  server.route("GET", "/big", big);
  const std::string url = server.base_url() + "/big";

  // The limit is inclusive: a body of 1000 bytes passes with a limit of 1000 and fails with 999.
  EXPECT_EQ(test::run_sync(rt, client.perform(rt, get(url), 1000)).body.size(), 1000u);
  try {
    test::run_sync(rt, client.perform(rt, get(url), 999));
    ADD_FAILURE() << "no error past the limit";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpFailure::BodyTooLarge);
  }
}

TEST_F(HttpClientTest, ErrorStatusIsAResponseNotAFailure) {
  LoopbackServer server;
  ScriptedResponse teapot;
  teapot.status = 503;
  teapot.body = R"({"error":"busy"})";
  server.route("GET", "/busy", teapot);
  // perform returns normally for an HTTP error status and keeps the body, so callers have to look
  // at the status themselves; exceptions are left for transfers that did not work out.
  const HttpResponse res = test::run_sync(rt, client.perform(rt, get(server.base_url() + "/busy"), kLimit));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, R"({"error":"busy"})");
}

// ---------------------------------------------------------------------------
// Streams

struct StreamLog {
  std::mutex mu;
  // Zero means that no head has arrived yet; the chunk handler relies on this to notice a chunk
  // that comes too early.
  long head_status = 0;
  bool head_before_chunks = true;
  std::vector<std::string> chunks;
  std::string joined() {
    std::lock_guard lock(mu);
    std::string s;
    for (auto& c : chunks) s += c;
    return s;
  }
};

// The handlers hold the log by reference, so it must outlive the stream. keep_going decides after
// each chunk whether the stream continues, and without it every chunk is accepted. It runs with
// the log's mutex held, so calling joined() from it would deadlock.
StreamHandlers log_to(StreamLog& log, std::function<bool(const std::string&)> keep_going = nullptr) {
  StreamHandlers h;
  h.on_head = [&log](long status, const std::vector<HttpHeader>&) {
    std::lock_guard lock(log.mu);
    log.head_status = status;
  };
  h.on_chunk = [&log, keep_going](std::string_view c) {
    std::lock_guard lock(log.mu);
    if (log.head_status == 0) log.head_before_chunks = false;
    log.chunks.emplace_back(c);
    return keep_going ? keep_going(log.chunks.back()) : true;
  };
  return h;
}

// Each chunk pairs a delay with the bytes sent after it; the delays add up along the stream.
ScriptedResponse sse(std::vector<test::StreamChunk> chunks) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.chunks = std::move(chunks);
  return r;
}

TEST_F(HttpClientTest, StreamDeliversChunksAsTheyArrive) {
  LoopbackServer server;
  server.route("POST", "/v1/stream", sse({{0ms, "data: 1\n\n"}, {400ms, "data: 2\n\n"}, {400ms, "data: [DONE]\n\n"}}));
  HttpRequest req = get(server.base_url() + "/v1/stream");
  req.method = "POST";
  req.body = "{}";
  StreamLog log;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration first_chunk_at{};
  // Only the first call stores a time, as the duration is no longer zero afterwards.
  StreamHandlers h = log_to(log, [&](const std::string&) {
    if (first_chunk_at.count() == 0) first_chunk_at = std::chrono::steady_clock::now() - start;
    return true;
  });
  // The silence limit of 1 s is longer than either 400 ms gap, so it must not fire here.
  const HttpStreamResult res = test::run_sync(rt, client.stream(rt, req, h, 1s));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(log.head_status, 200);
  EXPECT_TRUE(log.head_before_chunks);
  EXPECT_EQ(log.joined(), "data: 1\n\ndata: 2\n\ndata: [DONE]\n\n");
  // The first event is handed over before the stream ends (≈ 800 ms later).
  EXPECT_LT(first_chunk_at, 500ms);
  // Slightly under the 800 ms of scripted delay, to allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 750ms);
}

TEST_F(HttpClientTest, StreamFailsWhenTheServerFallsSilent) {
  LoopbackServer server;
  // The second chunk is due 3 s after the first, far beyond the 500 ms of silence that the stream
  // allows.
  server.route("GET", "/s", sse({{0ms, "data: a\n\n"}, {3s, "data: b\n\n"}}));
  StreamLog log;
  const auto start = std::chrono::steady_clock::now();
  try {
    test::run_sync(rt, client.stream(rt, get(server.base_url() + "/s"), log_to(log), 500ms));
    ADD_FAILURE() << "silent stream did not fail";
  } catch (const HttpError& e) {
    EXPECT_TRUE(e.timed_out());
    EXPECT_EQ(format_named_http_error("中转站", e).rfind("中转站长时间没有响应（超时）；", 0), 0u);
  }
  // Ending before the 3 s chunk was due shows that the silence limit stopped the stream; the chunk
  // received earlier stays delivered.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(log.joined(), "data: a\n\n");
}

TEST_F(HttpClientTest, StreamStopsOnCancelOrWhenTheConsumerDeclines) {
  LoopbackServer server;
  std::vector<test::StreamChunk> many;
  // Fifty chunks 100 ms apart take about 5 s, so a stream that ignored the cancel would miss the 2
  // s bound below.
  for (int i = 0; i < 50; ++i) many.push_back({100ms, "data: x\n\n"});
  server.route("GET", "/long", sse(many));
  const std::string url = server.base_url() + "/long";

  // Cancel from another thread after the first chunk.
  {
    auto signal = std::make_shared<CancelSignal>();
    StreamLog log;
    const auto start = std::chrono::steady_clock::now();
    std::thread canceller([&] {
      std::this_thread::sleep_for(350ms);
      signal->cancel();
    });
    try {
      // 0 ms sets no silence limit, which leaves the cancel as the only thing meant to end this
      // stream.
      test::run_sync(rt, client.stream(rt, get(url), log_to(log), 0ms, signal));
      ADD_FAILURE() << "cancelled stream completed";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpFailure::Cancelled);
    }
    // A std::thread that is still joinable when destroyed terminates the program, so the join
    // comes before the end of the block.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(log.chunks.empty());
  }
  // A signal cancelled before the start fails the stream at once.
  {
    auto signal = std::make_shared<CancelSignal>();
    signal->cancel();
    StreamLog log;
    EXPECT_THROW(test::run_sync(rt, client.stream(rt, get(url), log_to(log), 0ms, signal)), HttpError);
    EXPECT_TRUE(log.chunks.empty());
  }
  // The consumer says stop after two chunks.
  {
    StreamLog log;
    int seen = 0;
    try {
      // The first chunk makes seen 1 and returns true, the second makes it 2 and returns false. A
      // count that stays at 2 shows that nothing is delivered after the refusal, which is reported
      // with the same kind as a cancel.
      test::run_sync(rt, client.stream(rt, get(url), log_to(log, [&](const std::string&) { return ++seen < 2; }), 0ms));
      ADD_FAILURE() << "declined stream completed";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpFailure::Cancelled);
    }
    EXPECT_EQ(seen, 2);
  }
}

// Blocks until the client closes the connection (or 10 s pass).
void wait_for_close(int fd) {
  pollfd p{fd, POLLIN, 0};
  char buf[256];
  // Each poll gets a fresh 10 s, so the time counts from the last data received. A closed peer
  // also makes the socket readable, and read then returns 0; bytes that still arrive are
  // discarded.
  while (::poll(&p, 1, 10000) > 0) {
    if (::read(fd, buf, sizeof buf) <= 0) return;
  }
}

// The head is handed over when the final header block ends, not at the
// first body byte: a server that answers its head and then says nothing
// must not hold it back, and a cancel in that silence ends the transfer.
TEST_F(HttpClientTest, StreamHeadArrivesWhenTheFinalHeaderBlockEnds) {
  struct Case {
    const char* label;
    std::vector<std::string> answers;  // one per request on the connection
    long status;
    std::string header;  // a header of the final block that the head carries
  };
  // Each final answer promises a body that never comes, so the transfer stays open after the head.
  // The interim 100 and its 200 are written together because they answer a single request, while
  // the redirect needs one answer for each of its two requests. Its five-byte body is complete, so
  // the same connection can carry the second request.
  const std::vector<Case> cases = {
      {"200 and then silence",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"}, 200,
       "Content-Type"},
      {"an interim 100 before the answer",
       {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 50\r\n\r\n"}, 200,
       "X-Final"},
      {"a redirect that is followed",
       {"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 5\r\n\r\nmoved",
        "HTTP/1.1 201 Created\r\nX-Final: 1\r\nContent-Length: 50\r\n\r\n"},
       201, "X-Final"},
      {"a 3xx without a Location is the answer",
       {"HTTP/1.1 300 Multiple Choices\r\nContent-Length: 50\r\n\r\n"}, 300, "Content-Length"},
      {"an error status whose body never comes",
       {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 50\r\n\r\n"}, 503, "Content-Length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::RawServer server([&c](int, int fd) {
      for (const std::string& a : c.answers) {
        // An empty read means that no further request came, so there is nothing left to answer.
        if (test::RawServer::read_request(fd).empty()) return;
        test::RawServer::write_all(fd, a);
      }
      // Keeps the handler from returning, so that the client faces an open but silent connection.
      wait_for_close(fd);
    });
    struct Seen {
      std::mutex mu;
      std::condition_variable cv;
      int heads = 0;
      long status = 0;
      bool has_header = false;
      bool interim_leaked = false;
      int chunks = 0;
    };
    // Shared ownership keeps this state alive for callbacks of a stream that is still running if
    // an ASSERT leaves the test early.
    auto seen = std::make_shared<Seen>();
    StreamHandlers h;
    const std::string want = c.header;
    h.on_head = [seen, want](long status, const std::vector<HttpHeader>& headers) {
      std::lock_guard lock(seen->mu);
      ++seen->heads;
      seen->status = status;
      for (const HttpHeader& x : headers) {
        seen->has_header = seen->has_header || x.name == want;
        // X-Interim belongs to the 100 block and Location to the 302; seeing either means that
        // headers of an earlier block were mixed into the final head.
        seen->interim_leaked = seen->interim_leaked || x.name == "X-Interim" || x.name == "Location";
      }
      seen->cv.notify_all();
    };
    h.on_chunk = [seen](std::string_view) {
      std::lock_guard lock(seen->mu);
      ++seen->chunks;
      return true;
    };
    auto signal = std::make_shared<CancelSignal>();
    // Spawned with a future instead of run_sync, because the test thread has to watch for the head
    // while the transfer is still unfinished.
    auto done = asio::co_spawn(rt.io(), client.stream(rt, get(server.base_url() + "/start"), h, 0ms, signal),
                               asio::use_future);
    {
      std::unique_lock lock(seen->mu);
      // The wait releases the mutex so that on_head can take it, and the predicate covers a head
      // that arrived before the wait began.
      ASSERT_TRUE(seen->cv.wait_for(lock, 3s, [&] { return seen->heads > 0; })) << "no head while the server is silent";
      EXPECT_EQ(seen->status, c.status);
      EXPECT_TRUE(seen->has_header);
      EXPECT_FALSE(seen->interim_leaked);
      // Holds for the followed redirect as well: its "moved" body must not reach the consumer.
      EXPECT_EQ(seen->chunks, 0);
    }
    const auto cancelled_at = std::chrono::steady_clock::now();
    signal->cancel();
    // Checked with a time limit first, because get() on a transfer that ignored the cancel would
    // block the test for good.
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready) << "the cancel did not end the silent transfer";
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
    try {
      done.get();
      ADD_FAILURE() << "cancelled stream completed";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpFailure::Cancelled);
    }
    std::lock_guard lock(seen->mu);
    // Counted again after the end, since the cancel must not cause a second head.
    EXPECT_EQ(seen->heads, 1);
  }
}

TEST(HttpClientRuntime, ALongStreamDoesNotHoldUpOtherRequests) {
  Runtime rt{1, 1};  // one io thread: a blocking client would starve the rest
  HttpClient client;
  LoopbackServer server;
  ScriptedResponse stall;
  stall.stall = true;
  server.route("GET", "/stall", stall);
  server.route("GET", "/quick", ScriptedResponse{});

  auto signal = std::make_shared<CancelSignal>();
  StreamLog log;
  auto stream_done = asio::co_spawn(
      rt.io(), client.stream(rt, get(server.base_url() + "/stall"), log_to(log), 0ms, signal),
      asio::use_future);
  // Makes sure the stalled stream is in flight on the only io thread before the quick requests
  // start.
  ASSERT_TRUE(server.wait_for_requests(1, 2s));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(test::run_sync(rt, client.perform(rt, get(server.base_url() + "/quick"), kLimit)).status, 200);
  }
  signal->cancel();
  // Waiting here also keeps the log, which the handlers refer to, alive until the stream has
  // ended.
  EXPECT_THROW(stream_done.get(), HttpError);
}

// A request whose caller is waiting when the runtime stops, in each state a
// stop can find it in: not begun yet, and in flight. Its caller's frame
// holds the transfer and the transfer its caller's handler; the stop lets go
// of both, as the frames of the caller's own callers.
TEST(HttpClientRuntime, AStopLetsGoOfTheRequestsItFindsUnfinished) {
  LoopbackServer server;
  ScriptedResponse stall;
  stall.stall = true;
  server.route("GET", "/stall", stall);
  for (const bool begun : {false, true}) {
    SCOPED_TRACE(begun ? "in flight" : "not begun");
    // No thread of its own: the test runs the io_context step by step.
    auto rt = std::make_unique<Runtime>(0, 1);
    HttpClient client;
    // The flags are shared so that they can still be read after the coroutine frame that uses them
    // has been destroyed.
    auto frame_gone = std::make_shared<std::atomic<bool>>(false);
    auto reached = std::make_shared<std::atomic<bool>>(false);
    // A local of the coroutine, so its destructor runs exactly when the frame goes. As the route
    // stalls, that is expected to happen through the stop and not by the request completing.
    struct Witness {
      std::shared_ptr<std::atomic<bool>> gone;
      ~Witness() { *gone = true; }
    };
    asio::co_spawn(
        rt->io(),
        [&rt, &client, &server, frame_gone, reached]() -> asio::awaitable<void> {
          Witness witness{frame_gone};
          *reached = true;
          co_await client.perform(*rt, get(server.base_url() + "/stall"), kLimit);
        },
        asio::detached);
    // Up to the request's start, which is posted and not run yet.
    while (!*reached) ASSERT_EQ(rt->io().run_one_for(5s), 1u);
    // A helper thread drives the io_context until the server has seen the request, then stops it
    // in mid-flight. In the other case nothing runs after the loop above, so the request is still
    // waiting to begin.
    if (begun) {
      std::thread runner([&] { rt->io().run_for(5s); });
      const bool sent = server.wait_for_requests(1, 5s);
      rt->io().stop();
      runner.join();
      // Checked only after the join, because returning early with a joinable thread would
      // terminate the program.
      ASSERT_TRUE(sent);
    }
    rt->shutdown();
    // Read before the runtime is destroyed: shutdown() itself has to release the frame, not the
    // destructor.
    EXPECT_TRUE(*frame_gone);
    // Destroys the runtime while the client still exists, the reverse of the order in which the
    // locals would go.
    rt.reset();
  }
}

// ---------------------------------------------------------------------------
// The shared slot

TEST(HttpClientSlot, ManyFirstCallersGetOneClient) {
  std::atomic<int> builds{0};
  HttpClientSlot slot([&] {
    ++builds;
    // Keeps the first build running long enough for other threads to call get() meanwhile.
    std::this_thread::sleep_for(20ms);
    return std::make_unique<HttpClient>();
  });
  std::vector<std::thread> threads;
  // Sized in advance, so each thread writes its own element and no lock is needed.
  std::vector<HttpClient*> got(16);
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { got[i] = &slot.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (HttpClient* c : got) EXPECT_EQ(c, got[0]);
}

TEST(HttpClientSlot, FailedBuildIsMaskedAndRetried) {
  int calls = 0;
  HttpClientSlot slot([&]() -> std::unique_ptr<HttpClient> {
    // Only the first build throws. It reaches the caller as a CommandError with the tokens masked,
    // and the slot does not remember it: the second get() builds again and the third returns that
    // same client, so the builder runs twice.
    if (++calls == 1) throw std::runtime_error("TLS init failed for Bearer tok-9 sk-abc");
    return std::make_unique<HttpClient>();
  });
  try {
    slot.get();
    ADD_FAILURE() << "first build did not fail";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "TLS init failed for Bearer *** sk-***");
  }
  HttpClient& c = slot.get();
  EXPECT_EQ(&slot.get(), &c);
  EXPECT_EQ(calls, 2);
}

TEST(SharedHttpClient, OneClientWithTheFixedSettings) {
  Runtime rt{4, 1};
  std::vector<std::future<HttpClient*>> futures;
  for (int i = 0; i < 8; ++i) {
    // Eight coroutines on four io threads ask for the client at once; comparing addresses shows
    // that they all got the same object.
    futures.push_back(asio::co_spawn(
        rt.io(), []() -> asio::awaitable<HttpClient*> { co_return &http_client(); }, asio::use_future));
  }
  std::vector<HttpClient*> got;
  for (auto& f : futures) got.push_back(f.get());
  HttpClient* first = got[0];
  for (HttpClient* c : got) EXPECT_EQ(c, first);
  EXPECT_EQ(first->settings().connect_timeout, 20s);
  EXPECT_EQ(first->settings().timeout, 300s);
  EXPECT_EQ(first->settings().idle_timeout, 15s);
  EXPECT_EQ(first->settings().max_idle_per_host, 2u);
}

}  // namespace
}  // namespace lv
