/*
 * Runs the pinned-certificate HTTPS client against real peers on loopback: scripted servers, the
 * project's own LAN server and small Python programs started as child processes. A test usually
 * makes a certificate, starts a peer with it and computes the pin from the PEM text. It then sends
 * requests through the fixture's fetch, or through failure when an error is expected. Checks cover
 * the answer, the texts in the error chain and, where the peer records it, whether a request
 * arrived at all. That last part matters because a wrong pin must stop the exchange before the
 * request is sent.
 */
#include "lan/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/text.hpp"
#include "lan/server_fixture.hpp"
#include "lan/tls.hpp"
#include "support/child_process.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"
#include "support/loopback_server.hpp"
#include "support/run_sync.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

namespace lv::lan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lv::test::LoopbackServer;
using lv::test::ScopedEnv;
using lv::test::ScriptedResponse;

// Hashes the DER form of the first certificate in the PEM text. A text without a certificate makes
// value() throw, so the test stops there instead of going on with a meaningless pin.
std::string fingerprint_of(const std::string& cert_pem) {
  return fingerprint_of_der(first_certificate_der(cert_pem).value());
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Looks for the text inside each link of the error chain separately. A phrase split over two links
// does not match.
bool mentions(const HttpError& e, std::string_view text) {
  return std::any_of(e.chain().begin(), e.chain().end(),
                     [&](const std::string& c) { return c.find(text) != std::string::npos; });
}

// Joins the whole chain into one line, so that a failed expectation shows every cause and not just
// the outermost one.
std::string chain_of(const HttpError& e) {
  std::string out;
  for (const auto& c : e.chain()) out += c + " | ";
  return out;
}

// GoogleTest builds a new fixture for each test, so runtime, data directory and CA are not carried
// over from one test to the next.
class LanClientTest : public ::testing::Test {
 protected:
  // Builds a new client for each call, so pin and time limit can differ between two calls in one
  // test. The client is a local that stays alive until run_sync has returned, which the coroutine
  // needs while it runs.
  HttpResponse fetch(const std::string& fingerprint, const std::string& url, std::uint64_t seconds = 10,
                     std::size_t max_body = kAnswerLimit) {
    auto client = lan_client_with(fingerprint, seconds);
    return lv::test::run_sync(rt, client->perform(rt, get(url), max_body));
  }
  // Turns the expected HttpError into a return value that can be inspected. If the request
  // succeeds, ADD_FAILURE marks the test as failed without leaving it, and a placeholder error is
  // returned so the caller can go on. Exceptions of other types pass through to GoogleTest.
  HttpError failure(const std::string& fingerprint, const std::string& url, std::uint64_t seconds = 10,
                    std::size_t max_body = kAnswerLimit) {
    try {
      fetch(fingerprint, url, seconds, max_body);
    } catch (const HttpError& e) {
      return e;
    }
    ADD_FAILURE() << "the request succeeded";
    return HttpError(HttpFailure::Transfer, 0, {});
  }

  Runtime rt{2, 1};
  lv::test::TempDataDir data;
  lv::test::TestCa ca;
};

TEST_F(LanClientTest, OnlyTheCertificateWithThePinnedFingerprintIsSpokenTo) {
  const lv::test::TlsIdentity id = ca.issue({"127.0.0.1"});
  LoopbackServer server(id);
  server.route("GET", "/api/localsend/v2/info", lv::test::answer(200, {}, R"({"ok":true})"));
  const std::string url = server.base_url() + "/api/localsend/v2/info";
  const std::string pin = fingerprint_of(id.cert_pem);

  EXPECT_EQ(fetch(pin, url).body, R"({"ok":true})");
  // Turns the hex digits a to f into A to F. The unsigned char parameter matters because toupper
  // is undefined for negative char values.
  std::string upper = pin;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(fetch(upper, url).status, 200) << "a peer that published upper case is reached";
  EXPECT_EQ(server.requests().size(), 2u);

  // Another certificate, although the CA and the name would vouch for it.
  const HttpError e = failure(fingerprint_of(ca.issue({"127.0.0.1"}).cert_pem), url);
  EXPECT_TRUE(e.connect_failed()) << chain_of(e);
  // The cause is the second link, below the outer error. at() throws if the chain is shorter,
  // which also fails the test.
  EXPECT_EQ(e.chain().at(1), "fingerprint mismatch") << chain_of(e);
  EXPECT_EQ(server.requests().size(), 2u) << "no request byte reaches the server";

  // Every request has a connection of its own.
  auto client = lan_client_with(pin, 10);
  // Uses one client object for both requests, since separate clients would have separate
  // connections anyway and prove nothing.
  lv::test::run_sync(rt, client->perform(rt, get(url)));
  lv::test::run_sync(rt, client->perform(rt, get(url)));
  const auto requests = server.requests();
  // Two requests from the fetches above plus these two; the mismatch added none. The pair to
  // compare is therefore at positions 2 and 3, and the assertion guards those accesses.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[2].connection, requests[3].connection);
}

TEST_F(LanClientTest, ReachesOurOwnServer) {
  auto router = std::make_shared<Router>();
  router->get(kInfoPath, [](Request&) -> asio::awaitable<Response> {
    co_return Response::json(200, ordered_json{{"alias", "peer"}});
  });
  // Server and client share the fixture's runtime, and the pin comes from the identity the server
  // itself reports.
  test::RunningServer server(rt, router);
  const std::string pin = fingerprint_of(server.identity().cert_pem);
  const HttpResponse res = fetch(pin, server.url(kInfoPath));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"alias":"peer"})");
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_TRUE(mentions(failure(std::string(64, '0'), server.url(kInfoPath)), "fingerprint mismatch"));
}

// The certificate is self-signed, names another host and was valid from 30 days ago until
// yesterday. Ordinary verification would refuse it on each of these grounds, so a successful fetch
// shows that the fingerprint alone decides.
TEST_F(LanClientTest, NoChainNameOrDateIsChecked) {
  const lv::test::TlsIdentity expired =
      lv::test::self_signed({.common_name = "elsewhere", .not_before_days = -30, .not_after_days = -1});
  LoopbackServer server(expired);
  server.route("GET", "/x", lv::test::answer(200, {}, "ok"));
  EXPECT_EQ(fetch(fingerprint_of(expired.cert_pem), server.base_url() + "/x").body, "ok");
}

// A peer of another make: Python's ssl, with the certificate it is given.
constexpr const char* kPythonPeer = R"PY(
import socket, ssl, sys
cert, key, version = sys.argv[1], sys.argv[2], sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
if version == "1.2":
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
srv = socket.create_server(("127.0.0.1", 0))
print(srv.getsockname()[1], flush=True)
while True:
    conn, _ = srv.accept()
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
        head = tls.recv(65536)
        print("request", head.split(b"\r\n")[0].decode(), tls.version(), flush=True)
        body = b'{"peer":"python"}'
        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        tls.close()
    except Exception as e:
        print("refused", type(e).__name__, flush=True)
)PY";

// Each case starts a Python peer that reports over its standard output: first its port, then one
// line per connection, either "request" with the request line and TLS version or "refused" with
// the exception's type.
TEST_F(LanClientTest, ReachesPeersOfOtherMakesWithTheSignatureSchemesItOffers) {
  const lv::test::TlsIdentity rsa = lv::test::self_signed({.rsa = true});
  lv::test::spit(data.path() / "rsa-cert.pem", rsa.cert_pem);
  lv::test::spit(data.path() / "rsa-key.pem", rsa.key_pem);
  // These two keys come from the openssl tool. The files follow the same "-cert.pem" and
  // "-key.pem" naming as the RSA pair, so the loop below can build its paths from the key name
  // alone.
  for (const char* kind : {"ed25519", "ed448"}) {
    const std::string prefix = (data.path() / kind).string();
    ASSERT_EQ(lv::test::run_to_end({"openssl", "req", "-x509", "-newkey", kind, "-nodes", "-keyout",
                                    prefix + "-key.pem", "-out", prefix + "-cert.pem", "-subj", "/CN=peer", "-days",
                                    "1"})
                  .exit_code,
              0);
  }
  // "1.2" makes the peer lower its maximum version; "1.3" leaves the default in place, and the
  // line the peer prints shows what was really negotiated.
  const struct {
    const char* key;  // file prefix in the data directory
    const char* version;
    bool reached;
  } cases[] = {
      {"rsa", "1.2", true},
      {"rsa", "1.3", true},
      {"ed25519", "1.3", true},
      {"ed448", "1.3", false},  // not among the schemes offered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.version);
    const fs::path cert = data.path() / (std::string(c.key) + "-cert.pem");
    const fs::path key = data.path() / (std::string(c.key) + "-key.pem");
    const std::string pin = fingerprint_of(lv::test::slurp(cert));
    lv::test::ChildProcess peer({test::kPython, "-c", kPythonPeer, cert.string(), key.string(), c.version});
    // The peer prints its port after it has begun to listen, so reading this line also waits until
    // a connection can be accepted.
    const auto port = peer.read_line();
    ASSERT_TRUE(port);
    const std::string url = "https://127.0.0.1:" + *port + "/api/localsend/v2/info";
    if (!c.reached) {
      const HttpError e = failure(pin, url);
      EXPECT_TRUE(e.connect_failed()) << chain_of(e);
      // If the peer ends without printing anything, value_or turns the missing line into a failed
      // expectation instead of an exception.
      EXPECT_TRUE(starts_with(peer.read_line().value_or(""), "refused"));
      continue;
    }
    EXPECT_EQ(fetch(pin, url).body, R"({"peer":"python"})");
    // Matching the whole line checks the method, the path and the negotiated version together, for
    // example "request GET /api/localsend/v2/info HTTP/1.1 TLSv1.3".
    EXPECT_EQ(peer.read_line(), std::string("request GET /api/localsend/v2/info HTTP/1.1 TLSv") + c.version);

    // The peer accepts in a loop, so the same process takes this second connection. It prints
    // "refused" only if its handshake or its first read raises an exception.
    EXPECT_TRUE(mentions(failure(std::string(64, 'f'), url), "fingerprint mismatch"));
    const auto after = peer.read_line();
    ASSERT_TRUE(after);
    EXPECT_TRUE(starts_with(*after, "refused")) << *after << ": the peer saw no request";
  }
}

TEST_F(LanClientTest, TheTotalTimeBoundsTheWholeAnswer) {
  const lv::test::TlsIdentity id = ca.issue({"127.0.0.1"});
  LoopbackServer server(id);
  ScriptedResponse stalled;
  stalled.stall = true;
  server.route("GET", "/stall", stalled);
  // Bytes keep coming, but not the end of the body.
  ScriptedResponse trickle;
  // Forty chunks at 100 ms each take about 4 s, well beyond the 1 s limit used below. No single
  // pause is long, so a limit on idle time alone would not end this answer.
  for (int i = 0; i < 40; ++i) trickle.chunks.push_back({100ms, "x"});
  server.route("GET", "/trickle", trickle);
  const std::string pin = fingerprint_of(id.cert_pem);

  for (const char* path : {"/stall", "/trickle"}) {
    SCOPED_TRACE(path);
    const HttpError e = failure(pin, server.base_url() + path, 1);
    EXPECT_TRUE(e.timed_out()) << chain_of(e);
    EXPECT_TRUE(mentions(e, "Operation timed out")) << chain_of(e);
  }
}

TEST_F(LanClientTest, TheConnectionWithItsHandshakeMustOpenWithinThreeSeconds) {
  // The first listener keeps the accepted socket in a variable so that it stays open in silence.
  // The second fills its own queue with four non-blocking connects, waits 0.2 s for them to settle
  // and only then prints its port.
  const struct {
    const char* name;
    std::string listener;  // prints its port, then holds still
    const char* phase;     // curl's words for the phase that ran out
  } cases[] = {
      {"a peer that accepts and never speaks TLS",
       "import socket,time\n"
       "s=socket.create_server(('127.0.0.1',0))\n"
       "print(s.getsockname()[1],flush=True)\n"
       "c=s.accept()\n"
       "time.sleep(120)\n",
       "SSL connection timeout"},
      // A full accept queue drops further SYNs, as an address that drops
      // packets does.
      {"a peer whose SYNs are dropped",
       "import socket,time\n"
       "s=socket.socket()\n"
       "s.bind(('127.0.0.1',0))\n"
       "s.listen(0)\n"
       "port=s.getsockname()[1]\n"
       "fill=[socket.socket() for _ in range(4)]\n"
       "for c in fill:\n"
       "  c.setblocking(False)\n"
       "  c.connect_ex(('127.0.0.1',port))\n"
       "time.sleep(0.2)\n"
       "print(port,flush=True)\n"
       "time.sleep(120)\n",
       "Failed to connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lv::test::ChildProcess peer({test::kPython, "-c", c.listener});
    const auto port = peer.read_line();
    ASSERT_TRUE(port);
    // The total of 60 s is far above the limit for opening the connection, so the opening phase
    // has to run out first. The pin plays no part because no certificate arrives.
    const HttpError e = failure(std::string(64, 'a'), "https://127.0.0.1:" + *port + "/", 60);
    EXPECT_TRUE(e.timed_out()) << chain_of(e);
    EXPECT_TRUE(mentions(e, c.phase)) << chain_of(e);
  }
}

TEST_F(LanClientTest, NoProxyIsUsed) {
  const lv::test::TlsIdentity id = ca.issue({"127.0.0.1"});
  LoopbackServer server(id);
  server.route("GET", "/x", lv::test::answer(200, {}, "direct"));
  // Both spellings point at a local port other than the server's, so a client that read them would
  // not get the answer "direct". The exemption variables are overridden as well, since an
  // inherited exemption for loopback would let the test pass for the wrong reason.
  ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:9");
  ScopedEnv upper("HTTPS_PROXY", "http://127.0.0.1:9");
  ScopedEnv all("ALL_PROXY", "http://127.0.0.1:9");
  ScopedEnv none("NO_PROXY", "");
  ScopedEnv none_lower("no_proxy", "");
  EXPECT_EQ(fetch(fingerprint_of(id.cert_pem), server.base_url() + "/x").body, "direct");
}

TEST_F(LanClientTest, RedirectsAreFollowedOnlyToHttpsAndPinnedAgain) {
  // Both certificates come from one CA and name the same address, so only the fingerprint tells
  // the two servers apart.
  const lv::test::TlsIdentity id = ca.issue({"127.0.0.1"});
  const lv::test::TlsIdentity other = ca.issue({"127.0.0.1"});
  LoopbackServer pinned(id);
  LoopbackServer elsewhere(other);
  LoopbackServer plain;
  // Every server offers /end, so an empty request list means that the client did not ask, not that
  // there was nothing to find.
  for (LoopbackServer* s : {&pinned, &elsewhere, &plain}) s->route("GET", "/end", lv::test::answer(200, {}, "end"));
  pinned.route("GET", "/same", lv::test::answer(302, {{"Location", pinned.base_url() + "/end"}}, ""));
  pinned.route("GET", "/other", lv::test::answer(302, {{"Location", elsewhere.base_url() + "/end"}}, ""));
  pinned.route("GET", "/http", lv::test::answer(302, {{"Location", plain.base_url() + "/end"}}, ""));
  const std::string pin = fingerprint_of(id.cert_pem);

  EXPECT_EQ(fetch(pin, pinned.base_url() + "/same").body, "end");
  const HttpError other_host = failure(pin, pinned.base_url() + "/other");
  EXPECT_TRUE(mentions(other_host, "fingerprint mismatch")) << chain_of(other_host);
  const HttpError to_http = failure(pin, pinned.base_url() + "/http");
  EXPECT_TRUE(mentions(to_http, "http")) << chain_of(to_http);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(plain.requests().empty());

  // Plain http is not spoken at all.
  EXPECT_TRUE(plain.requests().empty());
  // The returned error is not needed: failure() itself marks the test as failed if the request
  // goes through.
  failure(pin, plain.base_url() + "/end");
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(LanClientTest, AnswersReadWholeAreCapped) {
  const lv::test::TlsIdentity id = ca.issue({"127.0.0.1"});
  LoopbackServer server(id);
  // One byte over the default cap is the smallest body that must be refused.
  server.route("GET", "/big", lv::test::answer(200, {}, std::string(kAnswerLimit + 1, 'x')));
  const std::string pin = fingerprint_of(id.cert_pem);
  const std::string url = server.base_url() + "/big";
  EXPECT_EQ(failure(pin, url).kind(), HttpFailure::BodyTooLarge);
  // With the cap raised to the exact size of the body the answer passes, so the limit is
  // inclusive.
  EXPECT_EQ(fetch(pin, url, 10, kAnswerLimit + 1).body.size(), kAnswerLimit + 1);

  // A streamed answer has no cap of its own.
  auto client = lan_client_with(pin, 10);
  std::size_t seen = 0;
  StreamHandlers h;
  h.on_chunk = [&](std::string_view chunk) {
    seen += chunk.size();
    return true;
  };
  // The handler captures the counter by reference. That works because run_sync returns only when
  // the stream has ended, and the total is read after that.
  EXPECT_EQ(lv::test::run_sync(rt, client->stream(rt, get(url), h)).status, 200);
  EXPECT_EQ(seen, kAnswerLimit + 1);
}

}  // namespace
}  // namespace lv::lan
