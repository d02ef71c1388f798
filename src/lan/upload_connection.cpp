#include "lan/upload_connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "lan/client.hpp"
#include "lan/tls.hpp"

namespace lv::lan {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using tcp = boost::asio::ip::tcp;

namespace {

// Bytes read from the file and written as one piece.
constexpr std::size_t kChunkBytes = 256 * 1024;
// An answer to an upload has an empty body; a peer's longer one is cut.
constexpr std::size_t kAnswerBodyLimit = 64 * 1024;
// After a write that failed, how long an answer may still come.
constexpr std::chrono::milliseconds kAnswerAfterBrokenWrite{1000};

}  // namespace

struct UploadConnection::Impl : std::enable_shared_from_this<Impl> {
  Impl(Runtime& rt, std::string ip_, std::uint16_t port_, std::string fingerprint_)
      : ex(boost::asio::make_strand(rt.pinned_io())),
        tls(ssl::context::tls_client),
        ip(std::move(ip_)),
        port(port_),
        fingerprint(std::move(fingerprint_)),
        url("https://" + ip + ":" + std::to_string(port) + "/api/localsend/v2/upload") {
    crypto_provider();
    SSL_CTX* c = tls.native_handle();
    // The pin alone judges the server: no roots, no name, no dates.
    SSL_CTX_set_cert_store(c, X509_STORE_new());
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(c, &Impl::verify, this);
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    SSL_CTX_set1_sigalgs_list(c, kClientSignatureSchemes);
  }

  static int verify(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    const int len = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
    const bool pinned =
        len > 0 && fingerprint_of_der(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len))) ==
                       self->fingerprint;
    OPENSSL_free(der);
    if (!pinned) {
      self->refusal = "fingerprint mismatch";
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }

  [[noreturn]] void fail(const std::string& cause) {
    deadline_timer.cancel();
    stream.reset();
    throw UploadFailure("request to " + url + " failed; " + cause);
  }
  [[noreturn]] void fail(const boost::system::error_code& ec) {
    fail(refusal.empty() ? ec.message() : refusal);
  }

  // Whether the open connection is still there: a kept-alive one the
  // receiver closed meanwhile reads as its end.
  bool still_open() {
    if (!stream) return false;
    auto& socket = beast::get_lowest_layer(*stream);
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Until `at`: then the connection closes, and what waits on it fails.
  void arm(std::chrono::steady_clock::time_point at) {
    timed_out = false;
    deadline_timer.expires_at(at);
    deadline_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->stream) return;
      self->timed_out = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(*self->stream).close(ignored);
    });
  }

  asio::awaitable<void> connect(std::chrono::steady_clock::time_point deadline) {
    stream.reset();
    refusal.clear();
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(ip, ec);
    if (ec) fail(ec);
    stream.emplace(ex, tls);
    arm(std::min(deadline, std::chrono::steady_clock::now() + kConnectTimeout));
    auto& socket = beast::get_lowest_layer(*stream);
    const tcp::endpoint to(address, port);
    auto [cec] = co_await socket.async_connect(to, as_tuple(use_awaitable));
    if (cec) fail(timed_out ? std::string("Connection timed out") : cec.message());
    socket.set_option(tcp::no_delay(true), ec);
    auto [hec] = co_await stream->async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
    if (hec) fail(timed_out ? std::string("Connection timed out") : refusal.empty() ? hec.message() : refusal);
  }

  // The answer to the request under way, read while its body goes out.
  struct AnswerRead {
    explicit AnswerRead(const boost::asio::any_io_executor& ex)
        : wake(ex, boost::asio::steady_timer::time_point::max()) {
      parser.body_limit(kAnswerBodyLimit);
    }
    http::response_parser<http::string_body> parser;
    boost::system::error_code ec;
    bool done = false;
    boost::asio::steady_timer wake;  // cancelled when done
  };

  static asio::awaitable<void> read_answer(std::shared_ptr<Impl> self, std::shared_ptr<AnswerRead> a) {
    auto [ec, n] = co_await http::async_read(*self->stream, self->buffer, a->parser, as_tuple(use_awaitable));
    a->ec = ec;
    a->done = true;
    a->wake.cancel();
    // An answer before the whole body (a refusal, a cancel, a full disk):
    // the write under way stops at once, and so does the connection, which
    // cannot carry another request. Closed, not only cancelled: the write
    // may be waiting for its turn to read (TLS 1.3 lets it need a record of
    // the peer's, such as a session ticket, before it can go on), where a
    // cancel would not reach it and a peer that reads no more never ends it.
    if (self->writing && self->stream) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*self->stream).close(ignored);
    }
  }

  // Until the answer is read, or `bound` has passed.
  static asio::awaitable<void> wait_answer(AnswerRead& a, std::optional<std::chrono::milliseconds> bound) {
    const auto until = bound ? std::chrono::steady_clock::now() + *bound : boost::asio::steady_timer::time_point::max();
    while (!a.done && std::chrono::steady_clock::now() < until) {
      a.wake.expires_at(until);
      co_await a.wake.async_wait(as_tuple(use_awaitable));
    }
  }

  // The read is over before the stream may go: closed under it, it ends.
  asio::awaitable<void> settle(AnswerRead& a) {
    if (a.done) co_return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*stream).close(ignored);
    co_await wait_answer(a, std::nullopt);
  }

  asio::awaitable<unsigned> post(Upload u) {
    const auto deadline = std::chrono::steady_clock::now() + u.timeout;
    if (u.cancel && u.cancel->cancelled()) fail("request cancelled");
    if (!still_open()) co_await connect(deadline);
    // A cancel closes the connection: whatever waits on it ends at once.
    std::weak_ptr<Impl> weak = weak_from_this();
    if (u.cancel && !u.cancel->attach([weak, ex = ex] {
          boost::asio::post(ex, [weak] {
            if (auto self = weak.lock(); self && self->stream) {
              self->cancelled = true;
              boost::system::error_code ignored;
              beast::get_lowest_layer(*self->stream).close(ignored);
            }
          });
        })) {
      fail("request cancelled");
    }
    struct Detach {
      CancelSignal* signal;
      ~Detach() {
        if (signal) signal->detach();
      }
    } detach{u.cancel.get()};
    cancelled = false;
    arm(deadline);

    http::request<http::empty_body> req{http::verb::post, u.target, 11};
    req.set(http::field::host, ip + ":" + std::to_string(port));
    req.set(http::field::content_type, "application/octet-stream");
    // The declared length, not chunks: the receiver then reads the body
    // straight into its file, where chunks are taken apart and copied.
    req.content_length(u.size);
    req.keep_alive(true);
    http::request_serializer<http::empty_body> head{req};
    chunk.resize(kChunkBytes);

    auto answer = std::make_shared<AnswerRead>(ex);
    writing = true;
    boost::asio::co_spawn(ex, read_answer(shared_from_this(), answer), boost::asio::detached);
    std::optional<std::string> own_failure;
    boost::system::error_code write_ec;
    bool body_out = false;
    // Each read asks one byte more than is left: a file grown since the
    // offer would otherwise arrive cut to the offered size, taken as whole.
    // The head goes after the first read, so an empty file that grew
    // fails as well.
    for (std::uint64_t left = u.size; !answer->done;) {
      if (u.cancel && u.cancel->cancelled()) {
        own_failure = "request cancelled";
        break;
      }
      const ssize_t got = ::read(u.fd, chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left + 1, kChunkBytes)));
      if (got < 0 && errno == EINTR) continue;
      // Either way the request ends short of its declared length, and the
      // receiver fails the file.
      if (got < 0) own_failure = std::error_code(errno, std::generic_category()).message();
      if (got == 0 && left > 0) own_failure = "the file is shorter than offered";
      if (got > 0 && static_cast<std::uint64_t>(got) > left) own_failure = "the file is longer than offered";
      if (own_failure) break;
      if (!head.is_header_done()) {
        auto [hec, hn] = co_await http::async_write_header(*stream, head, as_tuple(use_awaitable));
        if (hec) {
          write_ec = hec;
          break;
        }
      }
      if (got == 0) {
        body_out = true;
        break;
      }
      *u.read += static_cast<std::uint64_t>(got);
      left -= static_cast<std::uint64_t>(got);
      auto [wec, wn] = co_await boost::asio::async_write(*stream, boost::asio::buffer(chunk.data(), static_cast<std::size_t>(got)),
                                                         as_tuple(use_awaitable));
      if (wec) {
        write_ec = wec;
        break;
      }
    }
    writing = false;
    // A write that failed may have been the receiver closing after its
    // answer: that answer may still be on its way.
    if (!own_failure) co_await wait_answer(*answer, write_ec ? std::optional(kAnswerAfterBrokenWrite) : std::nullopt);
    co_await settle(*answer);

    if (!own_failure && !answer->ec) {
      deadline_timer.cancel();
      // A body cut short by the answer leaves the connection unusable.
      if (!body_out || !answer->parser.get().keep_alive()) stream.reset();
      co_return answer->parser.get().result_int();
    }
    if (cancelled) fail("request cancelled");
    if (own_failure) fail(*own_failure);
    if (timed_out) fail(std::string("Operation timed out"));
    // The first failure: not the one that closing the connection here
    // caused the other side of it.
    const auto closed_here = [](const boost::system::error_code& e) {
      return e == boost::asio::error::operation_aborted || e == boost::asio::error::bad_descriptor;
    };
    fail(write_ec && !closed_here(write_ec) ? write_ec : answer->ec ? answer->ec : write_ec);
  }

  boost::asio::strand<boost::asio::io_context::executor_type> ex;
  ssl::context tls;
  std::string ip;
  std::uint16_t port;
  std::string fingerprint;
  std::string url;
  std::string refusal;  // the pin's verdict on the last handshake
  // Under TLS a plain socket: one deadline timer bounds the request, where
  // a timed stream armed a timer for every record written.
  std::optional<beast::ssl_stream<tcp::socket>> stream;
  boost::asio::steady_timer deadline_timer{ex};
  bool timed_out = false;
  beast::flat_buffer buffer;
  std::vector<char> chunk;
  bool cancelled = false;
  bool writing = false;  // a body is going out
};

UploadConnection::UploadConnection(Runtime& rt, std::string ip, std::uint16_t port, std::string fingerprint)
    : impl_(std::make_shared<Impl>(rt, std::move(ip), port, std::move(fingerprint))) {}

UploadConnection::~UploadConnection() {
  // The connection closes on its own strand.
  const auto ex = impl_->ex;
  boost::asio::post(ex, [impl = std::move(impl_)] { impl->stream.reset(); });
}

namespace {

// The upload on the connection's own strand; the frame holds the connection.
asio::awaitable<unsigned> post_on(std::shared_ptr<UploadConnection::Impl> impl, UploadConnection::Upload upload) {
  co_return co_await impl->post(std::move(upload));
}

}  // namespace

asio::awaitable<unsigned> UploadConnection::post(Upload upload) {
  // Named, not a temporary of the co_await (GCC 12 may destroy those twice).
  auto on_strand = boost::asio::co_spawn(impl_->ex, post_on(impl_, std::move(upload)), use_awaitable);
  co_return co_await std::move(on_strand);
}

}  // namespace lv::lan
