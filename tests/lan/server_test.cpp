#include "lan/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.hpp"
#include "lan/http2.hpp"
#include "lan/server_fixture.hpp"
#include "support/child_process.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"
#include "support/run_sync.hpp"
#include "support/test_ca.hpp"

namespace lv::lan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::curl;
using test::python;
using test::RunningServer;

// What the test routes saw.
struct Seen {
  std::mutex mu;
  std::vector<DeviceInfo> registered;
  std::vector<std::string> peers;
  std::vector<std::pair<std::string, std::uint64_t>> uploads;  // file id, bytes
  std::atomic<bool> waiting{false};
  std::atomic<bool> wait_cancelled{false};
  std::atomic<int> met{0};
};

DeviceInfo own_device() {
  DeviceInfo d;
  d.alias = "本机";
  d.version = "2.0";
  d.device_model = "Lumavesta";
  d.device_type = "desktop";
  d.fingerprint = std::string(64, 'a');
  return d;
}

asio::awaitable<Response> register_route(Request& req, std::shared_ptr<Seen> seen) {
  DeviceInfo info = co_await read_json_body<DeviceInfo>(req);
  {
    std::lock_guard lock(seen->mu);
    seen->registered.push_back(info);
    seen->peers.push_back(req.peer().address().to_string());
  }
  co_return Response::json(200, own_device().to_json());
}

asio::awaitable<Response> upload_route(Request& req, std::shared_ptr<Seen> seen) {
  const UploadQuery q = read_query_of<UploadQuery>(req);
  std::uint64_t bytes = 0;
  try {
    while (auto piece = co_await req.read_piece()) bytes += piece->size();
  } catch (const boost::system::system_error&) {
    co_return Response::empty(500);
  }
  std::lock_guard lock(seen->mu);
  seen->uploads.emplace_back(q.file_id, bytes);
  co_return Response::empty(200);
}

asio::awaitable<Response> wait_route(Request&, std::shared_ptr<Seen> seen) {
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor);
  forever.expires_at(boost::asio::steady_timer::time_point::max());
  seen->waiting = true;
  auto [ec] = co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  seen->wait_cancelled = ec == boost::asio::error::operation_aborted;
  co_return Response::empty(200);
}

std::shared_ptr<Router> test_router(std::shared_ptr<Seen> seen) {
  auto router = std::make_shared<Router>();
  router->get(kInfoPath, [](Request&) -> asio::awaitable<Response> { co_return Response::json(200, own_device().to_json()); });
  router->post(kRegisterPath, [seen](Request& req) { return register_route(req, seen); });
  router->post(kUploadPath, [seen](Request& req) { return upload_route(req, seen); });
  router->post(kPrepareUploadPath, [seen](Request& req) { return wait_route(req, seen); });
  router->get("/stream", [](Request&) -> asio::awaitable<Response> {
    Response r;
    r.headers.emplace_back("Content-Type", "application/zip");
    auto left = std::make_shared<int>(3);
    r.stream = [left]() -> asio::awaitable<std::optional<std::string>> {
      if (*left == 0) co_return std::nullopt;
      co_return "piece" + std::to_string((*left)--) + ";";
    };
    co_return r;
  });
  router->get("/cut", [](Request&) -> asio::awaitable<Response> {
    Response r;
    auto sent = std::make_shared<bool>(false);
    r.stream = [sent]() -> asio::awaitable<std::optional<std::string>> {
      if (*sent) throw std::runtime_error("read error");
      *sent = true;
      co_return std::string("start");
    };
    co_return r;
  });
  router->get("/boom", [](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("handler failed");
    co_return Response::empty(200);
  });
  // Answers 200 once two requests are in at the same time, else 504.
  router->get("/meet", [seen](Request&) -> asio::awaitable<Response> {
    ++seen->met;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 200 && seen->met < 2; ++i) {
      pause.expires_after(10ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return Response::plain(seen->met >= 2 ? 200 : 504, "met");
  });
  // Reads its body in small pieces; answers on how many threads it ran.
  router->post("/threads", [](Request& req) -> asio::awaitable<Response> {
    std::set<std::thread::id> ran_on{std::this_thread::get_id()};
    std::vector<char> buf(16 * 1024);
    while (co_await req.read_into(buf.data(), buf.size()) > 0) ran_on.insert(std::this_thread::get_id());
    co_return Response::plain(200, std::to_string(ran_on.size()));
  });
  // Starts reading its body a second late; answers how much came.
  router->post("/hold", [](Request& req) -> asio::awaitable<Response> {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    pause.expires_after(1s);
    co_await pause.async_wait(boost::asio::use_awaitable);
    std::uint64_t bytes = 0;
    std::vector<char> buf(64 * 1024);
    while (const std::size_t got = co_await req.read_into(buf.data(), buf.size())) bytes += got;
    co_return Response::plain(200, std::to_string(bytes));
  });
  // Answers half a second late without reading its body.
  router->post("/late", [](Request&) -> asio::awaitable<Response> {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    pause.expires_after(500ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    co_return Response::empty(403);
  });
  return router;
}

class LanServerTest : public ::testing::Test {
 protected:
  ServerOptions quick_options() {
    ServerOptions o = test::loopback_options();
    o.handshake_timeout = 1s;
    o.header_timeout = 1s;
    o.body_idle_timeout = 1s;
    return o;
  }
  Runtime rt{2, 1};
  lv::test::TempDataDir data;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// Status, then the body, as curl -w puts them.
std::string status_and_body(const RunningServer& s, std::vector<std::string> args, const std::string& target) {
  args.push_back("-w");
  args.push_back("\n%{http_code}");
  args.push_back(s.url(target));
  return curl(args);
}

TEST_F(LanServerTest, RoutesAnswerByPathAndMethod) {
  RunningServer s(rt, test_router(seen));
  ASSERT_TRUE(s.listening());
  const std::string info = wire_text(own_device().to_json());

  EXPECT_EQ(status_and_body(s, {}, "/api/localsend/v2/info?x=1&y"), info + "\n200\n");
  EXPECT_EQ(status_and_body(s, {}, "/api/localsend/v2/nope"), "\n404\n");
  EXPECT_EQ(status_and_body(s, {}, "/api/localsend/v2/info/"), "\n404\n");

  const std::string info_head = curl({"-i", s.url(kInfoPath)});
  EXPECT_TRUE(starts_with(info_head, "HTTP/1.1 200 OK\r\n")) << info_head;
  EXPECT_NE(info_head.find("Content-Type: application/json\r\n"), std::string::npos) << info_head;

  // HEAD: the GET head, no body.
  const std::string head = curl({"-I", s.url(kInfoPath)});
  EXPECT_TRUE(starts_with(head, "HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(info.size()) + "\r\n"), std::string::npos) << head;
  EXPECT_TRUE(ends_with(head, "\r\n\r\n")) << head;

  const std::string get_register = curl({"-i", s.url(kRegisterPath)});
  EXPECT_TRUE(starts_with(get_register, "HTTP/1.1 405 Method Not Allowed\r\n")) << get_register;
  EXPECT_NE(get_register.find("Allow: POST\r\n"), std::string::npos);
  EXPECT_NE(get_register.find("Content-Length: 0\r\n"), std::string::npos);
  const std::string post_info = curl({"-i", "-X", "POST", s.url(kInfoPath)});
  EXPECT_TRUE(starts_with(post_info, "HTTP/1.1 405 ")) << post_info;
  EXPECT_NE(post_info.find("Allow: GET, HEAD\r\n"), std::string::npos);

  // Keep-alive: two requests, one connection.
  EXPECT_EQ(curl({"-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}", s.url(kInfoPath), s.url(kInfoPath)}),
            "10\n");

  // Streamed answers are chunked; one cut short breaks the transfer off.
  const std::string streamed = curl({"-i", s.url("/stream")});
  EXPECT_NE(streamed.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << streamed;
  EXPECT_TRUE(ends_with(streamed, "\r\n\r\npiece3;piece2;piece1;\n")) << streamed;
  EXPECT_EQ(lv::test::run_to_end({"curl", "-sk", "--http1.1", "-o", "/dev/null", s.url("/cut")}).exit_code, 18);
  EXPECT_EQ(status_and_body(s, {}, "/boom"), "\n500\n");
}

TEST_F(LanServerTest, JsonBodiesAreRefusedWithThePlainTextReasons) {
  RunningServer s(rt, test_router(seen));
  const std::string json_type = "Content-Type: application/json";
  const std::string good = R"({"alias":"peer","version":"2.0","fingerprint":"ff"})";
  const std::string own = wire_text(own_device().to_json());
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string answer;  // body, then the status
  } cases[] = {
      {"JSON", {"-H", json_type, "--data-binary", good}, own + "\n200"},
      {"JSON with a charset", {"-H", "Content-Type: Application/JSON; charset=utf-8", "--data-binary", good}, own + "\n200"},
      {"a +json type", {"-H", "Content-Type: application/vnd.peer+json", "--data-binary", good}, own + "\n200"},
      {"text/plain",
       {"-H", "Content-Type: text/plain", "--data-binary", good},
       "Expected request with `Content-Type: application/json`\n415"},
      {"no content type",
       {"-H", "Content-Type:", "--data-binary", good},
       "Expected request with `Content-Type: application/json`\n415"},
      {"just +json", {"-H", "Content-Type: application/+json", "--data-binary", good},
       "Expected request with `Content-Type: application/json`\n415"},
      {"no fingerprint",
       {"-H", json_type, "--data-binary", R"({"alias":"peer","version":"2.0"})"},
       "Failed to deserialize the JSON body into the target type: missing field `fingerprint` at line 1 column 32\n422"},
      {"port 70000",
       {"-H", json_type, "--data-binary", R"({"alias":"p","version":"2","fingerprint":"f","port":70000})"},
       "Failed to deserialize the JSON body into the target type: port: invalid value: integer `70000`, expected u16 "
       "at line 1 column 57\n422"},
      {"a repeated key",
       {"-H", json_type, "--data-binary", R"({"alias":"p","alias":"q","version":"2","fingerprint":"f"})"},
       "Failed to deserialize the JSON body into the target type: duplicate field `alias` at line 1 column 20\n422"},
      {"text after the JSON",
       {"-H", json_type, "--data-binary", good + "x"},
       "Failed to parse the request body as JSON: syntax error while parsing value - invalid literal; last read: "
       "'\"ff\"}x'; expected end of input at line 1 column 52\n400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_and_body(s, c.args, kRegisterPath), c.answer + "\n");
  }
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->registered.size(), 3u) << "the handler runs only for good bodies";
  EXPECT_EQ(seen->registered[0].alias, "peer");
  EXPECT_EQ(seen->registered[0].port, 53317);
  EXPECT_EQ(seen->peers[0], "127.0.0.1");
}

TEST_F(LanServerTest, BufferedBodiesStopAtTheLimitStreamedOnesDoNot) {
  RunningServer s(rt, test_router(seen));
  // Exactly at the limit, padded with blanks: read. One byte more: 413,
  // whether the length is announced or the body comes chunked.
  const std::string good = R"({"alias":"big","version":"2.0","fingerprint":"ff"})";
  const fs::path at_limit = data.path() / "at-limit.json";
  const fs::path over = data.path() / "over.json";
  lv::test::spit(at_limit, good + std::string(kBufferedBodyLimit - good.size(), ' '));
  lv::test::spit(over, good + std::string(kBufferedBodyLimit + 1 - good.size(), ' '));
  const std::vector<std::string> json_type = {"-H", "Content-Type: application/json"};
  auto post_file = [&](const fs::path& file, bool chunked) {
    std::vector<std::string> args = json_type;
    if (chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
    args.insert(args.end(), {"--data-binary", "@" + file.string()});
    return status_and_body(s, args, kRegisterPath);
  };
  const std::string too_long = "Failed to buffer the request body: length limit exceeded\n413\n";
  EXPECT_TRUE(ends_with(post_file(at_limit, false), "\n200\n"));
  EXPECT_EQ(post_file(over, false), too_long);
  EXPECT_TRUE(ends_with(post_file(at_limit, true), "\n200\n"));
  EXPECT_EQ(post_file(over, true), too_long);

  // An upload streams: no limit, the query read as its record first.
  const fs::path big = data.path() / "big.bin";
  lv::test::spit(big, std::string(5 * 1024 * 1024 + 3, 'x'));
  const std::string upload = "/api/localsend/v2/upload?sessionId=s&fileId=f1&token=t";
  EXPECT_EQ(status_and_body(s, {"--data-binary", "@" + big.string()}, upload), "\n200\n");
  EXPECT_EQ(status_and_body(s, {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + big.string()}, upload),
            "\n200\n");
  EXPECT_EQ(status_and_body(s, {"--data-binary", "x"}, "/api/localsend/v2/upload?sessionId=s&fileId=f2"),
            "Failed to deserialize query string: missing field `token`\n400\n");
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->uploads.size(), 2u);
  for (const auto& u : seen->uploads) EXPECT_EQ(u, (std::pair<std::string, std::uint64_t>{"f1", 5 * 1024 * 1024 + 3}));
  EXPECT_EQ(seen->registered.size(), 2u);
}

TEST_F(LanServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  RunningServer s(rt, test_router(seen));
  const struct {
    const char* flag;
    const char* go_on;
    const char* ok;
    const char* refused;
  } protocols[] = {{"--http1.1", "< HTTP/1.1 100 Continue", "< HTTP/1.1 200 OK", "< HTTP/1.1 415 "},
                   {"--http2", "< HTTP/2 100", "< HTTP/2 200", "< HTTP/2 415"}};
  for (const auto& p : protocols) {
    SCOPED_TRACE(p.flag);
    // curl waits up to 30 s for the interim answer before it sends the body.
    const auto run = lv::test::run_to_end(
        {"sh", "-c",
         std::string("curl -sk -v --noproxy '*' ") + p.flag +
             " --expect100-timeout 30 -H 'Expect: 100-continue' -H 'Content-Type: "
             "application/json' --data-binary '{\"alias\":\"a\",\"version\":\"2\",\"fingerprint\":\"f\"}' " +
             s.url(kRegisterPath) + " 2>&1"});
    EXPECT_NE(run.out.find(p.go_on), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(p.ok), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Done waiting for 100-continue"), std::string::npos) << run.out;
    // A body refused unread gets no interim answer.
    const auto refused = lv::test::run_to_end(
        {"sh", "-c",
         std::string("curl -sk -v --noproxy '*' ") + p.flag +
             " --expect100-timeout 30 -H 'Expect: 100-continue' -H 'Content-Type: text/plain' "
             "--data-binary x " + s.url(kRegisterPath) + " 2>&1"});
    EXPECT_EQ(refused.out.find(p.go_on), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find(p.refused), std::string::npos) << refused.out;
  }
}

TEST_F(LanServerTest, TlsIsOneAndTwoPointThreeWithH2ThenHttp11AndNoClientCertificate) {
  RunningServer s(rt, test_router(seen));
  const std::string connect = "127.0.0.1:" + std::to_string(s.port());
  auto s_client = [&](const std::string& extra) {
    return lv::test::run_to_end({"sh", "-c",
                                 "printf 'GET /api/localsend/v2/info HTTP/1.1\\r\\nHost: x\\r\\nConnection: "
                                 "close\\r\\n\\r\\n' | openssl s_client -ign_eof -connect " +
                                     connect + " " + extra + " 2>&1"})
        .out;
  };
  // What the client sends first decides the protocol: HTTP/1.1 after "h2" is still served.
  const std::string tls13 = s_client("-tls1_3 -alpn http/1.1,h2");
  EXPECT_NE(tls13.find("Protocol  : TLSv1.3"), std::string::npos) << tls13;
  EXPECT_NE(tls13.find("ALPN protocol: h2"), std::string::npos) << tls13;
  EXPECT_NE(tls13.find("No client certificate CA names sent"), std::string::npos) << tls13;
  EXPECT_NE(tls13.find("HTTP/1.1 200 OK"), std::string::npos) << tls13;
  EXPECT_NE(tls13.find("subject=CN = lumavesta-lan"), std::string::npos) << tls13;

  const std::string tls12 = s_client("-tls1_2 -alpn h2");
  EXPECT_NE(tls12.find("Protocol  : TLSv1.2"), std::string::npos) << tls12;
  EXPECT_NE(tls12.find("ALPN protocol: h2"), std::string::npos) << tls12;
  EXPECT_NE(tls12.find("HTTP/1.1 200 OK"), std::string::npos) << tls12;

  const std::string http11 = s_client("-alpn http/1.1");
  EXPECT_NE(http11.find("ALPN protocol: http/1.1"), std::string::npos) << http11;
  const std::string other = s_client("-alpn spdy/3.1");
  EXPECT_NE(other.find("No ALPN negotiated"), std::string::npos) << other;
  EXPECT_NE(other.find("HTTP/1.1 200 OK"), std::string::npos) << other;

  const std::string tls11 = s_client("-tls1_1");
  EXPECT_EQ(tls11.find("HTTP/1.1 200"), std::string::npos) << tls11;
}

TEST_F(LanServerTest, EveryRouteAnswersAlikeOnHttp2) {
  RunningServer s(rt, test_router(seen));
  const std::string info = wire_text(own_device().to_json());
  const std::string json_type = "Content-Type: application/json";
  const std::string good = R"({"alias":"peer","version":"2.0","fingerprint":"ff"})";
  const fs::path at_limit = data.path() / "at-limit.json";
  const fs::path over = data.path() / "over.json";
  const fs::path big = data.path() / "big.bin";
  lv::test::spit(at_limit, good + std::string(kBufferedBodyLimit - good.size(), ' '));
  lv::test::spit(over, good + std::string(kBufferedBodyLimit + 1 - good.size(), ' '));
  lv::test::spit(big, std::string(5 * 1024 * 1024 + 3, 'x'));
  const std::string upload = "/api/localsend/v2/upload?sessionId=s&fileId=f1&token=t";
  const std::string not_json = "Expected request with `Content-Type: application/json`";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string target;
    std::string answer;  // body, then the status
  } cases[] = {
      {"info", {}, "/api/localsend/v2/info?x=1&y", info + "\n200"},
      {"an unknown path", {}, "/api/localsend/v2/nope", "\n404"},
      {"another method", {}, kRegisterPath, "\n405"},
      {"register", {"-H", json_type, "--data-binary", good}, kRegisterPath, info + "\n200"},
      {"register as text", {"-H", "Content-Type: text/plain", "--data-binary", good}, kRegisterPath, not_json + "\n415"},
      {"register without a fingerprint",
       {"-H", json_type, "--data-binary", R"({"alias":"peer","version":"2.0"})"},
       kRegisterPath,
       "Failed to deserialize the JSON body into the target type: missing field `fingerprint` at line 1 column 32\n422"},
      {"register with text after the JSON", {"-H", json_type, "--data-binary", good + "x"}, kRegisterPath,
       "Failed to parse the request body as JSON: syntax error while parsing value - invalid literal; last read: "
       "'\"ff\"}x'; expected end of input at line 1 column 52\n400"},
      {"a body at the limit", {"-H", json_type, "--data-binary", "@" + at_limit.string()}, kRegisterPath,
       info + "\n200"},
      {"a body past the limit", {"-H", json_type, "--data-binary", "@" + over.string()}, kRegisterPath,
       "Failed to buffer the request body: length limit exceeded\n413"},
      {"an upload", {"--data-binary", "@" + big.string()}, upload, "\n200"},
      {"an upload without token", {"--data-binary", "x"}, "/api/localsend/v2/upload?sessionId=s&fileId=f2",
       "Failed to deserialize query string: missing field `token`\n400"},
      {"a streamed answer", {}, "/stream", "piece3;piece2;piece1;\n200"},
      {"a failing handler", {}, "/boom", "\n500"},
  };
  const struct {
    const char* flag;
    const char* version;
  } protocols[] = {{"--http1.1", "1.1"}, {"--http2", "2"}, {"--http2-prior-knowledge", "2"}};
  for (const auto& p : protocols) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(p.flag) + ": " + c.name);
      std::vector<std::string> args = {p.flag};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), {"-w", "\n%{http_code} %{http_version}", s.url(c.target)});
      EXPECT_EQ(curl(args), c.answer + " " + p.version + "\n");
    }
  }
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->registered.size(), 6u);
    EXPECT_EQ(seen->peers, std::vector<std::string>(6, "127.0.0.1")) << "the connection's address";
    ASSERT_EQ(seen->uploads.size(), 3u);
    for (const auto& u : seen->uploads) EXPECT_EQ(u.second, 5u * 1024 * 1024 + 3);
  }

  // The heads: lower-case names, a length for whole bodies only, HEAD without a body.
  auto h2_head = [&](std::vector<std::string> args, const std::string& target) {
    args.insert(args.begin(), "--http2");
    args.insert(args.end(), {"-D", "-", "-o", "/dev/null", s.url(target)});
    return curl(args);
  };
  const std::string length = "content-length: " + std::to_string(info.size()) + "\r\n";
  EXPECT_EQ(h2_head({}, kInfoPath), "HTTP/2 200 \r\ncontent-type: application/json\r\n" + length + "\r\n");
  EXPECT_EQ(h2_head({"-I"}, kInfoPath), "HTTP/2 200 \r\ncontent-type: application/json\r\n" + length + "\r\n");
  EXPECT_EQ(h2_head({}, kRegisterPath), "HTTP/2 405 \r\nallow: POST\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(h2_head({"-X", "POST"}, kInfoPath), "HTTP/2 405 \r\nallow: GET, HEAD\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(h2_head({}, "/stream"), "HTTP/2 200 \r\ncontent-type: application/zip\r\n\r\n");
  // A streamed answer cut short ends its stream with an error: curl's "not closed cleanly".
  EXPECT_EQ(lv::test::run_to_end({"curl", "-sk", "--http2", "-o", "/dev/null", s.url("/cut")}).exit_code, 92);
}

TEST_F(LanServerTest, Http2RunsTheRequestsOfOneConnectionAtOnce) {
  RunningServer s(rt, test_router(seen));
  // Each answers only once the other has come in; over one connection.
  std::string out = curl({"--http2", "--parallel", "-o", "/dev/null", "-o", "/dev/null", "-w",
                          "%{http_code} %{num_connects}\n", s.url("/meet"), s.url("/meet")});
  EXPECT_TRUE(out == "200 1\n200 0\n" || out == "200 0\n200 1\n") << out;
  // HTTP/1.1 on one connection takes them in turn: the first waits in vain.
  seen->met = 0;
  out = curl({"--http1.1", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\n",
              s.url("/meet"), s.url("/meet")});
  EXPECT_EQ(out, "504 1\n200 0\n");
}

std::string h2_case(const RunningServer& s, const std::string& name, const std::string& from = "127.0.0.1") {
  return lv::test::run_to_end({test::kPython, LAN_H2_CLIENT, std::to_string(s.port()), name, from}).out;
}

TEST_F(LanServerTest, Http2BodiesComeAsTheWindowsAndTheIdleBoundAllow) {
  RunningServer s(rt, test_router(seen), make_identity(), quick_options());
  const std::string window = std::to_string(kHttp2StreamWindow);
  const struct {
    const char* name;
    std::string outcome;
  } cases[] = {
      // The client may send a stream's window before the handler reads, then must wait.
      {"window", "sent " + window + " before the handler read, then 0 more\n1:200 " +
                     std::to_string(3 * kHttp2StreamWindow) + "\n"},
      // What streams answered or reset leave unread goes back to the connection's window:
      // the upload after them is not stalled.
      {"window_given_back", "1:403\n5:403\n9:403\n13:200\n"},
      // The idle bound is between pieces, not over the whole body.
      {"trickled_body", "6 pieces\n1:200\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h2_case(s, c.name), c.outcome);
  }
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->registered.size(), 1u);
  EXPECT_EQ(seen->registered[0].alias, "slow");
  ASSERT_EQ(seen->uploads.size(), 1u);
  EXPECT_EQ(seen->uploads[0], std::make_pair(std::string("after"), std::uint64_t{1} << 20));
}

// A register body of 600 bytes in pieces 0.4 s apart, over HTTP/1.1: prints
// how many pieces went out and what came back.
constexpr const char* kTrickle = R"PY(
import json, socket, ssl, sys, time
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30))
record = {"alias": "slow", "version": "2.0", "fingerprint": "%064x" % 7, "port": 53317, "protocol": "https"}
body = json.dumps(record).encode().ljust(600)
s.sendall(b"POST /api/localsend/v2/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
          b"Content-Length: 600\r\n\r\n")
sent = 0
try:
    for i in range(0, len(body), 100):
        time.sleep(0.4)
        s.sendall(body[i:i + 100])
        sent += 1
    answer = s.recv(12)
except OSError:
    answer = b""
print(sent, "pieces", answer)
)PY";

TEST_F(LanServerTest, ABufferedBodyComesWithinItsTimeOrEnds) {
  // Each piece within the idle bound (1 s), the whole past 1.5 s.
  ServerOptions o = quick_options();
  for (const auto time : {1500ms, 10000ms}) {
    SCOPED_TRACE(std::to_string(time.count()) + " ms");
    o.buffered_body_time = time;
    RunningServer s(rt, test_router(seen), make_identity(), o);
    const bool ends = time < 2s;
    const std::string h1 = python(kTrickle, {std::to_string(s.port())});
    if (ends) {
      EXPECT_TRUE(h1 == "3 pieces b''\n" || h1 == "4 pieces b''\n") << h1;
    } else {
      EXPECT_EQ(h1, "6 pieces b'HTTP/1.1 200'\n");
    }
    EXPECT_EQ(h2_case(s, "trickled_body"), ends ? "6 pieces\n1:None rst 1 8\n" : "6 pieces\n1:200\n");
  }
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->registered.size(), 2u) << "only the bodies within their time";
}

TEST_F(LanServerTest, Http2ClientsThatMisbehaveAreEndedAndTheServerGoesOn) {
  RunningServer s(rt, test_router(seen), make_identity(), quick_options());
  const struct {
    const char* name;
    const char* outcome;
    const char* from = "127.0.0.1";
  } cases[] = {
      // Garbage after the preface: the connection ends with FRAME_SIZE_ERROR.
      {"garbage", "goaway 6\neof\n"},
      // DATA on a stream that has ended: STREAM_CLOSED, for the whole connection.
      {"closed_stream", "1:200\ngoaway 5\neof\n"},
      // More SETTINGS than it can acknowledge: cut off.
      {"settings_flood", "eof\n"},
      // A header list past 64 KiB: 431 for that stream, the connection goes on.
      {"big_headers", "1:431\n3:200\n"},
      // Its size counts 32 bytes a field besides name and value: a list of that size at
      // the bound passes, one byte past it does not, though without the 32 bytes it
      // would be half the bound.
      {"headers_at_the_bound", "1:200\n3:200\n"},
      {"headers_one_past_the_bound", "1:431\n3:200\n"},
      // A body that never comes: the stream is cancelled, the connection goes on.
      {"idle_body", "rst 1 8\n3:200\n"},
      // No request at all within the header time-out.
      {"idle_connection", "goaway 0\neof\n"},
      // Unanswered requests hold their slots even when the client resets them,
      // and their address's after the connection has gone: a new one from
      // there gets none, one from elsewhere is served.
      {"streams", "rst 201 7\n", "127.0.0.2"},
      {"info", "rst 1 7\n", "127.0.0.2"},
      {"info", "1:200\n"},
      // Past the advertised bound of 100 at once (whose handlers, too, run on).
      {"too_many_streams", "goaway 1\neof\n", "127.0.0.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + c.from);
    EXPECT_EQ(h2_case(s, c.name, c.from), c.outcome);
  }
  EXPECT_EQ(status_and_body(s, {"--http2"}, kInfoPath), wire_text(own_device().to_json()) + "\n200\n");
  std::lock_guard lock(seen->mu);
  EXPECT_TRUE(seen->registered.empty());
}

// Connects (with TLS or without) and sends `head`, then reads to the end:
// prints how the connection ended, how much came back, its start and the
// body of an answer.
constexpr const char* kProbe = R"PY(
import socket, ssl, sys
port, mode, head = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode().decode('unicode_escape').encode('latin-1')
raw = socket.create_connection(("127.0.0.1", port), timeout=30)
if mode == "tls":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    sock = ctx.wrap_socket(raw)
else:
    sock = raw
data = b""
try:
    sock.sendall(head)
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    print("eof", len(data), data[:12], data.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in data else b"")
except Exception as e:
    print("failed", type(e).__name__, len(data))
)PY";

TEST_F(LanServerTest, BadClientsAreClosedAndTheServerGoesOn) {
  RunningServer s(rt, test_router(seen), make_identity(), quick_options());
  const std::string port = std::to_string(s.port());
  const std::string request = "GET /api/localsend/v2/info HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n";

  // Plain HTTP: no HTTP answer at all.
  const std::string plain = python(kProbe, {port, "plain", request});
  EXPECT_EQ(plain.find("HTTP"), std::string::npos) << plain;
  EXPECT_TRUE(starts_with(plain, "eof") || starts_with(plain, "failed")) << plain;
  // Not TLS at all.
  EXPECT_TRUE(starts_with(python(kProbe, {port, "plain", "\\x16\\x03\\x01\\x00\\x05garbagegarbage"}), "eof"));
  // A client that never finishes its handshake, or its headers.
  EXPECT_TRUE(starts_with(python(kProbe, {port, "plain", ""}), "eof 0"));
  EXPECT_EQ(python(kProbe, {port, "tls", "GET /api/localsend/v2/info HTTP/1.1\\r\\nHost: x\\r\\n"}), "eof 0 b'' b''\n");
  // A body that stops coming.
  EXPECT_EQ(python(kProbe, {port, "tls",
                            "POST /api/localsend/v2/upload?sessionId=s&fileId=f&token=t HTTP/1.1\\r\\nHost: "
                            "x\\r\\nContent-Length: 10\\r\\n\\r\\nabc"}),
            "eof 0 b'' b''\n");
  // Headers past 64 KiB.
  const std::string huge = python(kProbe, {port, "tls", "GET / HTTP/1.1\\r\\nX: " + std::string(70 * 1024, 'a') + "\\r\\n\\r\\n"});
  EXPECT_TRUE(huge == "eof 0 b'' b''\n" || starts_with(huge, "failed")) << huge;

  // A body that does not parse is refused, and the connection ends.
  EXPECT_EQ(python(kProbe, {port, "tls",
                            "POST /api/localsend/v2/register HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: "
                            "application/json\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\nzz\\r\\n"}),
            "eof 152 b'HTTP/1.1 400' b'Failed to buffer the request body: bad chunk'\n");

  EXPECT_EQ(status_and_body(s, {}, kInfoPath), wire_text(own_device().to_json()) + "\n200\n");
  std::lock_guard lock(seen->mu);
  EXPECT_TRUE(seen->uploads.empty()) << "a broken upload is not stored";
  EXPECT_TRUE(seen->registered.empty());
}

// Holds `hold` TLS connections from one address, idle or each in a request
// whose handler never ends, then tries one more from `extra_from`: prints
// whether it was answered and how many of the held the server ended. Idle,
// it then closes one held connection and opens another from its address.
constexpr const char* kHolder = R"PY(
import socket, ssl, sys, time
port, hold, held_from, extra_from, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
def tls(source):
    return ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0)))
held = [tls(held_from) for _ in range(hold)]
if mode == "busy":
    for h in held:
        h.sendall(b"POST /api/localsend/v2/prepare-upload HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
    time.sleep(0.3)
try:
    extra = tls(extra_from)
    extra.sendall(b"GET /api/localsend/v2/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    print("extra answered", extra.recv(12))
except Exception as e:
    print("extra refused")
time.sleep(0.2)  # the end of one the server ended has come by then
ended = 0
for h in held:
    h.setblocking(False)
    try:
        ended += h.recv(1) == b""
    except ssl.SSLWantReadError:
        pass
    except OSError:
        ended += 1
    h.setblocking(True)
print("held ended", ended)
if mode == "idle":
    held.pop().close()
    for attempt in range(200):
        try:
            again = tls(held_from)
            again.sendall(b"GET /api/localsend/v2/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            print("after close", again.recv(12))
            break
        except Exception:
            time.sleep(0.05)
)PY";

TEST_F(LanServerTest, OpenConnectionsAreCappedInAllAndPerAddress) {
  const std::string answered = "extra answered b'HTTP/1.1 200'\n";
  const std::string after_close = "after close b'HTTP/1.1 200'\n";
  const struct {
    std::size_t total, per_address;
    const char* extra_from;
    const char* mode;
    std::string outcome;
  } cases[] = {
      // Three held of one address's three: that address waits, another is served.
      {10, 3, "127.0.0.1", "idle", "extra refused\nheld ended 0\n" + after_close},
      {10, 3, "127.0.0.2", "idle", answered + "held ended 0\n" + after_close},
      // All three seats held by connections that wait for a request: another
      // address takes the seat of the one that waited longest.
      {3, 3, "127.0.0.2", "idle", answered + "held ended 1\n" + after_close},
      // Held by requests being served: nobody's seat is taken.
      {3, 3, "127.0.0.2", "busy", "extra refused\nheld ended 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.per_address) + " " + c.extra_from + " " + c.mode);
    ServerOptions o = quick_options();
    o.header_timeout = 30s;
    o.max_connections = c.total;
    o.max_connections_per_address = c.per_address;
    RunningServer s(rt, test_router(seen), make_identity(), o);
    EXPECT_EQ(python(kHolder, {std::to_string(s.port()), "3", "127.0.0.1", c.extra_from, c.mode}), c.outcome);
  }
}

TEST(LanAdmission, ANewcomerTakesTheSeatOfTheLongestWaitingOfTheAddressHoldingTheMost) {
  struct Step {
    const char* from;
    bool known = false;
    bool works = false;  // its connection works on a request (else it waits on its peer)
    bool admitted = true;
    int ends = -1;  // the earlier step whose connection it ends
  };
  const struct {
    const char* name;
    std::size_t total, per_address, share;
    std::vector<Step> steps;
    std::chrono::milliseconds grace = 2s;
  } cases[] = {
      {"room: each address up to its bound", 4, 3, 2,
       {{"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.1", false, false, false}, {"10.0.0.2"}}},
      // An address of one or two gives none within their grace.
      {"full: the longest waiting of the address holding the most", 5, 4, 2,
       {{"10.0.0.1", false, true}, {"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.2"},
        {"10.0.0.3", false, false, true, 1}, {"10.0.0.4", false, false, true, 2}, {"10.0.0.5", false, false, false}}},
      {"full of connections at work: refused", 3, 3, 2,
       {{"10.0.0.1", false, true}, {"10.0.0.1", false, true}, {"10.0.0.2", false, true},
        {"10.0.0.3", false, false, false}}},
      // One that would hold as many as the other then does not end it:
      // equals do not take turns.
      {"equals keep their seats", 6, 3, 2,
       {{"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.2"}, {"10.0.0.2"},
        {"10.0.0.3", false, false, true, 0}, {"10.0.0.1", false, false, false}}},
      {"a known peer gets in within its share and keeps it", 5, 4, 2,
       {{"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.9", true},
        {"10.0.0.9", true, false, true, 0}, {"10.0.0.9", true, false, false}, {"10.0.0.2", false, false, true, 1},
        {"10.0.0.3", false, false, false}}},
      {"known peers keep at most half of all seats", 4, 3, 2,
       {{"10.0.0.8", true}, {"10.0.0.8", true}, {"10.0.0.9", true}, {"10.0.0.9", true},
        {"10.0.0.1", false, false, true, 0}},
       0ms},
      // One connection each: the one that has waited longest past its grace
      // gives its seat, whatever its address, known or not.
      {"equals past their grace: the longest waiting gives way", 3, 3, 2,
       {{"10.0.0.1", false, true}, {"10.0.0.2"}, {"10.0.0.3"}, {"10.0.0.4", false, false, true, 1},
        {"10.0.0.5", false, false, true, 2}, {"10.0.0.6", false, false, true, 3}},
       0ms},
      {"announced equals past their grace give way too", 4, 3, 1,
       {{"10.0.0.1", true}, {"10.0.0.2", true}, {"10.0.0.3", true}, {"10.0.0.4", true},
        {"10.0.0.5", false, false, true, 0}},
       0ms},
      {"a peer that asks and sends at once keeps both within their grace", 4, 3, 2,
       {{"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.3"}, {"10.0.0.4", false, false, false}}, 1h},
      {"equals within their grace keep their seats", 3, 3, 2,
       {{"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.3"}, {"10.0.0.4", false, false, false}}, 1h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Admission admission(c.total, c.per_address, c.share, c.grace);
    std::vector<std::shared_ptr<Seat>> seats;
    std::vector<int> ended(c.steps.size(), 0);
    std::size_t open = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      std::this_thread::sleep_for(100us);  // each waits a little longer than the next
      const std::vector<int> before = ended;
      auto seat = admission.admit(boost::asio::ip::make_address(step.from), step.known, [&ended, i] { ++ended[i]; });
      ASSERT_EQ(seat != nullptr, step.admitted);
      if (seat && step.works) seat->working();
      for (std::size_t j = 0; j < i; ++j) EXPECT_EQ(ended[j] - before[j], int(j) == step.ends ? 1 : 0) << j;
      open += seat ? 1 : 0;
      open -= step.ends >= 0 ? 1 : 0;
      EXPECT_EQ(admission.open(), open);
      seats.push_back(std::move(seat));
    }
    // A seat taken is not given back twice when its connection ends.
    for (const auto& seat : seats) {
      if (seat) admission.release(seat);
    }
    EXPECT_EQ(admission.open(), 0u);
  }
}

// Three addresses that hold bodies.
class LanBodyBudget : public ::testing::Test {
 protected:
  const boost::asio::ip::address a = boost::asio::ip::make_address("10.0.0.1");
  const boost::asio::ip::address b = boost::asio::ip::make_address("10.0.0.2");
  const boost::asio::ip::address c = boost::asio::ip::make_address("10.0.0.3");
};

TEST_F(LanBodyBudget, BoundsWhatEachAddressAndAllOfThemHold) {
  BodyBudget budget(100, 250);
  auto a1 = budget.open(a, nullptr);
  auto a2 = budget.open(a, nullptr);
  auto b1 = budget.open(b, nullptr);
  auto c1 = budget.open(c, nullptr);
  auto c2 = budget.open(c, nullptr);
  EXPECT_TRUE(budget.take(*a1, 60));
  EXPECT_FALSE(budget.take(*a2, 41)) << "past the address's bound";
  EXPECT_TRUE(budget.take(*a2, 40));
  EXPECT_TRUE(budget.take(*b1, 100));
  EXPECT_TRUE(budget.take(*c1, 50));
  EXPECT_EQ(budget.held(), 250u);
  EXPECT_FALSE(budget.take(*c2, 50)) << "past the bound in all, and no one holds more than c would";
  budget.close(*a1);
  budget.close(*a2);
  EXPECT_TRUE(budget.take(*c2, 50)) << "what one address gives back serves another";
  EXPECT_FALSE(budget.take(*c2, 1)) << "past the address's bound";
  budget.close(*b1);
  budget.close(*b1);  // never twice
  EXPECT_EQ(budget.held(), 100u);
}

TEST_F(LanBodyBudget, WhenFullTheLongestWaitingBodyOfTheAddressHoldingTheMostGivesWay) {
  BodyBudget budget(60, 100);
  std::vector<std::string> ended;
  const auto hold = [&](const boost::asio::ip::address& who, const char* name) {
    return budget.open(who, [&ended, name] { ended.push_back(name); });
  };
  // a holds 60 in three bodies, b 40 in two: full.
  auto a1 = hold(a, "a1"), a2 = hold(a, "a2"), a3 = hold(a, "a3");
  auto b1 = hold(b, "b1"), b2 = hold(b, "b2");
  for (auto* h : {&a1, &a2, &a3, &b1, &b2}) ASSERT_TRUE(budget.take(**h, 20));
  // a2 has waited on its peer the longest of a's; b1 longer still, but b holds less.
  budget.waiting(*b1);
  std::this_thread::sleep_for(1ms);
  budget.waiting(*a2);
  std::this_thread::sleep_for(1ms);
  budget.waiting(*a1);
  budget.waiting(*a3);

  auto c1 = hold(c, "c1");
  EXPECT_TRUE(budget.take(*c1, 30)) << "two of a's give way";
  EXPECT_EQ(ended, (std::vector<std::string>{"a2", "a1"}));
  EXPECT_FALSE(budget.take(*a2, 1)) << "a body that gave way takes no more";
  EXPECT_EQ(budget.held(), 90u);
  // Now a holds 20, b 40, c 40 (of an even share of 33): c would pass its
  // share with more, b with less would not.
  EXPECT_TRUE(budget.take(*c1, 10));
  ended.clear();
  auto c2 = hold(c, "c2");
  EXPECT_FALSE(budget.take(*c2, 10)) << "past its share, it ends no one";
  auto b3 = hold(b, "b3");
  EXPECT_FALSE(budget.take(*b3, 1)) << "those over their shares do not end each other";
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(budget.held(), 100u);
  for (auto* h : {&a1, &a2, &a3, &b1, &b2, &b3, &c1, &c2}) budget.close(**h);
  EXPECT_EQ(budget.held(), 0u);
}

TEST_F(LanServerTest, StoppingDropsTheListenerAndEveryConnectionAtOnce) {
  auto s = std::make_unique<RunningServer>(rt, test_router(seen));
  const std::uint16_t port = s->port();
  lv::test::ChildProcess waiting({"curl", "-sk", "--noproxy", "*", "--http1.1", "-o", "/dev/null", "-w", "%{http_code}",
                                  "-X", "POST", s->url(kPrepareUploadPath)});
  for (int i = 0; i < 2000 && !seen->waiting; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(seen->waiting);
  seen->waiting = false;
  lv::test::ChildProcess waiting_h2({"curl", "-sk", "--noproxy", "*", "--http2", "-o", "/dev/null", "-w",
                                     "%{http_code}", "-X", "POST", s->url(kPrepareUploadPath)});
  for (int i = 0; i < 2000 && !seen->waiting; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(seen->waiting);

  s->handle.stop();
  EXPECT_EQ(s->outcome(), std::nullopt);
  EXPECT_EQ(waiting.read_line(), "000") << "the waiting request gets no answer";
  EXPECT_EQ(waiting.wait(), 52) << "curl: empty reply";
  EXPECT_EQ(waiting_h2.read_line(), "000");
  EXPECT_NE(waiting_h2.wait(), 0);
  for (int i = 0; i < 2000 && !seen->wait_cancelled; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(seen->wait_cancelled) << "the handler's wait is cancelled";
  EXPECT_NE(lv::test::run_to_end({"curl", "-sk", "--noproxy", "*", "https://127.0.0.1:" + std::to_string(port) + "/"})
                .exit_code,
            0);

  // The port is free again, and a handle stopped early never serves.
  ServerOptions same = test::loopback_options();
  same.port = port;
  RunningServer again(rt, test_router(seen), make_identity(), same);
  EXPECT_TRUE(again.listening());
  ServerHandle early;
  early.stop();
  const Identity id = make_identity();
  EXPECT_EQ(lv::test::run_sync(rt, start_server(rt, id.cert_pem, id.key_pem, test_router(seen), early,
                                                test::loopback_options())),
            std::nullopt);
}

// A plain TCP connection to the server, and the server's end of it among
// this process's descriptors once the server has taken it.
struct RawConnection {
  explicit RawConnection(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
  }
  ~RawConnection() { ::close(fd); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  std::optional<int> server_end() const {
    sockaddr_in mine{};
    socklen_t mine_len = sizeof mine;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0) return std::nullopt;
    for (int tries = 0; tries < 200; ++tries) {
      for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int other = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        if (other != fd && ::getpeername(other, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
            peer_len == sizeof peer && peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
          return other;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  int fd;
};

// A connection's every step stays on one thread: a strand of the shared pool
// hopped between threads, and each hop cost a wake-up and cold caches.
TEST_F(LanServerTest, AConnectionRunsOnOneThread) {
  RunningServer s(rt, test_router(seen));
  const fs::path body = data.path() / "body.bin";
  lv::test::spit(body, std::string(16 * 1024 * 1024, 'x'));
  for (const char* protocol : {"--http1.1", "--http2"}) {
    EXPECT_EQ(status_and_body(s, {protocol, "--data-binary", "@" + body.string()}, "/threads"), "1\n200\n")
        << protocol;
  }
}

// Nagle's algorithm would hold a small frame (an HTTP/2 window update the
// sender waits on) until the sender's delayed ACK, ~40 ms per window.
TEST_F(LanServerTest, ConnectionsSendSmallFramesAtOnce) {
  RunningServer s(rt, test_router(seen));
  RawConnection client(s.port());
  const auto server_end = client.server_end();
  ASSERT_TRUE(server_end) << "the server's end of the connection was not found";
  // The server sets it just after taking the connection.
  int on = 0;
  for (int tries = 0; tries < 200 && on == 0; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(10ms);
    socklen_t on_len = sizeof on;
    ASSERT_EQ(::getsockopt(*server_end, IPPROTO_TCP, TCP_NODELAY, &on, &on_len), 0);
  }
  EXPECT_NE(on, 0);
}

// A stop that meets a connection whose task has not begun yet (or has just
// ended) must not cancel it: that ended the whole process.
TEST_F(LanServerTest, AStopRightAfterAConnectionArrivesEndsCleanly) {
  for (int round = 0; round < 20; ++round) {
    auto s = std::make_unique<RunningServer>(rt, test_router(seen));
    RawConnection client(s->port());
    ASSERT_TRUE(client.server_end());
    s.reset();
  }
}

TEST_F(LanServerTest, AnAddressInUseIsToldApart) {
  lv::test::ChildProcess holder({test::kPython, "-c",
                                 "import socket,sys,time\n"
                                 "s=socket.socket()\n"
                                 "s.bind(('127.0.0.1',0))\n"
                                 "s.listen()\n"
                                 "print(s.getsockname()[1], flush=True)\n"
                                 "time.sleep(60)\n"});
  const auto line = holder.read_line();
  ASSERT_TRUE(line);
  ServerOptions o = test::loopback_options();
  o.port = static_cast<std::uint16_t>(std::stoi(*line));
  RunningServer s(rt, test_router(seen), make_identity(), o);
  EXPECT_FALSE(s.listening());
  const auto outcome = s.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->address_in_use);
  EXPECT_EQ(outcome->text, "Address already in use (os error 98)");
}

TEST_F(LanServerTest, TheTlsConfigurationComesFromThePemTexts) {
  const Identity ours = make_identity();
  const lv::test::TlsIdentity rsa1 = lv::test::self_signed({.rsa = true, .traditional_key = true});
  const lv::test::TlsIdentity sec1 = lv::test::self_signed({.traditional_key = true});
  const lv::test::TlsIdentity other = lv::test::self_signed();
  const struct {
    const char* name;
    std::string cert;
    std::string key;
    const char* error;  // nullptr: serves
  } cases[] = {
      {"PKCS#8", ours.cert_pem, ours.key_pem, nullptr},
      {"PKCS#1 with an RSA certificate", rsa1.cert_pem, rsa1.key_pem, nullptr},
      {"SEC1", sec1.cert_pem, sec1.key_pem, nullptr},
      {"a chain, the key among other blocks", ours.cert_pem + other.cert_pem, other.cert_pem + ours.key_pem, nullptr},
      {"no key", ours.cert_pem, "", "private key format not supported"},
      {"two keys", ours.cert_pem, ours.key_pem + other.key_pem, "private key format not supported"},
      {"an encrypted key", ours.cert_pem,
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
       "private key format not supported"},
      {"another certificate's key", ours.cert_pem, other.key_pem, "key values mismatch"},
      {"no certificate", "", ours.key_pem, "no certificate in the certificate PEM"},
      {"a broken certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", ours.key_pem,
       "invalid certificate in the certificate PEM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningServer s(rt, test_router(seen), Identity{c.cert, c.key});
    if (c.error == nullptr) {
      ASSERT_TRUE(s.listening());
      EXPECT_EQ(status_and_body(s, {}, kInfoPath), wire_text(own_device().to_json()) + "\n200\n");
    } else {
      EXPECT_FALSE(s.listening()) << "nothing listens";
      const auto outcome = s.outcome();
      ASSERT_TRUE(outcome);
      EXPECT_FALSE(outcome->address_in_use);
      EXPECT_EQ(outcome->text, c.error);
    }
  }
}

}  // namespace
}  // namespace lv::lan
