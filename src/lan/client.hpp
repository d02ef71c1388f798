#pragma once
// The HTTPS client for peers: every request to a peer goes through a client
// pinned to that peer's certificate fingerprint. Built on the shared HTTP
// client: a fresh client per call, a new connection for every request, no
// TLS session reuse, no proxy, no trust roots.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.hpp"
#include "net/http_client.hpp"

namespace lv::lan {

// Answers read whole are at most this long unless the caller says otherwise.
inline constexpr std::size_t kAnswerLimit = 2 * 1024 * 1024;

// The connection, TLS handshake included, must be open within this.
inline constexpr std::chrono::seconds kConnectTimeout{3};

class LanClient {
 public:
  LanClient(std::string fingerprint, std::chrono::seconds total);

  // The fingerprint a peer's certificate must have (lower case).
  const std::string& fingerprint() const { return fingerprint_; }

  // Sends the request and reads the whole answer, at most `max_body`
  // bytes, within the client's total time. Throws HttpError; a certificate
  // of another fingerprint fails the handshake with "fingerprint mismatch"
  // in the cause chain, before any request byte is sent.
  boost::asio::awaitable<HttpResponse> perform(Runtime& rt, HttpRequest req, std::size_t max_body = kAnswerLimit);

  // Hands the answer's body to `handlers` as it arrives; the client's total
  // time bounds the whole transfer. Throws HttpError.
  boost::asio::awaitable<HttpStreamResult> stream(Runtime& rt, HttpRequest req, StreamHandlers handlers,
                                                  std::shared_ptr<CancelSignal> cancel = nullptr);

 private:
  std::string fingerprint_;
  std::chrono::seconds total_;
  HttpClient client_;
};

// A new client for one peer: `fingerprint` is compared without regard to
// ASCII case, `seconds` bounds each request from sending to the end of the
// answer's body. Throws CommandError with the HTTP client's own text when it
// cannot be built.
std::unique_ptr<LanClient> lan_client_with(std::string_view fingerprint, std::uint64_t seconds);

}  // namespace lv::lan
