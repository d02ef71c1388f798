/*
 * Sends real files over TLS on the loopback address and checks what both ends saw. The fixture
 * writes a file, opens it and fills in an upload; run_sync blocks the test until post gives a
 * status or throws UploadFailure. Most tests talk to a running server whose route records finished
 * bodies in a shared Seen, which the test reads under its mutex afterwards. The last one needs a
 * peer that misbehaves at the TCP level, so it accepts and resets the connection by hand. The
 * server or acceptor has to exist before the sender, which is built from its port and certificate
 * fingerprint.
 */
#include "lan/upload_connection.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "lan/server_fixture.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"
#include "support/run_sync.hpp"

namespace lv::lan {
namespace {

namespace fs = std::filesystem;
using test::RunningServer;

// What the route saw: each body's bytes, whether it came chunked, and the
// connections the requests came over.
struct Seen {
  // Guards the fields below: the route fills them while it serves a request, the test body reads
  // them from its own thread.
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<bool> chunked;
  // A set, so requests over one kept-alive connection fall together and its size counts the
  // distinct client ports.
  std::set<std::uint16_t> client_ports;
};

std::shared_ptr<Router> upload_router(std::shared_ptr<Seen> seen, unsigned status = 200) {
  auto router = std::make_shared<Router>();
  // Captured by value: the handler runs long after upload_router has returned, and its share of
  // `seen` keeps the record alive.
  router->post(kUploadPath, [seen, status](Request& req) -> asio::awaitable<Response> {
    std::string body;
    while (auto piece = co_await req.read_piece()) body += *piece;
    // Locked only after the last co_await, so the coroutine never suspends holding the mutex.
    // Recording after the read loop also means that a body whose read throws leaves no entry.
    std::lock_guard lock(seen->mu);
    seen->bodies.push_back(body);
    seen->chunked.push_back(req.headers()[http::field::transfer_encoding] == "chunked");
    seen->client_ports.insert(req.peer().port());
    co_return Response::empty(status);
  });
  return router;
}

class UploadConnectionTest : public ::testing::Test {
 protected:
  // Gives an upload whose size matches its file; a test that wants a mismatch changes `size`
  // afterwards. The counter in `files` names the files f0, f1 and so on, so a later upload does
  // not overwrite an earlier one.
  UploadConnection::Upload upload_of(const std::string& text) {
    const fs::path path = data.path() / ("f" + std::to_string(files++));
    lv::test::spit(path, text);
    // The fixture keeps the descriptor and closes it in TearDown, so it stays open for the whole
    // of post.
    fds.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    UploadConnection::Upload u;
    u.target = std::string(kUploadPath) + "?sessionId=s&fileId=f&token=t";
    u.fd = fds.back();
    u.size = text.size();
    u.timeout = std::chrono::seconds(20);
    u.cancel = std::make_shared<CancelSignal>();
    u.read = std::make_shared<std::atomic<std::uint64_t>>(0);
    return u;
  }
  // Runs before the members are destroyed, so the descriptors are closed while the data directory
  // still stands.
  void TearDown() override {
    for (int fd : fds) ::close(fd);
  }

  // Declared first and so destroyed last, after the members below it.
  Runtime rt{2, 1};
  lv::test::TempDataDir data;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::vector<int> fds;
  int files = 0;
};

TEST_F(UploadConnectionTest, FilesGoWithTheirLengthOneAfterAnotherOverOneConnection) {
  RunningServer s(rt, upload_router(seen));
  const std::string fp = fingerprint_of_der(*first_certificate_der(s.identity().cert_pem));
  UploadConnection conn(rt, "127.0.0.1", s.port(), fp);
  const std::string big(3 << 20, 'b');
  for (const std::string& text : {std::string("first"), big, std::string("third")}) {
    UploadConnection::Upload u = upload_of(text);
    // Takes a share of the counter before the upload is moved into post, as `u` can't be asked for
    // it afterwards.
    auto read = u.read;
    EXPECT_EQ(lv::test::run_sync(rt, conn.post(std::move(u))), 200u);
    EXPECT_EQ(read->load(), text.size());
  }
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->bodies, (std::vector<std::string>{"first", big, "third"}));
  EXPECT_EQ(seen->chunked, (std::vector<bool>{false, false, false})) << "the receiver reads a declared length straight in";
  EXPECT_EQ(seen->client_ports.size(), 1u) << "one connection, kept alive";
}

TEST_F(UploadConnectionTest, AnotherCertificateOrACancelGetsNoAnswer) {
  RunningServer s(rt, upload_router(seen, 403));
  const std::string fp = fingerprint_of_der(*first_certificate_der(s.identity().cert_pem));
  UploadConnection wrong(rt, "127.0.0.1", s.port(), std::string(64, '0'));
  try {
    lv::test::run_sync(rt, wrong.post(upload_of("x")));
    FAIL() << "a certificate of another fingerprint was spoken to";
  } catch (const UploadFailure& e) {
    // The message names the path without its query, though upload_of put sessionId, fileId and
    // token into the target.
    EXPECT_EQ(std::string(e.what()),
              "request to https://127.0.0.1:" + std::to_string(s.port()) + "/api/localsend/v2/upload failed; fingerprint mismatch");
  }
  UploadConnection conn(rt, "127.0.0.1", s.port(), fp);
  // The route's 403 comes back as a return value; UploadFailure is kept for uploads that got no
  // answer.
  EXPECT_EQ(lv::test::run_sync(rt, conn.post(upload_of("refused"))), 403u) << "any status is an answer";
  UploadConnection::Upload u = upload_of("never");
  // Cancelled before post starts, so "never" must not turn up among the bodies below.
  u.cancel->cancel();
  EXPECT_THROW(lv::test::run_sync(rt, conn.post(std::move(u))), UploadFailure);
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->bodies, (std::vector<std::string>{"refused"}));
}

// The offer declared the size: a file grown or shrunk since fails without
// an answer (the receiver sees a body cut short), and the next file goes
// over a new connection.
TEST_F(UploadConnectionTest, AFileOfAnotherSizeThanOfferedFails) {
  RunningServer s(rt, upload_router(seen));
  const std::string fp = fingerprint_of_der(*first_certificate_der(s.identity().cert_pem));
  UploadConnection conn(rt, "127.0.0.1", s.port(), fp);
  // The sizes miss in both directions: 16 bytes offered as 7, 300,000 offered as 299,999 (a single
  // byte over), 5 offered as 400,000, and 1 offered as 0.
  const struct {
    std::string text;
    std::uint64_t offered;
    const char* why;
  } cases[] = {
      {"offered and more", 7, "the file is longer than offered"},
      {std::string(300'000, 'g'), 299'999, "the file is longer than offered"},
      {"short", 400'000, "the file is shorter than offered"},
      {"x", 0, "the file is longer than offered"},
  };
  for (const auto& c : cases) {
    UploadConnection::Upload u = upload_of(c.text);
    u.size = c.offered;
    try {
      lv::test::run_sync(rt, conn.post(std::move(u)));
      ADD_FAILURE() << "answered, offered " << c.offered << " of " << c.text.size();
    } catch (const UploadFailure& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
    // The same `conn` is used after each failure, so a broken upload must not spoil the next. One
    // "after" per case makes the four bodies expected below.
    EXPECT_EQ(lv::test::run_sync(rt, conn.post(upload_of("after"))), 200u);
  }
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->bodies, (std::vector<std::string>(4, "after"))) << "no body cut to its offered size was taken";
}

// The receiver closed the kept-alive connection between two files (its
// wait for the next request ran out): the next file goes over a new one.
TEST_F(UploadConnectionTest, AConnectionTheReceiverClosedBetweenFilesIsOpenedAgain) {
  ServerOptions options = test::loopback_options();
  // The sleep of 800 ms below is four times this limit, so the server has given up the idle
  // connection before the second file starts.
  options.header_timeout = std::chrono::milliseconds(200);
  RunningServer s(rt, upload_router(seen), make_identity(), options);
  const std::string fp = fingerprint_of_der(*first_certificate_der(s.identity().cert_pem));
  UploadConnection conn(rt, "127.0.0.1", s.port(), fp);
  EXPECT_EQ(lv::test::run_sync(rt, conn.post(upload_of("first"))), 200u);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(lv::test::run_sync(rt, conn.post(upload_of(std::string(1 << 20, 's')))), 200u);
  std::lock_guard lock(seen->mu);
  // The exact list also shows that the second file arrived once, not once for each connection.
  EXPECT_EQ(seen->bodies, (std::vector<std::string>{"first", std::string(1 << 20, 's')}));
  EXPECT_EQ(seen->client_ports.size(), 2u);
}

// A receiver that reads an upload's head, answers `status` (0: nothing)
// without reading the body, and resets the connection at once (linger 0):
// the sender's write breaks beside the answer. When it reset.
std::chrono::steady_clock::time_point answer_then_reset(boost::asio::ip::tcp::acceptor& acceptor,
                                                        boost::asio::ssl::context& tls, unsigned status) {
  namespace ssl = boost::asio::ssl;
  boost::asio::ip::tcp::socket socket(acceptor.get_executor());
  acceptor.accept(socket);
  // The stream only borrows the socket, so the TCP connection can be closed under it without a TLS
  // shutdown.
  ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, tls);
  stream.handshake(ssl::stream_base::server);
  std::string head;
  // May read past the blank line and take some of the body along; the rest stays unread.
  boost::asio::read_until(stream, boost::asio::dynamic_buffer(head), "\r\n\r\n");
  // The sender's buffers fill meanwhile: its write waits when the answer comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (status != 0) {
    // The zero length ends the answer at its blank line, so the sender can parse it whole before
    // the reset. For 403 the first line is "HTTP/1.1 403 Forbidden".
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " +
                               std::string(http::obsolete_reason(static_cast<http::status>(status))) +
                               "\r\nContent-Length: 0\r\n\r\n";
    boost::asio::write(stream, boost::asio::buffer(answer));
  }
  // Linger on with a time of 0 makes close send a reset instead of an orderly end.
  const linger reset{1, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  const auto at = std::chrono::steady_clock::now();
  socket.close();
  return at;
}

// The receiver answers and resets while the body still goes: the sender
// reports that answer, read at most a second after its write broke, not
// the reset.
TEST_F(UploadConnectionTest, AnAnswerFollowedByAResetIsTheAnswer) {
  const Identity id = make_identity();
  const auto tls = server_tls_context(id.cert_pem, id.key_pem);
  const std::string fp = fingerprint_of_der(*first_certificate_der(id.cert_pem));
  const std::string big(64 << 20, 'r');  // far more than the sockets' buffers hold
  for (const unsigned status : {403u, 409u, 500u}) {
    SCOPED_TRACE(status);
    boost::asio::io_context io;
    // Port 0 lets the system pick a free one, read back from local_endpoint. The acceptor listens
    // from here on, so a sender that connects before accept simply waits.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The receiver's calls block, so it needs a thread of its own beside post.
    auto reset_at = std::async(std::launch::async, [&] { return answer_then_reset(acceptor, *tls, status); });
    UploadConnection conn(rt, "127.0.0.1", acceptor.local_endpoint().port(), fp);
    UploadConnection::Upload u = upload_of(big);
    auto read = u.read;
    unsigned got = 0;
    try {
      got = lv::test::run_sync(rt, conn.post(std::move(u)));
    } catch (const UploadFailure& e) {
      ADD_FAILURE() << "no answer: " << e.what();
    }
    // Taken before reset_at.get(), so waiting for the receiver's thread doesn't count towards the
    // second allowed.
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_EQ(got, status);
    EXPECT_LT(returned - reset_at.get(), std::chrono::seconds(1));
    EXPECT_GT(read->load(), 0u);
    EXPECT_LT(read->load(), big.size()) << "the body stopped at the answer";
  }
  // A reset without an answer reads as the HTTP client words it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Status 0 skips the answer, which leaves the sender only the reset to report.
  auto reset_at = std::async(std::launch::async, [&] { return answer_then_reset(acceptor, *tls, 0); });
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  UploadConnection conn(rt, "127.0.0.1", acceptor.local_endpoint().port(), fp);
  try {
    lv::test::run_sync(rt, conn.post(upload_of(big)));
    ADD_FAILURE() << "an answer without one";
  } catch (const UploadFailure& e) {
    EXPECT_EQ(std::string(e.what()),
              "request to https://127.0.0.1:" + port + "/api/localsend/v2/upload failed; Connection reset by peer");
  }
  // Waits for the receiver and rethrows anything that failed on its thread.
  reset_at.get();
}

}  // namespace
}  // namespace lv::lan
