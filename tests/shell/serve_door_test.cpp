#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <brotli/decode.h>

#include "core/json.hpp"
#include "shell/common/embedded.hpp"
#include "support/child_process.hpp"
#include "support/command_harness.hpp"
#include "support/loopback_server.hpp"

namespace lv {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

std::string percent_encode_path(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class ServeDoorTest : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }

  // A serve of the test's data directory, with `env` besides.
  void restart(std::vector<std::string> env = {}) {
    server.reset();
    server = start_serve(std::move(env));
  }

  // Another serve of the same data directory; requests then go to it.
  std::unique_ptr<test::ChildProcess> start_serve(std::vector<std::string> env = {}) {
    env.push_back("LUMAVESTA_DATA_DIR=" + tmp.path().string());
    auto child = std::make_unique<test::ChildProcess>(std::vector<std::string>{test::lumavesta_bin(), "serve"}, env);
    auto line = child->read_line();
    EXPECT_TRUE(line) << "serve printed no URL";
    url = line.value_or("http://127.0.0.1:1/?token=none");
    auto colon = url.find(':', 7);
    auto slash = url.find('/', colon);
    port = url.substr(colon + 1, slash - colon - 1);
    token = url.substr(url.find("token=") + 6);
    return child;
  }

  http::response<http::string_body> get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    for (auto& [k, v] : headers) req.set(k, v);
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    return res;
  }

  std::string host() { return "127.0.0.1:" + port; }

  // A raw request, for what Beast's writer would not send (two Host lines).
  std::string raw(const std::string& request) {
    boost::asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))));
    boost::asio::write(sock, boost::asio::buffer(request));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return std::to_string(res.result_int());
  }

  std::string trade_token() {
    auto res = get("/?token=" + token, {{"Host", host()}});
    EXPECT_EQ(res.result_int(), 303);
    std::string cookie(res[http::field::set_cookie]);
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    return cookie.substr(0, cookie.find(';'));
  }

  // The stream is declared after its io_context so that it goes first.
  struct Ws {
    std::unique_ptr<boost::asio::io_context> io;
    std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
    beast::error_code ec;
  };
  // `small_window`: a page that reads nothing also lets its socket hold
  // next to nothing for it.
  Ws open_ws(std::optional<std::string> origin, std::string cookie_header, const std::string& target = "/__bridge",
             bool small_window = false) {
    auto io = std::make_unique<boost::asio::io_context>();
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(*io);
    if (small_window) {
      tcp::socket& sock = beast::get_lowest_layer(*ws).socket();
      sock.open(tcp::v4());
      sock.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    }
    beast::get_lowest_layer(*ws).connect(
        tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))));
    ws->set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
      if (!cookie_header.empty()) req.set(http::field::cookie, cookie_header);
    }));
    beast::error_code ec;
    ws->handshake(host(), target, ec);
    return Ws{std::move(io), std::move(ws), ec};
  }

  static void call(Ws& conn, int id, const std::string& cmd, const json& args) {
    conn.ws->write(boost::asio::buffer(json({{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}).dump()));
  }
  // The next message, "closed" when the connection ends, "none" when nothing comes in 10 s.
  static json next(Ws& conn) {
    auto got = std::async(std::launch::async, [&conn] {
      beast::flat_buffer buf;
      beast::error_code ec;
      conn.ws->read(buf, ec);
      return ec ? json("closed") : json::parse(beast::buffers_to_string(buf.data()));
    });
    if (got.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return got.get();
    beast::error_code ignored;
    beast::get_lowest_layer(*conn.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    got.wait();
    return json("none");
  }
  static void write_n(Ws& conn, int id, int n) {
    call(conn, id, "write_data_json", {{"fileName", "chats/index.json"}, {"value", {{"n", n}}}});
  }
  static void read_n(Ws& conn, int id) { call(conn, id, "read_data_json", {{"fileName", "chats/index.json"}}); }
  static json reply_n(int id, int n) { return {{"t", "reply"}, {"id", id}, {"ok", true}, {"value", {{"n", n}}}}; }
  // How long a page's first call, a read of the file, took to be answered with `n`.
  static std::chrono::milliseconds answered_in(Ws& conn, int n) {
    const auto asked = std::chrono::steady_clock::now();
    read_n(conn, 1);
    EXPECT_EQ(next(conn), reply_n(1, n));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  }
  // `holder`, a tab, neither writes nor goes: `page`'s first call runs once
  // the holder was told and, its time up, stopped.
  static void takes_from_one_that_stays(Ws& page, Ws& holder, int n) {
    const auto waited = answered_in(page, n);
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(next(holder), json({{"t", "taken"}, {"by", "tab"}}));
    EXPECT_EQ(next(holder), json("closed"));
  }

  test::TempDataDir tmp;
  std::unique_ptr<test::ChildProcess> server;
  std::string url, port, token;
};

TEST_F(ServeDoorTest, EveryRequestNeedsTheCookieALoopbackHostAndOurOrigin) {
  EXPECT_EQ(get("/", {{"Host", host()}}).result_int(), 403);
  EXPECT_EQ(get("/?token=wrong", {{"Host", host()}}).result_int(), 403);
  // The token is refused with a foreign Host (DNS rebinding) before it is spent.
  EXPECT_EQ(get("/?token=" + token, {{"Host", "evil.example:" + port}}).result_int(), 403);
  std::string cookie = trade_token();
  EXPECT_EQ(get("/?token=" + token, {{"Host", host()}}).result_int(), 403) << "the token works only once";

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"Host", host()}, {"Cookie", cookie}}, 200},
      {{{"Host", "localhost:" + port}, {"Cookie", cookie}}, 200},
      {{{"Host", host()}, {"Cookie", "lv_session=nope"}}, 403},
      {{{"Host", host()}}, 403},
      {{{"Host", "evil.example:" + port}, {"Cookie", cookie}}, 403},
      {{{"Host", "127.0.0.1:1"}, {"Cookie", cookie}}, 403},
      {{{"Host", host()}, {"Cookie", cookie}, {"Origin", "http://evil.example"}}, 403},
      {{{"Host", host()}, {"Cookie", cookie}, {"Origin", "http://" + host()}}, 200},
      // Only the door's own, whole: a Host or Origin that merely begins
      // with it, or whose port begins the door's, is another.
      {{{"Host", host() + "0"}, {"Cookie", cookie}}, 403},
      {{{"Host", "localhost:" + port + "0"}, {"Cookie", cookie}}, 403},
      {{{"Host", host() + ".evil.example"}, {"Cookie", cookie}}, 403},
      {{{"Host", "127.0.0.1:" + port.substr(0, port.size() - 1)}, {"Cookie", cookie}}, 403},
      {{{"Host", host()}, {"Cookie", cookie}, {"Origin", "http://" + host() + "0"}}, 403},
      {{{"Host", host()}, {"Cookie", cookie}, {"Origin", "http://" + host() + ".evil.example"}}, 403},
      {{{"Host", host()}, {"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + port.substr(0, port.size() - 1)}}, 403},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.headers) trace += k + ": " + v + "; ";
    EXPECT_EQ(get("/", c.headers).result_int(), c.status) << trace;
  }
  auto page = get("/", {{"Host", host()}, {"Cookie", cookie}});
  EXPECT_NE(page.body().find("<div id=\"app\">"), std::string::npos);
  std::string csp(page["Content-Security-Policy"]);
  EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos) << csp;
  EXPECT_EQ(get("/__asset/%2Fetc%2Fpasswd", {{"Host", host()}, {"Cookie", cookie}}).result_int(), 403);
  EXPECT_EQ(get("/__asset/%2Fetc%2Fpasswd", {{"Host", host()}}).result_int(), 403);
}

// A browser without a session learns in the app's language what happened and how to
// get in again; a stranger's Host still gets nothing but the status.
TEST_F(ServeDoorTest, AUsedOrForeignLinkGetsAPageThatSaysHowToGetANewOne) {
  trade_token();
  for (const std::string& target : std::vector<std::string>{"/?token=" + token, "/?token=0123456789abcdef", "/", "/assets/index.js"}) {
    auto res = get(target, {{"Host", host()}});
    EXPECT_EQ(res.result_int(), 403) << target;
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8") << target;
    EXPECT_EQ(res["Content-Security-Policy"], "default-src 'none'; style-src 'unsafe-inline'") << target;
    const std::string& body = res.body();
    EXPECT_NE(body.find("<html lang=\"zh-CN\">"), std::string::npos) << target;
    EXPECT_NE(body.find("只能打开一次"), std::string::npos) << body;
    EXPECT_NE(body.find("<code>lumavesta serve</code>，用它打印的新链接打开"), std::string::npos) << body;
    for (const char* fetches : {"src=", "href=", "url(", "@import", "<script"}) {
      EXPECT_EQ(body.find(fetches), std::string::npos) << fetches;
    }
  }
  auto stranger = get("/?token=" + token, {{"Host", "evil.example:" + port}});
  EXPECT_EQ(stranger.result_int(), 403);
  EXPECT_EQ(stranger.body(), "forbidden");
}

TEST_F(ServeDoorTest, TwoHostHeadersAreRefused) {
  std::string cookie = trade_token();
  EXPECT_EQ(raw("GET / HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie + "\r\n\r\n"), "200");
  EXPECT_EQ(raw("GET / HTTP/1.1\r\nHost: " + host() + "\r\nHost: evil.example\r\nCookie: " + cookie +
                "\r\n\r\n"),
            "400");
  EXPECT_EQ(raw("GET / HTTP/1.1\r\nHost: evil.example\r\nHost: " + host() + "\r\nCookie: " + cookie +
                "\r\n\r\n"),
            "400");
}

// A request without a Host (or with an empty one) is no loopback request:
// refused with the cookie too, and the token it carries is not spent.
TEST_F(ServeDoorTest, ARequestWithoutAHostIsRefused) {
  EXPECT_EQ(raw("GET /?token=" + token + " HTTP/1.1\r\n\r\n"), "403");
  EXPECT_EQ(raw("GET /?token=" + token + " HTTP/1.0\r\n\r\n"), "403");
  std::string cookie = trade_token();
  const std::string ws = "GET /__bridge HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                         "Origin: http://" + host() + "\r\n";
  const struct {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie + "\r\n\r\n", "200"},
      {"GET / HTTP/1.1\r\nCookie: " + cookie + "\r\n\r\n", "403"},
      {"GET / HTTP/1.0\r\nCookie: " + cookie + "\r\n\r\n", "403"},
      {"GET / HTTP/1.1\r\nHost:\r\nCookie: " + cookie + "\r\n\r\n", "403"},
      {"GET /icon-512.png HTTP/1.1\r\nCookie: " + cookie + "\r\n\r\n", "403"},
      {ws + "Host: " + host() + "\r\nCookie: " + cookie + "\r\n\r\n", "101"},
      {ws + "Cookie: " + cookie + "\r\n\r\n", "403"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw(c.request), c.status) << c.request;
  }
}

// HEAD tells the length GET sends: the whole file, also past the 32 MiB cap
// that applies to a range.
// The page learns at start whether the machine paints without a GPU: the root
// element of index.html says so, under both of its paths, and nothing else changes.
TEST_F(ServeDoorTest, IndexCarriesThePaintFlagWhenNoGpuPaints) {
  std::string cookie = trade_token();
  const std::string embedded = shell::embedded_bytes(*shell::find_embedded("/index.html"));
  const std::string expected = shell::software_painting() ? shell::with_software_paint_flag(embedded) : embedded;
  for (const char* target : {"/", "/index.html"}) {
    auto res = get(target, {{"Host", host()}, {"Cookie", cookie}});
    ASSERT_EQ(res.result_int(), 200) << target;
    EXPECT_EQ(res.body(), expected) << target;
  }
  auto icon = get("/icon-512.png", {{"Host", host()}, {"Cookie", cookie}});
  EXPECT_EQ(icon.body(), shell::embedded_bytes(*shell::find_embedded("/icon-512.png")));
}

// A compressed script goes out as stored to a client that takes Brotli and
// decoded otherwise; both are the same file. Files stored plain never carry
// an encoding.
TEST_F(ServeDoorTest, CompressedFilesAsTheClientAccepts) {
  std::string cookie = trade_token();
  const shell::EmbeddedFile* script = nullptr;
  for (const auto& f : shell::embedded_files()) {
    if (f.brotli && std::string_view(f.path).ends_with(".js")) script = &f;
  }
  ASSERT_NE(script, nullptr) << "no script is stored compressed";
  auto decode = [](const std::string& in) {
    std::string out;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::size_t avail_in = in.size();
    const std::uint8_t* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      std::uint8_t chunk[65536];
      std::size_t avail_out = sizeof chunk;
      std::uint8_t* next_out = chunk;
      r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<char*>(chunk), sizeof chunk - avail_out);
    }
    BrotliDecoderDestroyInstance(st);
    EXPECT_EQ(r, BROTLI_DECODER_RESULT_SUCCESS);
    return out;
  };
  auto plain = get(script->path, {{"Host", host()}, {"Cookie", cookie}});
  ASSERT_EQ(plain.result_int(), 200);
  EXPECT_EQ(plain[http::field::content_encoding], "");
  // The very bytes Vite wrote, which the build keeps beside the binary.
  {
    fs::path built = fs::path(test::lumavesta_bin()).parent_path() / "ui-dist" / (script->path + 1);
    std::ifstream in(built, std::ios::binary);
    ASSERT_TRUE(in) << built;
    EXPECT_TRUE(plain.body() == std::string(std::istreambuf_iterator<char>(in), {})) << built;
  }
  struct Case {
    std::string accept;
    bool compressed;
  } cases[] = {
      {"br", true},          {"gzip, deflate, br, zstd", true}, {"BR;q=0.5", true},
      {"gzip, deflate", false}, {"br;q=0", false},              {"br;q=0.000", false},
      {"brotli", false},
  };
  for (const auto& c : cases) {
    auto res = get(script->path, {{"Host", host()}, {"Cookie", cookie}, {"Accept-Encoding", c.accept}});
    ASSERT_EQ(res.result_int(), 200) << c.accept;
    EXPECT_EQ(res[http::field::vary], "Accept-Encoding") << c.accept;
    if (c.compressed) {
      EXPECT_EQ(res[http::field::content_encoding], "br") << c.accept;
      EXPECT_LT(res.body().size(), plain.body().size()) << c.accept;
      EXPECT_EQ(decode(res.body()), plain.body()) << c.accept;
    } else {
      EXPECT_EQ(res[http::field::content_encoding], "") << c.accept;
      EXPECT_EQ(res.body(), plain.body()) << c.accept;
    }
  }
  auto icon = get("/icon-512.png", {{"Host", host()}, {"Cookie", cookie}, {"Accept-Encoding", "br"}});
  EXPECT_EQ(icon[http::field::content_encoding], "");
  EXPECT_EQ(icon.body().size(), shell::find_embedded("/icon-512.png")->size);
}

// Whether this process maps the page holding `at` (bit 63 of its /proc/self/pagemap entry).
bool page_mapped(const char* at) {
  static const long page = ::sysconf(_SC_PAGESIZE);
  int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  std::uint64_t entry = 0;
  auto at_entry = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(at) / page * sizeof entry);
  bool read = fd >= 0 && ::pread(fd, &entry, sizeof entry, at_entry) == static_cast<ssize_t>(sizeof entry);
  if (fd >= 0) ::close(fd);
  return read && (entry >> 63) != 0;
}

TEST(EmbeddedPages, ReleasedPagesReadTheSame) {
  const auto& files = shell::embedded_files();
  const auto& big = *std::max_element(files.begin(), files.end(),
                                      [](const auto& a, const auto& b) { return a.data.size() < b.data.size(); });
  const long page = ::sysconf(_SC_PAGESIZE);
  ASSERT_GT(big.data.size(), static_cast<std::size_t>(3 * page));
  const std::string before(big.data);
  const char* inner = big.data.data() + page + page / 2;  // on a page that holds only this file
  ASSERT_TRUE(page_mapped(inner));  // the copy above read it
  shell::release_embedded_pages();
  EXPECT_FALSE(page_mapped(inner));
  EXPECT_EQ(std::string(big.data), before);
  EXPECT_TRUE(page_mapped(inner));
}

TEST(PaintFlag, MarksOnlyTheRootElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"<!doctype html>\n<html lang=\"zh-CN\">\n<head></head>", "<!doctype html>\n<html data-paint=\"software\" lang=\"zh-CN\">\n<head></head>"},
      {"<html><body></body></html>", "<html data-paint=\"software\"><body></body></html>"},
      // No root element: the page is served as it is.
      {"<p>no root</p>", "<p>no root</p>"},
      {"<htmlx>", "<htmlx>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell::with_software_paint_flag(in), out) << in;
}

TEST_F(ServeDoorTest, HeadReportsTheLengthGetSends) {
  std::string cookie = trade_token();
  const fs::path big = tmp.path() / "outputs" / "big.bin";
  fs::create_directories(big.parent_path());
  {
    std::ofstream out(big, std::ios::binary);
    out.seekp(33 * 1024 * 1024 - 1);
    out.put('x');
  }
  const std::string target = "/__asset/" + percent_encode_path(big.string());
  auto request = [&](http::verb verb, std::optional<std::string> range) {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))));
    http::request<http::empty_body> req{verb, target, 11};
    req.set(http::field::host, host());
    req.set(http::field::cookie, cookie);
    if (range) req.set(http::field::range, *range);
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(verb == http::verb::head);
    http::read(stream, buf, parser);
    auto res = parser.release();
    return std::make_pair(std::string(res[http::field::content_length]), res.body().size());
  };
  auto get = request(http::verb::get, std::nullopt);
  auto head = request(http::verb::head, std::nullopt);
  EXPECT_EQ(get.second, 33u * 1024 * 1024);
  EXPECT_EQ(get.first, std::to_string(33 * 1024 * 1024));
  EXPECT_EQ(head.first, get.first);
  auto get_range = request(http::verb::get, "bytes=0-");
  auto head_range = request(http::verb::head, "bytes=0-");
  EXPECT_EQ(get_range.second, 32u * 1024 * 1024);
  EXPECT_EQ(head_range.first, get_range.first);
}

TEST_F(ServeDoorTest, BridgeOverWebSocketAndQuit) {
  std::string cookie = trade_token();
  EXPECT_TRUE(open_ws(std::nullopt, cookie).ec) << "no Origin must be refused";
  EXPECT_TRUE(open_ws("http://evil.example", cookie).ec) << "foreign Origin must be refused";
  EXPECT_TRUE(open_ws("http://" + host(), "").ec) << "no cookie must be refused";

  Ws conn = open_ws("http://" + host(), cookie);
  ASSERT_FALSE(conn.ec) << conn.ec.message();
  auto& ws = conn.ws;
  auto roundtrip = [&](const json& msg) {
    ws->write(boost::asio::buffer(msg.dump()));
    beast::flat_buffer buf;
    ws->read(buf);
    return json::parse(beast::buffers_to_string(buf.data()));
  };
  json reply = roundtrip({{"t", "invoke"}, {"id", 1}, {"cmd", "nope"}, {"args", json::object()}});
  EXPECT_EQ(reply, json({{"t", "reply"}, {"id", 1}, {"ok", false}, {"error", "Command nope not found"}}));

  // Nesting: each argument's value may go 512 levels deep; deeper ones are
  // refused by name, and one huge message leaves the server answering.
  auto nested_message = [](std::uint64_t id, std::size_t depth) {
    return R"({"t":"invoke","id":)" + std::to_string(id) +
           R"(,"cmd":"write_data_json","args":{"fileName":"deep.json","value":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
  };
  auto send_text = [&](const std::string& text) {
    ws->write(boost::asio::buffer(text));
    beast::flat_buffer buf;
    ws->read(buf);
    return json::parse(beast::buffers_to_string(buf.data()));
  };
  const std::string too_deep =
      "invalid args `value` for command `write_data_json`: nesting deeper than 512 levels";
  EXPECT_EQ(send_text(nested_message(10, 512))["ok"], true);
  EXPECT_EQ(send_text(nested_message(11, 513))["error"], too_deep);
  EXPECT_EQ(send_text(nested_message(12, 5'000'000))["error"], too_deep);
  EXPECT_EQ(roundtrip({{"t", "shell"}, {"id", 13}, {"cmd", "app_version"}})["value"], "0.1.5");
  // Deep anywhere but in an argument: no message of ours.
  EXPECT_EQ(send_text(R"({"t":"invoke","id":14,"cmd":"app_quit","x":)" + std::string(600, '[') +
                      std::string(600, ']') + "}")["error"],
            "无效的桥接消息");
  // A string cut inside an emoji, as the page's JSON.stringify writes it, and a
  // message that is no JSON past its id: each call gets its answer.
  EXPECT_EQ(send_text(R"({"t":"invoke","id":15,"cmd":"write_data_json","args":{"fileName":"cut.json","value":"x\ud83d"}})")["ok"],
            true);
  EXPECT_EQ(send_text(R"({"t":"invoke","id":16,"cmd":"read_data_json","args":{"fileName":"cut.json"}})")["value"],
            "x\uFFFD");
  EXPECT_EQ(send_text(R"({"t":"invoke","id":17,"cmd":"app_quit","args":{"x":})")["error"],
            "无法读取的桥接消息：第 52 个字节起不是有效的 JSON");
  reply = roundtrip({{"t", "shell"}, {"id", 2}, {"cmd", "app_version"}});
  EXPECT_EQ(reply["value"], "0.1.5");
  reply = roundtrip({{"t", "shell"}, {"id", 4}, {"cmd", "path_info"}, {"args", {{"path", "/"}}}});
  EXPECT_EQ(reply["value"]["kind"], "dir") << reply;
  reply = roundtrip({{"t", "shell"}, {"id", 5}, {"cmd", "dialog_save"}});
  EXPECT_EQ(reply["error"], "Command dialog_save not found") << "a browser has no native dialog";
  // The process may end before the reply goes out, so only the exit counts.
  ws->write(boost::asio::buffer(json({{"t", "invoke"}, {"id", 3}, {"cmd", "quit_app"}}).dump()));
  EXPECT_EQ(server->wait(), 0);
}

// A FIFO planted at a store name is refused at once rather than read, and
// serve goes on answering meanwhile.
TEST_F(ServeDoorTest, AFifoAtAStoreNameHoldsUpNothing) {
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo.json").c_str(), 0600), 0);
  std::ofstream(tmp.path() / "ok.json") << R"({"a":1})";
  const std::string cookie = trade_token();
  Ws conn = open_ws("http://" + host(), cookie);
  ASSERT_FALSE(conn.ec);
  auto ask = [&](int id, const std::string& file) {
    conn.ws->write(boost::asio::buffer(
        json({{"t", "invoke"}, {"id", id}, {"cmd", "read_data_json"}, {"args", {{"fileName", file}}}}).dump()));
  };
  ask(1, "fifo.json");
  ask(2, "ok.json");
  // Both replies within the time, or the server is stopped (which ends the read).
  auto got = std::async(std::launch::async, [&conn] {
    std::vector<json> replies;
    for (int i = 0; i < 2; ++i) {
      beast::flat_buffer buf;
      beast::error_code ec;
      conn.ws->read(buf, ec);
      if (ec) break;
      replies.push_back(json::parse(beast::buffers_to_string(buf.data())));
    }
    return replies;
  });
  if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) server.reset();
  EXPECT_EQ(got.get(), (std::vector<json>{
                           {{"t", "reply"}, {"id", 1}, {"ok", false}, {"error", "不是普通文件，不能读取"}},
                           {{"t", "reply"}, {"id", 2}, {"ok", true}, {"value", {{"a", 1}}}},
                       }))
      << "the FIFO was waited on";
}

// Two tabs on one serve: the page that speaks last holds the door. The one
// before is told, may still write what it holds, and the new page's calls
// wait until it has gone, so they read what it wrote; a page that does not
// go is cut off after its time.
TEST_F(ServeDoorTest, TheNewestPageTakesTheDoorOnceTheOlderHasWritten) {
  const std::string cookie = trade_token();
  const json taken = {{"t", "taken"}, {"by", "tab"}};
  Ws older = open_ws("http://" + host(), cookie, "/__bridge?page=0123456789abcdef");
  ASSERT_FALSE(older.ec);
  write_n(older, 1, 1);
  EXPECT_EQ(next(older)["ok"], true);
  // Another connection of the same page (a bundle of its own) shares the door.
  Ws same_page = open_ws("http://" + host(), cookie, "/__bridge?page=0123456789abcdef");
  ASSERT_FALSE(same_page.ec);
  write_n(same_page, 1, 1);
  EXPECT_EQ(next(same_page)["ok"], true);
  // A connection that never speaks takes nothing.
  Ws silent = open_ws("http://" + host(), cookie);
  ASSERT_FALSE(silent.ec);
  silent.ws->close(websocket::close_code::normal);

  Ws newer = open_ws("http://" + host(), cookie);
  ASSERT_FALSE(newer.ec);
  read_n(newer, 1);
  EXPECT_EQ(next(older), taken);
  EXPECT_EQ(next(same_page), taken);
  same_page.ws->close(websocket::close_code::normal);
  write_n(older, 2, 2);
  EXPECT_EQ(next(older)["ok"], true);
  older.ws->close(websocket::close_code::normal);
  EXPECT_EQ(next(newer), reply_n(1, 2));

  // The next page finds one that neither writes nor goes.
  Ws third = open_ws("http://" + host(), cookie);
  ASSERT_FALSE(third.ec);
  takes_from_one_that_stays(third, newer, 2);
}

// Two serve processes on one data directory keep the same rule: a tab of
// the second takes it from a tab of the first, once that one has written;
// one that does not let go is stopped after its time; a serve that was
// killed while its tab held the data directory leaves it free at once.
TEST_F(ServeDoorTest, TheNewestPageTakesTheDataDirectoryFromAnotherServe) {
  const json taken = {{"t", "taken"}, {"by", "tab"}};
  const std::string first_cookie = trade_token();
  const std::string first_port = port;
  Ws older = open_ws("http://" + host(), first_cookie, "/__bridge?page=0123456789abcdef");
  ASSERT_FALSE(older.ec);
  write_n(older, 1, 1);
  EXPECT_EQ(next(older)["ok"], true);

  auto second = start_serve();
  const std::string second_cookie = trade_token();
  const std::string second_port = port;
  Ws newer = open_ws("http://" + host(), second_cookie);
  ASSERT_FALSE(newer.ec);
  read_n(newer, 1);
  EXPECT_EQ(next(older), taken);
  write_n(older, 2, 2);
  EXPECT_EQ(next(older)["ok"], true);
  older.ws->close(websocket::close_code::normal);
  EXPECT_EQ(next(newer), reply_n(1, 2));

  // Back in the first serve: the second's tab neither writes nor goes.
  port = first_port;
  Ws third = open_ws("http://" + host(), first_cookie);
  ASSERT_FALSE(third.ec);
  takes_from_one_that_stays(third, newer, 2);
  write_n(third, 2, 3);
  EXPECT_EQ(next(third)["ok"], true);

  // The first serve dies with its tab holding the data directory.
  ::kill(server->pid(), SIGKILL);
  server->wait();
  port = second_port;
  Ws fourth = open_ws("http://" + host(), second_cookie);
  ASSERT_FALSE(fourth.ec);
  EXPECT_LT(answered_in(fourth, 3), std::chrono::milliseconds(1000));
}

// The state letter of process `pid` in /proc ('T' stopped, 'Z' ended), or
// '?' when it has none.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(") ");
  return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

// The state of `pid` once it is stopped, or what it is when it does not stop
// within 10 s: kill() returns before the stop has landed.
char stopped_state(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char state = process_state(pid);
  while (state != 'T' && state != 'Z' && state != '?' && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state = process_state(pid);
  }
  return state;
}

// Whether some process holds the data directory's page lock.
bool page_lock_held(const fs::path& dir) {
  const int fd = ::open((dir / ".page.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// A serve that holds the data directory and answers nothing (stopped) holds
// a newer serve's tab only so long: its first call then runs. The older one
// is stopped, holding the lock, before the newer page asks, and stays so.
TEST_F(ServeDoorTest, AHolderThatNeverAnswersIsWaitedForOnlySoLong) {
  Ws older = open_ws("http://" + host(), trade_token());
  ASSERT_FALSE(older.ec);
  write_n(older, 1, 1);
  EXPECT_EQ(next(older)["ok"], true);
  const pid_t holder = server->pid();
  ::kill(holder, SIGSTOP);
  ASSERT_EQ(stopped_state(holder), 'T') << "the older serve ended, code " << server->wait().value_or(-1);
  ASSERT_TRUE(page_lock_held(tmp.path()));
  auto second = start_serve();
  Ws newer = open_ws("http://" + host(), trade_token());
  ASSERT_FALSE(newer.ec);
  const auto waited = answered_in(newer, 1);
  EXPECT_GE(waited, std::chrono::milliseconds(5500));
  EXPECT_LT(waited, std::chrono::seconds(9));
  EXPECT_EQ(process_state(holder), 'T') << "the older serve ended, code " << server->wait().value_or(-1);
  ::kill(holder, SIGKILL);
  server->wait();
}

// The resident memory of process `pid`, in bytes.
std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// How far serve's memory rises above `before` while pages leave what they
// were sent unread: the peak, once it has stopped growing for a while.
std::uint64_t peak_rise(pid_t pid, std::uint64_t before) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  std::uint64_t peak = before;
  auto last_rise = std::chrono::steady_clock::now();
  const auto give_up = last_rise + std::chrono::seconds(25);
  while (std::chrono::steady_clock::now() - last_rise < std::chrono::milliseconds(1500) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (const std::uint64_t now = resident_bytes(pid); now > peak + kMiB) {
      peak = now;
      last_rise = std::chrono::steady_clock::now();
    }
  }
  return peak - before;
}

// Under a sanitizer the process's memory is mostly the sanitizer's: its
// shadow and its quarantine of freed blocks, which grow with how far the
// threads run apart, so a loaded machine moves even the ratio to a baseline
// of the same run. There the figures are printed only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A relay_stream call whose messages go to channel `id`.
std::string relay_stream_call(int id, const std::string& request_id) {
  return json({{"t", "invoke"},
               {"id", id},
               {"cmd", "relay_stream"},
               {"args",
                {{"requestId", request_id},
                 {"method", "POST"},
                 {"path", "/chat/completions"},
                 {"body", {{"stream", true}}},
                 {"onEvent", {{"__lvChannel", id}}}}}})
      .dump();
}

std::string read_big_json(int id) {
  return json({{"t", "invoke"}, {"id", id}, {"cmd", "read_data_json"}, {"args", {{"fileName", "big.json"}}}}).dump();
}

// Pages that send requests and never read the replies, nor their streams'
// messages: serve stops taking their calls, and holds their streams back,
// once what all of them leave unread passes the one bound, instead of
// holding every reply. The baseline is one page alone on a server of its
// own: twelve pages and eight streams together may not take much more.
TEST_F(ServeDoorTest, UnreadRepliesAreBounded) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr int kPages = 12;
  constexpr int kStreams = 8;
  constexpr int kCalls = 100;  // per page: 1,200 replies of 1 MiB if every one were held
  {
    std::ofstream out(tmp.path() / "big.json", std::ios::binary);
    out << "{\"s\":\"" << std::string(kMiB, 'x') << "\"}";
  }
  // A relay that streams 64 MiB to each of the streams, then keeps them open.
  test::LoopbackServer relay;
  test::ScriptedResponse sse;
  sse.headers = {{"Content-Type", "text/event-stream"}};
  sse.chunks = {test::StreamChunk{std::chrono::milliseconds(0), "data: " + std::string(64 * 1024, 'y') + "\n\n", 1024},
                test::StreamChunk{std::chrono::minutes(1), "data: end\n\n"}};
  relay.route("POST", "/chat/completions", sse);
  std::ofstream(tmp.path() / "channel.json")
      << json{{"id", "custom-default"}, {"kind", "custom"}, {"name", "n"}, {"baseUrl", relay.base_url()}}.dump();
  std::ofstream(tmp.path() / "credentials.json") << R"({"custom-default":"sk-test-key"})";
  const std::vector<std::string> env = {"LUMAVESTA_CREDENTIALS=file"};

  // Each page's writes go from a thread of its own: they stop once serve
  // stops reading.
  const auto flood = [](Ws& conn, int first_id) {
    return std::async(std::launch::async, [&conn, first_id] {
      for (int id = first_id; id < first_id + kCalls; ++id) {
        beast::error_code ec;
        conn.ws->write(boost::asio::buffer(read_big_json(id)), ec);
        if (ec) return;
      }
    });
  };

  // The baseline: one page alone.
  restart(env);
  std::uint64_t alone = 0;
  {
    Ws conn = open_ws("http://" + host(), trade_token(), "/__bridge", true);
    ASSERT_FALSE(conn.ec);
    const std::uint64_t before = resident_bytes(server->pid());
    auto writer = flood(conn, 1);
    alone = peak_rise(server->pid(), before);
    server.reset();  // ends the writes the writer waits in
    writer.wait();
  }

  restart(env);
  const std::string cookie = trade_token();
  std::vector<Ws> pages;
  // Connections of one page share its door: none is told to stop.
  for (int i = 0; i < kPages; ++i) {
    pages.push_back(open_ws("http://" + host(), cookie, "/__bridge?page=0123456789abcdef", true));
    ASSERT_FALSE(pages.back().ec);
  }
  const std::uint64_t before = resident_bytes(server->pid());
  for (int i = 0; i < kStreams; ++i) {
    pages[i].ws->write(boost::asio::buffer(relay_stream_call(1, "s" + std::to_string(i))));
  }
  ASSERT_TRUE(relay.wait_for_requests(kStreams, std::chrono::seconds(20)));
  std::vector<std::future<void>> writers;
  for (int i = kStreams; i < kPages; ++i) writers.push_back(flood(pages[i], 2));
  const std::uint64_t together = peak_rise(server->pid(), before);
  std::printf("serve rose %llu MiB for one page alone, %llu MiB for %d pages with %d streams%s\n",
              static_cast<unsigned long long>(alone / kMiB), static_cast<unsigned long long>(together / kMiB),
              kPages, kStreams, kSanitized ? " (under a sanitizer: printed, not checked)" : "");
  // One bound for all: a little more than the page alone, where holding
  // everything would take twelve times as much and the streams 512 MiB.
  if (!kSanitized) {
    EXPECT_LT(together, 2 * alone + 48 * kMiB);
    EXPECT_LT(together, 250 * kMiB);
  }

  server.reset();
  for (auto& w : writers) w.wait();
}

// A page whose 64 calls are long-running streams has reached the bound of
// unanswered calls: its cancels still get through, one after another, and
// are answered.
TEST_F(ServeDoorTest, CancelsPassTheBoundOfUnansweredCalls) {
  test::LoopbackServer relay;
  test::ScriptedResponse sse;
  sse.headers = {{"Content-Type", "text/event-stream"}};
  sse.chunks = {test::StreamChunk{std::chrono::milliseconds(0), "data: a\n\n"},
                test::StreamChunk{std::chrono::minutes(1), "data: end\n\n"}};
  relay.route("POST", "/chat/completions", sse);
  std::ofstream(tmp.path() / "channel.json")
      << json{{"id", "custom-default"}, {"kind", "custom"}, {"name", "n"}, {"baseUrl", relay.base_url()}}.dump();
  std::ofstream(tmp.path() / "credentials.json") << R"({"custom-default":"sk-test-key"})";
  restart({"LUMAVESTA_CREDENTIALS=file"});
  Ws page = open_ws("http://" + host(), trade_token());
  ASSERT_FALSE(page.ec);
  for (int i = 1; i <= 64; ++i) page.ws->write(boost::asio::buffer(relay_stream_call(i, "s" + std::to_string(i))));
  ASSERT_TRUE(relay.wait_for_requests(64, std::chrono::seconds(20)));
  // The lan_cancel first: were it held, the stream's cancel behind it would be too.
  page.ws->write(boost::asio::buffer(
      json({{"t", "invoke"}, {"id", 100}, {"cmd", "lan_cancel"}, {"args", {{"sessionId", "none"}}}}).dump()));
  page.ws->write(boost::asio::buffer(
      json({{"t", "invoke"}, {"id", 101}, {"cmd", "relay_stream_cancel"}, {"args", {{"requestId", "s1"}}}}).dump()));
  // Both answered, and the cancelled stream's own call ended, among the
  // streams' messages; no other stream ended.
  std::set<int> answered;
  beast::flat_buffer buf;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answered.size() < 3 && std::chrono::steady_clock::now() < until) {
    bool got = false;
    page.ws->async_read(buf, [&](beast::error_code ec, std::size_t) { got = !ec; });
    page.io->restart();
    page.io->run_for(until - std::chrono::steady_clock::now());
    if (!got) break;
    const json m = json::parse(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    if (m.value("t", "") == "reply") answered.insert(m["id"].get<int>());
  }
  EXPECT_EQ(answered, (std::set<int>{1, 100, 101}));
}

// A large reply reaches the page as one WebSocket frame, not as thousands of
// small ones that the page has to join.
TEST_F(ServeDoorTest, LargeReplyIsOneFrame) {
  std::string cookie = trade_token();
  const std::string big = "{\"s\":\"" + std::string(10u * 1024 * 1024, 'x') + "\"}";
  {
    std::ofstream out(tmp.path() / "big.json", std::ios::binary);
    out << big;
  }
  boost::asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))));
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(http::field::origin, "http://" + host());
    req.set(http::field::cookie, cookie);
  }));
  ws.handshake(host(), "/__bridge");
  ws.write(boost::asio::buffer(
      json({{"t", "invoke"}, {"id", 1}, {"cmd", "read_data_json"}, {"args", {{"fileName", "big.json"}}}}).dump()));
  // The frame header as sent (RFC 6455 5.2): FIN and opcode, then the length.
  auto& sock = beast::get_lowest_layer(ws).socket();
  unsigned char head[10];
  boost::asio::read(sock, boost::asio::buffer(head, 2));
  EXPECT_EQ(head[0], 0x81) << "a final text frame";
  ASSERT_EQ(head[1], 127) << "a 64-bit length";
  boost::asio::read(sock, boost::asio::buffer(head + 2, 8));
  std::uint64_t length = 0;
  for (int i = 2; i < 10; ++i) length = (length << 8) | head[i];
  std::string payload(length, '\0');
  boost::asio::read(sock, boost::asio::buffer(payload));
  json reply = json::parse(payload);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["value"]["s"].get<std::string>().size(), 10u * 1024 * 1024);
}

// A record whose form lists its keys in order reaches the page in that
// order, over the WebSocket and from the headless door alike.
TEST_F(ServeDoorTest, RecordsKeepTheirKeyOrderOnTheWire) {
  std::ofstream(tmp.path() / "history.json")
      << R"([{"source":"grid","title":"t","resultPath":null,"kind":"image","id":"h1","createdAt":5,"resultText":"x"}])";
  const std::string entries =
      R"([{"id":"h1","kind":"image","title":"t","createdAt":5,"resultText":"x","resultPath":null,"source":"grid"}])";
  Ws conn = open_ws("http://" + host(), trade_token());
  ASSERT_FALSE(conn.ec) << conn.ec.message();
  conn.ws->write(boost::asio::buffer(std::string(R"({"t":"invoke","id":1,"cmd":"list_history"})")));
  beast::flat_buffer buf;
  conn.ws->read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"id":1,"ok":true,"t":"reply","value":)" + entries + "}");

  auto r = test::run_to_end({test::lumavesta_bin(), "invoke", "list_history"},
                            {"LUMAVESTA_DATA_DIR=" + tmp.path().string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, entries + "\n");
}

// More records with an ordered form, each as the headless door prints it:
// the keys of the reply (and of one nested record) in the form's order.
TEST(InvokeDoor, RecordsKeepTheirKeyOrder) {
  test::TempDataDir tmp;
  std::ofstream(tmp.path() / "channel.json")
      << R"({"baseUrl":"http://127.0.0.1:9","name":"n","kind":"custom","id":"custom-default"})";
  using Keys = std::vector<std::string>;
  struct Case {
    std::string command;
    std::string args;
    Keys keys;
    std::string nested;  // a member whose own keys are checked too; "" for none
    Keys nested_keys;
  } cases[] = {
      {"update_state", "{}", {"phase", "version", "downloaded", "total", "error", "seq"}, "", {}},
      {"account_get", "{}", {"nickname", "email", "mode"}, "", {}},
      {"get_channel", "{}", {"config", "hasApiKey", "keyHint"}, "config", {"id", "kind", "name", "baseUrl"}},
      {"library_reset_root", "{}", {"root", "lastRelative", "missing", "custom", "configured", "favorites"}, "", {}},
      {"library_import",
       R"({"relative":"","fileName":"a.txt","bytesBase64":"YQ=="})",
       {"name", "relative", "path", "kind", "bytes", "modifiedAt"}, "", {}},
      {"library_search", R"({"relative":"","query":"a"})", {"folders", "files", "truncated"}, "", {}},
  };
  const auto keys_of = [](const ordered_json& v) {
    Keys out;
    for (const auto& item : v.items()) out.push_back(item.key());
    return out;
  };
  for (const auto& c : cases) {
    auto r = test::run_to_end({test::lumavesta_bin(), "invoke", c.command, c.args},
                              {"LUMAVESTA_DATA_DIR=" + tmp.path().string()});
    ASSERT_EQ(r.exit_code, 0) << c.command << ": " << r.out;
    const ordered_json reply = ordered_json::parse(r.out);
    EXPECT_EQ(keys_of(reply), c.keys) << c.command;
    if (!c.nested.empty()) EXPECT_EQ(keys_of(reply.at(c.nested)), c.nested_keys) << c.command;
  }
}

TEST(InvokeDoor, RepliesErrorsAndExitCodes) {
  test::TempDataDir tmp;
  const std::string bin = test::lumavesta_bin();
  const std::vector<std::string> env{"LUMAVESTA_DATA_DIR=" + tmp.path().string()};
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"invoke", "app_quit"}, 0, "null\n"},
      {{"invoke", "nope"}, 1, "Command nope not found\n"},
      {{"invoke", "app_hide_to_tray", "{}"}, 1, "当前系统没有托盘\n"},
      {{"invoke", "open_external_url", "{\"url\":1}"}, 1,
       "invalid args `url` for command `open_external_url`: invalid type: integer `1`, expected a string\n"},
      {{"invoke", "open_external_url", "[]"}, 1,
       "invalid args for command `open_external_url`: invalid type: sequence, expected a map\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = test::run_to_end(argv, env);
    EXPECT_EQ(r.exit_code, c.code) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
  }
  auto bad = test::run_to_end({bin, "invoke", "app_quit", "{nope"}, env);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out.rfind("参数不是有效的 JSON：", 0), 0u) << bad.out;
}

// "-" reads the arguments from standard input: an argument far past what a
// command line takes, a bad or empty text, and one past the bound.
TEST(InvokeDoor, ArgumentsFromStandardInput) {
  test::TempDataDir tmp;
  const std::string bin = test::lumavesta_bin();
  const std::vector<std::string> env{"LUMAVESTA_DATA_DIR=" + tmp.path().string()};
  const std::string big(10u * 1024 * 1024, 'x');
  const std::string write_args = json({{"fileName", "big.json"}, {"value", {{"s", big}}}}).dump();
  auto wrote = test::run_to_end({bin, "invoke", "write_data_json", "-"}, env, write_args);
  EXPECT_EQ(wrote.exit_code, 0) << wrote.out.substr(0, 200);
  auto read = test::run_to_end({bin, "invoke", "read_data_json", "-"}, env, std::string(R"({"fileName":"big.json"})"));
  ASSERT_EQ(read.exit_code, 0) << read.out.substr(0, 200);
  EXPECT_EQ(json::parse(read.out)["s"], big);

  struct Case {
    std::string input;
    std::string starts;
  } cases[] = {
      {"", "参数不是有效的 JSON："},
      {"{nope", "参数不是有效的 JSON："},
      {"[]", "invalid args for command `read_data_json`: invalid type: sequence, expected a map"},
      {std::string(97u * 1024 * 1024, ' '), "标准输入的参数超过 96 MiB"},
  };
  for (const auto& c : cases) {
    auto r = test::run_to_end({bin, "invoke", "read_data_json", "-"}, env, c.input);
    EXPECT_EQ(r.exit_code, 1) << c.starts;
    EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
  }
}

// A writer that sends the arguments in small pieces with pauses: each read
// brings only what came, and the door reads on to the end of the input.
TEST(InvokeDoor, ArgumentsFromStandardInputThatComeInPieces) {
  test::TempDataDir tmp;
  const std::string bin = test::lumavesta_bin();
  const std::vector<std::string> env{"LUMAVESTA_DATA_DIR=" + tmp.path().string()};
  const std::string text(200u * 1024, 'p');
  const std::string args = json({{"fileName", "paced.json"}, {"value", {{"s", text}}}}).dump();
  test::PacedInput paced;
  for (std::size_t at = 0, n = 1; at < args.size(); at += n, n *= 7) paced.pieces.push_back(args.substr(at, n));
  ASSERT_GE(paced.pieces.size(), 6u);
  auto wrote = test::run_to_end({bin, "invoke", "write_data_json", "-"}, env, paced);
  EXPECT_EQ(wrote.exit_code, 0) << wrote.out.substr(0, 200);
  auto read = test::run_to_end({bin, "invoke", "read_data_json", "-"}, env,
                               test::PacedInput{{R"({"fileName")", R"(:"paced.json"})"}});
  ASSERT_EQ(read.exit_code, 0) << read.out.substr(0, 200);
  EXPECT_EQ(json::parse(read.out)["s"], text);
}

// What the headless door prints for a failure is one line of valid UTF-8,
// masked: a key typed into the wrong place is not quoted back.
TEST(InvokeDoor, ErrorTextsAreOneMaskedLine) {
  test::TempDataDir tmp;
  const std::string bin = test::lumavesta_bin();
  const std::vector<std::string> env{"LUMAVESTA_DATA_DIR=" + tmp.path().string()};
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"invoke", "sk-abcdef123"}, "Command sk-*** not found\n"},
      {{"invoke", "bad\nname\xff"}, "Command bad name\xef\xbf\xbd not found\n"},
      {{"invoke", "open_external_url", R"({"url":true,"x":1})"},
       "invalid args `url` for command `open_external_url`: invalid type: boolean `true`, expected a string\n"},
      {{"invoke", "save_direct_key", R"({"id":"deepseek","apiKey":"sk-live-secret","clearKey":"sk-typed-here"})"},
       "invalid args `clearKey` for command `save_direct_key`: invalid type: string \"sk-***\", expected a boolean\n"},
      {{"invoke", "write_data_json", R"({"fileName":"d.json","value":)" + std::string(513, '[') +
                                         std::string(513, ']') + "}"},
       "invalid args `value` for command `write_data_json`: nesting deeper than 512 levels\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = test::run_to_end(argv, env);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "d.json"));
}

}  // namespace
}  // namespace lv
