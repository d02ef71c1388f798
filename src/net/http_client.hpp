#pragma once
// The shared HTTP client.
//
// Design: every transfer is a curl easy handle driven by one curl multi handle
// per io_context (an asio service), in multi-socket mode: curl tells us which
// sockets to watch (CURLMOPT_SOCKETFUNCTION) and when to wake it
// (CURLMOPT_TIMERFUNCTION); asio waits on those sockets and timers and calls
// back into curl on one strand. No thread blocks on a transfer, so a stream can
// last minutes without holding a worker.
//
// Pool: HTTP/1.1 only, idle connections are not reused after `idle_timeout`
// and are all closed once the engine has had no transfer for that long; at
// most `max_idle_per_host` connections per host are allowed back into the
// pool (a transfer that would exceed it closes its connection when done).
//
// Failures surface as HttpError (curl code, kind, cause chain);
// format_named_http_error turns one into the user's text.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.hpp"

namespace lv {

struct HttpHeader {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  // Sent as is when `multipart` is empty (and the method is not GET/HEAD or
  // the body is non-empty).
  std::string body;
  // When non-empty the body is multipart/form-data built from these parts.
  std::vector<MultipartPart> multipart;
  // Set (with POST): the body is read from it piece by piece and sent
  // chunked, without a declared length, so a large file is never held in
  // memory. It fills at most `max` bytes of `buf` and answers how many, 0 at
  // the body's end, or -1 to stop the request (it fails as a transfer
  // failure). Runs on the client's strand: no long blocking in it.
  std::function<std::ptrdiff_t(char* buf, std::size_t max)> body_source;
  // Overall time-out (connect to end of body); the client's default when
  // unset. Ignored by streams unless set.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Set: https only, for the request and every redirect it follows.
  bool https_only = false;
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in order
  std::string body;
  std::string effective_url;

  // First header with this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Head of a streamed response; the body went to the chunk callback.
struct HttpStreamResult {
  long status = 0;
  std::vector<HttpHeader> headers;
};

enum class HttpFailure {
  Timeout,       // overall, connect or idle time-out
  Connect,       // name resolution, TCP connection or TLS handshake
  Transfer,      // any other transport failure
  BodyTooLarge,  // the body passed the caller's limit
  Cancelled,     // CancelSignal, or the chunk callback asked to stop
};

// A failed request. `chain()` is the cause chain: the client's own
// description first, then each underlying cause. The texts may hold the
// request URL with its secrets: show them only through
// format_named_http_error or sanitize. what() is already masked.
class HttpError : public std::runtime_error {
 public:
  HttpError(HttpFailure kind, int curl_code, std::vector<std::string> chain);
  HttpFailure kind() const { return kind_; }
  bool timed_out() const { return kind_ == HttpFailure::Timeout; }
  bool connect_failed() const { return kind_ == HttpFailure::Connect; }
  // CURLcode of the failure; 0 for failures of our own (body limit, cancel).
  int curl_code() const { return curl_code_; }
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  HttpFailure kind_;
  int curl_code_;
  std::vector<std::string> chain_;
};

// "连不上{name}" / "{name}长时间没有响应（超时）", then the cause chain
// without repeats, joined by "；", masked.
std::string format_named_http_error(std::string_view name, const HttpError& err);

// Stops a transfer from any thread; a transfer that has not started yet
// fails at once when it starts. Once cancelled it stays cancelled.
class CancelSignal {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

  // Used by the engine: `hook` runs (once) on cancel(); runs at once when
  // already cancelled. Returns false when already cancelled.
  bool attach(std::function<void()> hook);
  void detach();

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::function<void()> hook_;
};

struct StreamHandlers {
  // Called once, when the final header block has ended (not a 1xx, not a
  // redirect that is followed), before any body byte and whether or not one
  // ever comes.
  std::function<void(long status, const std::vector<HttpHeader>& headers)> on_head;
  // Called for every chunk of the body as it arrives; false stops the
  // transfer (it then fails with HttpFailure::Cancelled). Runs on the
  // client's strand: keep it short and never block in it.
  std::function<bool(std::string_view chunk)> on_chunk;
  // Asked before each chunk: true while the consumer cannot take more yet.
  // The body then waits unread (the transfer is paused, and its idle time
  // does not run) and is asked again every few milliseconds until it
  // answers false. Runs on the client's strand.
  std::function<bool()> hold;
};

// Trust in one server by its certificate instead of the roots.
struct PinnedTrust {
  // Judges the DER of the certificate the server presents: nullopt accepts
  // it, a text refuses it (the handshake fails before any request byte and
  // the text joins the error's cause chain). No chain, name or date check
  // takes place; the handshake signature is still verified.
  std::function<std::optional<std::string>(std::string_view der)> check;
  // The signature schemes offered for the handshake, in OpenSSL's list
  // syntax; empty: the library's.
  std::string signature_schemes;
};

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(15)};
  std::size_t max_idle_per_host = 2;
  // Off: a 3xx is the response, and its Location is never asked for.
  bool follow_redirects = true;
  // Set: https only (redirects too, each hop judged again), TLS 1.2 and 1.3
  // without ALPN, no proxy (configured or from the environment), a new
  // connection for every request and no TLS session reuse, and none of the
  // test hooks.
  std::optional<PinnedTrust> pinned;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings = {});

  const HttpClientSettings& settings() const { return settings_; }

  // Sends the request and reads the whole body, at most `max_body_bytes`.
  // Throws HttpError on transport failure; any HTTP status is a response.
  boost::asio::awaitable<HttpResponse> perform(Runtime& rt, HttpRequest req,
                                               std::size_t max_body_bytes);

  // Sends the request and hands the body to `handlers` as it arrives. There
  // is no overall time-out unless req.timeout is set; the transfer fails
  // when no byte arrives for `idle_timeout` (zero: never). Throws HttpError.
  boost::asio::awaitable<HttpStreamResult> stream(Runtime& rt, HttpRequest req,
                                                  StreamHandlers handlers,
                                                  std::chrono::milliseconds idle_timeout,
                                                  std::shared_ptr<CancelSignal> cancel = nullptr);

 private:
  HttpClientSettings settings_;
};

// Fill-once slot of a client: the first successful build wins and is kept;
// a failed build stores nothing and is tried again on the next call.
class HttpClientSlot {
 public:
  using Builder = std::function<std::unique_ptr<HttpClient>()>;
  explicit HttpClientSlot(Builder builder) : builder_(std::move(builder)) {}
  // The client; throws CommandError with the build failure, masked.
  HttpClient& get();

 private:
  Builder builder_;
  std::mutex mu_;
  std::atomic<HttpClient*> ready_{nullptr};
  std::unique_ptr<HttpClient> client_;
};

// The one shared client of the process (connect 20 s, overall 300 s, idle
// 15 s, 2 idle per host). Throws CommandError(masked text) when it cannot be
// built; the next call tries again.
HttpClient& http_client();

}  // namespace lv
