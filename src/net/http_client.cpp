/*
 * Runs HTTP requests as coroutines on top of curl's multi interface. prepare builds an easy handle
 * inside a Transfer, which owns what curl points at; run_transfer hands it to the CurlEngine of
 * the io_context, which drives curl from socket and timer events on one strand. curl's callbacks
 * fill the Transfer or feed the stream handlers; finish then takes the handle out of curl and
 * complete posts the outcome to the waiting coroutine, which reads status, headers and body. Idle
 * limits, cancelling, pausing and the cap on kept connections are the engine's work.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "core/errors.hpp"
#include "core/fd.hpp"
#include "net/mask.hpp"
#include "net/test_hooks.hpp"

namespace lv {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Errors

HttpError::HttpError(HttpFailure kind, int curl_code, std::vector<std::string> chain)
    : std::runtime_error(sanitize(chain.empty() ? std::string("request failed") : chain.front())),
      kind_(kind),
      curl_code_(curl_code),
      chain_(std::move(chain)) {}

// Puts the sentence with the name first, then the causes in chain order, each text once: a timeout
// with the chain A, B, A gives the timeout sentence, A and B. The text is sanitized after joining,
// so the causes from the chain are covered as well.
std::string format_named_http_error(std::string_view name, const HttpError& err) {
  std::vector<std::string> parts;
  if (err.timed_out()) {
    parts.push_back(std::string(name) + "长时间没有响应（超时）");
  } else if (err.connect_failed()) {
    parts.push_back("连不上" + std::string(name));
  }
  for (const std::string& cause : err.chain()) {
    bool seen = false;
    for (const std::string& p : parts) seen = seen || p == cause;
    if (!seen) parts.push_back(cause);
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += "；";
    joined += parts[i];
  }
  return sanitize(joined);
}

// ---------------------------------------------------------------------------
// HttpResponse

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The end also loses CR and LF, because curl hands over header lines with their line ending.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Names compare without regard to ASCII case, and the first match wins; a repeated header's later
// values are only found in `headers`.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// CancelSignal

void CancelSignal::cancel() {
  // A second cancel does nothing. The flag stays set, so a transfer that attaches later learns of
  // it from attach().
  std::lock_guard lock(mu_);
  if (cancelled_.exchange(true)) return;
  if (hook_) {
    auto hook = std::move(hook_);
    hook_ = nullptr;
    hook();  // only posts; holding the lock keeps detach() from racing it
  }
}

// On false the hook is neither kept nor run: the caller must end the work itself, as begin does.
bool CancelSignal::attach(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  if (cancelled_.load()) return false;
  hook_ = std::move(hook);
  return true;
}

void CancelSignal::detach() {
  std::lock_guard lock(mu_);
  hook_ = nullptr;
}

// ---------------------------------------------------------------------------
// One transfer

namespace {

// curl's largest upload buffer.
constexpr long kStreamUploadBuffer = 2L * 1024 * 1024;

// Everything one request needs while curl holds raw pointers into it (the error buffer, the body,
// the object itself as callback argument), so it must stay at one address and outlive its easy
// handle. The coroutine and the engine share it.
struct Transfer {
  CURL* easy = nullptr;
  std::unique_ptr<CurlHookState> hooks;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string url;
  std::string body_out;  // request body, kept alive for curl
  std::function<std::ptrdiff_t(char*, std::size_t)> body_source;  // or read piece by piece
  char errbuf[CURL_ERROR_SIZE] = {};

  // response
  std::vector<HttpHeader> headers;
  std::string body;
  // on_body keeps body.size() at or below this.
  std::size_t max_body = 0;
  bool too_large = false;

  // streaming
  bool streaming = false;
  StreamHandlers handlers;
  bool head_sent = false;
  // Status of the header block being read; -1 before its status line.
  long block_status = -1;
  bool block_has_location = false;
  bool follows_redirects = true;
  bool head_complete = false;  // the final header block has ended
  bool stopped = false;  // the consumer asked to stop
  bool paused = false;   // the consumer holds the body (StreamHandlers::hold)
  std::function<void()> on_pause;  // the engine's: it asks again later
  // Zero means no idle limit; perform leaves it so.
  std::chrono::milliseconds idle{0};
  Clock::time_point last_activity{};
  std::unique_ptr<asio::steady_timer> idle_timer;
  std::unique_ptr<asio::steady_timer> resume_timer;
  std::shared_ptr<CancelSignal> cancel;

  // pinned trust: the judge, and its refusal of the server's certificate
  std::optional<PinnedTrust> pinned;
  std::string tls_refusal;

  // pool accounting
  std::string pool_key;
  bool poolable = true;  // false: every request on a connection of its own
  // Set by claim_pool_slot: false makes curl close the connection after use.
  bool reusable = true;
  std::size_t max_idle_per_host = 2;
  std::chrono::milliseconds pool_idle{0};

  bool done = false;
  // Posts the outcome to the waiting coroutine's executor.
  std::function<void(std::exception_ptr)> handler;

  // The easy handle goes first, while the mime parts and the header list it points at still exist.
  // The members, errbuf and hooks among them, are destroyed only after this body.
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_mime_free(mime);
    curl_slist_free_all(header_list);
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Runs on_head at most once. The end of the final header block normally triggers it; on_body and
  // finish call it again so that the head still comes before the first chunk and before the
  // outcome.
  void send_head() {
    if (head_sent) return;
    head_sent = true;
    if (handlers.on_head) handlers.on_head(head_complete ? block_status : status(), headers);
  }
};

// "HTTP/1.1 200 OK" -> 200; -1 when the line has no three-digit code.
long parse_status_line(std::string_view line) {
  // Three characters must follow the space: in "HTTP/1.1 200" the space is at 8, so 12 characters
  // are the least that pass.
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return -1;
  long code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// curl calls this once for each complete header line. A return value other than the full length
// would fail the transfer, so lines that are passed over report `len` too.
size_t on_header(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  t->last_activity = Clock::now();
  if (t->head_complete) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response (redirect, 100 Continue)
    t->block_status = parse_status_line(line);
    t->block_has_location = false;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of one header block. An interim answer (1xx) and a redirect
    // that curl follows (3xx with a Location) are not the response; the
    // first other block is, and its end is the moment the head is known,
    // whether or not a body byte ever follows.
    const long code = t->block_status;
    const bool interim = code >= 100 && code <= 199;
    // A 302 with a Location is passed over when redirects are on; a 304, or a 302 without a
    // Location, is the response itself.
    const bool followed = t->follows_redirects && code >= 300 && code <= 399 && t->block_has_location;
    if (code >= 0 && !interim && !followed) {
      t->head_complete = true;
      if (t->streaming) t->send_head();
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  HttpHeader h{std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))};
  // curl follows a 3xx with a non-empty Location (when FOLLOWLOCATION is on).
  if (iequals(h.name, "Location") && !h.value.empty()) t->block_has_location = true;
  t->headers.push_back(std::move(h));
  return len;
}

// Taking fewer bytes than given makes curl fail the transfer with a write error. `stopped` or
// `too_large` is set before that, so that transport_error can name the real reason.
size_t on_body(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  t->last_activity = Clock::now();
  if (t->streaming) {
    t->send_head();
    if (t->handlers.hold && t->handlers.hold()) {
      // curl hands the same bytes again once the transfer goes on.
      if (!t->paused) {
        // Set once per pause, so that a single chain of retries runs for it.
        t->paused = true;
        if (t->on_pause) t->on_pause();
      }
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->handlers.on_chunk && !t->handlers.on_chunk(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  // Subtracting cannot wrap, as the body never exceeds the limit, while adding the sizes could.
  // With a limit of 10 and 8 bytes held, 2 more are taken and 3 are refused.
  if (len > t->max_body - t->body.size()) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// Zero from the source ends the body and a negative value aborts the transfer. It runs on the
// engine's strand, so a source that blocks holds up every other transfer there.
size_t on_read(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::ptrdiff_t got = t->body_source(buf, size * n);
  if (got < 0) return CURL_READFUNC_ABORT;
  t->last_activity = Clock::now();
  return static_cast<size_t>(got);
}

// Failures to resolve a name, to connect and to agree on TLS are reported as one kind,
// HttpFailure::Connect.
bool is_connect_code(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

std::string request_failed(const std::string& url) { return "request to " + url + " failed"; }

// Builds the chain from the general to the particular: the request, the pin's refusal if there is
// one, then the reason. Our own reasons are tested before curl's code, since curl knows them only
// as a failed write or an abort; they carry the code 0.
HttpError transport_error(const Transfer& t, CURLcode code) {
  std::vector<std::string> chain{request_failed(t.url)};
  if (!t.tls_refusal.empty()) chain.push_back(t.tls_refusal);
  if (t.too_large) {
    chain.push_back("response body exceeds " + std::to_string(t.max_body) + " bytes");
    return HttpError(HttpFailure::BodyTooLarge, 0, std::move(chain));
  }
  if (t.stopped) {
    chain.push_back("request cancelled");
    return HttpError(HttpFailure::Cancelled, 0, std::move(chain));
  }
  const std::string detail = t.errbuf;
  const std::string generic = curl_easy_strerror(code);
  if (!detail.empty()) chain.push_back(detail);
  // curl's detail usually ends with its generic text already.
  if (detail.find(generic) == std::string::npos) chain.push_back(generic);
  // Stays 0 when no system call failed, and then adds nothing.
  long os_errno = 0;
  if (t.easy != nullptr) curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0) chain.push_back(std::strerror(static_cast<int>(os_errno)));

  HttpFailure kind = HttpFailure::Transfer;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    kind = HttpFailure::Timeout;
  } else if (is_connect_code(code)) {
    kind = HttpFailure::Connect;
  }
  return HttpError(kind, static_cast<int>(code), std::move(chain));
}

// scheme://host:port plus the connect-to entries: the curl connection pool
// reuses a connection only for the same target.
std::string pool_key_for(const std::string& url, const CurlHookState* hooks) {
  // An https URL with host "a" and no port gives "https|a|443|", the same as with the port written
  // out. The separator is added even for a part that cannot be read, so the fields keep their
  // places. A URL that does not parse is its own key.
  std::string key;
  CURLU* u = curl_url();
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* value = nullptr;
      if (curl_url_get(u, part, &value, CURLU_DEFAULT_PORT) == CURLUE_OK && value != nullptr) {
        key += value;
        curl_free(value);
      }
      key += '|';
    }
  } else {
    key = url;
  }
  curl_url_cleanup(u);
  if (hooks != nullptr) {
    for (const std::string& e : hooks->connect_to()) key += e + ",";
  }
  return key;
}

}  // namespace

// ---------------------------------------------------------------------------
// The engine: one curl multi handle per io_context, on one strand.

class CurlEngine : public asio::execution_context::service {
 public:
  using key_type = CurlEngine;
  // The key under which use_service finds the engine in an io_context, making it at the first
  // request.
  static inline asio::execution_context::id id;

  // The downcast holds only when the context is an io_context, which run_transfer sees to by
  // passing rt.io().
  explicit CurlEngine(asio::execution_context& ctx)
      : service(ctx),
        io_(static_cast<asio::io_context&>(ctx)),
        strand_(asio::make_strand(io_)),
        timer_(strand_),
        sweep_timer_(strand_) {}

  // Has nothing left to do after shutdown(), as release_multi leaves a null handle and empty maps.
  ~CurlEngine() override { release_multi(); }

  void shutdown() override {
    // The io_context is going away: drop every transfer without completing
    // it (its handler is destroyed with the io_context's queue).
    auto running = std::move(running_);
    // A moved-from map need not be empty, and nothing may find these transfers here again.
    running_.clear();
    for (auto& [easy, t] : running) {
      // The hook holds `this`, so the signal must let go of it before the engine is gone.
      if (t->cancel) t->cancel->detach();
      if (multi_ != nullptr) curl_multi_remove_handle(multi_, easy);
      t->done = true;
      t->idle_timer.reset();
      // The local ends with this round and takes its hold on the coroutine frame along, which
      // breaks the cycle of transfer, handler and frame. `running` keeps the transfer itself until
      // after release_multi.
      auto h = std::move(t->handler);
    }
    release_multi();
  }

  asio::io_context::executor_type io_executor() { return io_.get_executor(); }

  void start(std::shared_ptr<Transfer> t) {
    // The handler holds its caller's frame, and the frame the transfer: a
    // start the io_context drops unrun (it stopped first) lets go of the
    // handler, or neither would ever go.
    struct Start {
      std::shared_ptr<Transfer> t;
      ~Start() {
        // begin takes the pointer by move, so it is null here once the posted start has run.
        if (!t) return;
        t->done = true;
        auto dropped = std::move(t->handler);
      }
    };
    // Shared, so that however often asio moves or copies the posted function, ~Start runs once,
    // with the last of them.
    auto start = std::make_shared<Start>();
    start->t = std::move(t);
    asio::post(strand_, [this, start] { begin(std::move(start->t)); });
  }

 private:
  // One socket that curl wants watched. Each pending wait holds a reference, so a wait that
  // returns after the socket was dropped still finds the object and sees `gone`.
  struct SocketWatch {
    SocketWatch(asio::strand<asio::io_context::executor_type>& s, curl_socket_t fd)
        : fd(fd), sd(s, fd) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor sd;
    // The CURL_POLL_* bits curl asked for last; `reading` and `writing` tell which waits are
    // pending, so that arm starts no second one.
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };
  // The engine's own count of what curl's pool holds for one key. curl is not asked; the count
  // steers it through FORBID_REUSE.
  struct HostPool {
    std::size_t reusable_in_flight = 0;
    // Oldest first, since release_pool_slot appends the current time.
    std::deque<Clock::time_point> idle_since;  // one per connection we expect in the pool
  };

  // Makes the multi handle at the first transfer, and again after a sweep has closed it.
  bool ensure_multi() {
    if (multi_ != nullptr) return true;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // No multiplexing: one connection serves one transfer at a time, which the counts in HostPool
    // rely on.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    return true;
  }

  // Closes every pooled connection. Only called with no transfer running.
  void release_multi() {
    // asio must let go of the descriptors before curl closes them. The map is emptied first too,
    // so a removal that curl reports during the clean-up finds nothing to do.
    for (auto& [fd, w] : sockets_) forget(*w);
    sockets_.clear();
    if (multi_ != nullptr) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    hosts_.clear();
  }

  void forget(SocketWatch& w) {
    // Set before cancel(), so that the waits it ends return without calling into curl.
    w.gone = true;
    boost::system::error_code ec;
    w.sd.cancel(ec);
    w.sd.release();  // curl owns and closes the descriptor
  }

  // The first step on the strand. The order matters: the cancel hook, the multi handle, the pool
  // slot, then adding to curl; a failure on the way completes the transfer at once with an error.
  void begin(std::shared_ptr<Transfer> t) {
    // A sweep still waiting from the last idle spell would close connections this transfer may
    // reuse.
    sweep_timer_.cancel();
    if (t->cancel) {
      // Weak, because the transfer holds the signal and the signal the hook: a strong pointer
      // would close a cycle.
      std::weak_ptr<Transfer> weak = t;
      // cancel() may be called from another thread, so the hook only posts. By the time the post
      // runs the transfer may be gone or done, hence the test.
      const bool attached = t->cancel->attach([this, weak] {
        asio::post(strand_, [this, weak] {
          if (auto t = weak.lock(); t && !t->done) {
            t->stopped = true;
            abort(t, CURLE_ABORTED_BY_CALLBACK);
          }
        });
      });
      if (!attached) {
        // Cancelled before it started: `stopped` makes transport_error report Cancelled, and curl
        // is never touched.
        t->stopped = true;
        complete(t, std::make_exception_ptr(transport_error(*t, CURLE_ABORTED_BY_CALLBACK)));
        return;
      }
    }
    if (!ensure_multi()) {
      complete(t, std::make_exception_ptr(HttpError(
                      HttpFailure::Transfer, CURLE_OUT_OF_MEMORY,
                      {request_failed(t->url), curl_easy_strerror(CURLE_OUT_OF_MEMORY)})));
      return;
    }
    // The claim decides `reusable`, so it must come before FORBID_REUSE is set, and both before
    // curl gets the handle.
    claim_pool_slot(*t);
    curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, t->reusable ? 0L : 1L);
    t->last_activity = Clock::now();
    // Adding the handle makes curl ask for a timer through on_timer, and the act() of that timer
    // starts the transfer; no further push is needed.
    const CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
    if (rc != CURLM_OK) {
      // Gives the claimed slot back, with no connection to count as kept.
      release_pool_slot(*t, false);
      complete(t, std::make_exception_ptr(HttpError(HttpFailure::Transfer, CURLE_FAILED_INIT,
                                                    {request_failed(t->url), curl_multi_strerror(rc)})));
      return;
    }
    // From here the map keeps the transfer alive for curl, and act() finds it by its easy handle.
    running_[t->easy] = t;
    if (t->idle.count() > 0) {
      t->idle_timer = std::make_unique<asio::steady_timer>(strand_);
      arm_idle(t);
    }
    if (t->handlers.hold) {
      std::weak_ptr<Transfer> weak = t;
      t->on_pause = [this, weak] {
        // Called from curl's write callback: the retry starts from the strand.
        asio::post(strand_, [this, weak] {
          if (auto t = weak.lock(); t && !t->done) arm_resume(t);
        });
      };
    }
  }

  // A paused transfer goes on once its consumer stops holding the body.
  void arm_resume(const std::shared_ptr<Transfer>& t) {
    // The consumer gives no sign when it is ready again, so hold() is asked every 10 ms for as
    // long as it says yes.
    constexpr auto kAskAgain = std::chrono::milliseconds(10);
    if (!t->resume_timer) t->resume_timer = std::make_unique<asio::steady_timer>(strand_);
    t->resume_timer->expires_after(kAskAgain);
    std::weak_ptr<Transfer> weak = t;
    t->resume_timer->async_wait([this, weak](boost::system::error_code ec) {
      auto t = weak.lock();
      // finish cancels this timer, but a wait that had already ended may still run; `done` stops
      // that one.
      if (ec || !t || t->done) return;
      if (t->handlers.hold()) {
        arm_resume(t);
        return;
      }
      // Cleared before curl_easy_pause, which may deliver the held bytes within the call: on_body
      // can then pause anew and start a new chain of retries.
      t->paused = false;
      // The time spent paused must not count as silence of the server.
      t->last_activity = Clock::now();
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
      // Lets curl go on now instead of at the next socket or timer event, and picks up a transfer
      // that has ended.
      act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // Decides whether the connection may stay open afterwards. With a cap of 2 and nothing idle, two
  // transfers in flight may keep theirs and a third must close its own. An idle entry turns into
  // one in flight, and a new one is allowed only with none idle, so for one cap the two counts
  // together stay within it.
  void claim_pool_slot(Transfer& t) {
    if (!t.poolable) {
      t.reusable = false;
      return;
    }
    HostPool& pool = hosts_[t.pool_key];
    const auto now = Clock::now();
    // The front is the oldest, so the loop can stop at the first entry that is still young enough.
    while (!pool.idle_since.empty() && now - pool.idle_since.front() >= t.pool_idle) {
      pool.idle_since.pop_front();  // curl will not reuse it any more
    }
    if (!pool.idle_since.empty()) {
      pool.idle_since.pop_back();  // this transfer takes a pooled connection
      t.reusable = true;
    } else {
      t.reusable = pool.reusable_in_flight < t.max_idle_per_host;
    }
    if (t.reusable) ++pool.reusable_in_flight;
  }

  // Undoes a claim. A transfer that was not reusable was never counted, so it changes nothing
  // here.
  void release_pool_slot(Transfer& t, bool connection_kept) {
    auto it = hosts_.find(t.pool_key);
    if (it == hosts_.end() || !t.reusable) return;
    HostPool& pool = it->second;
    if (pool.reusable_in_flight > 0) --pool.reusable_in_flight;
    if (connection_kept) pool.idle_since.push_back(Clock::now());
    // Empty entries go, or the map would keep one for every host ever asked.
    if (pool.reusable_in_flight == 0 && pool.idle_since.empty()) hosts_.erase(it);
  }

  // The timer is not moved for each byte; it looks at last_activity when it fires. With a limit of
  // 30 s and the last byte at 20 s, it fires at 30 s, sees 10 s of silence and is set again for 50
  // s.
  void arm_idle(const std::shared_ptr<Transfer>& t) {
    t->idle_timer->expires_at(t->last_activity + t->idle);
    std::weak_ptr<Transfer> weak = t;
    t->idle_timer->async_wait([this, weak](boost::system::error_code ec) {
      if (ec) return;
      auto t = weak.lock();
      if (!t || t->done) return;
      if (t->paused) t->last_activity = Clock::now();  // waiting on us, not on the server
      if (Clock::now() - t->last_activity >= t->idle) {
        std::vector<std::string> chain{
            request_failed(t->url),
            "no data received for " + std::to_string(t->idle.count() / 1000) + " s",
            curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)};
        // The error is built here because this limit is ours: curl has no result for it and would
        // not call it a timeout.
        finish(t, CURLE_OPERATION_TIMEDOUT,
               std::make_exception_ptr(
                   HttpError(HttpFailure::Timeout, CURLE_OPERATION_TIMEDOUT, std::move(chain))));
      } else {
        arm_idle(t);
      }
    });
  }

  void abort(const std::shared_ptr<Transfer>& t, CURLcode code) {
    finish(t, code, std::make_exception_ptr(transport_error(*t, code)));
  }

  // Takes the transfer out of the multi handle and completes it: with
  // `error` when given, else from curl's result.
  void finish(std::shared_ptr<Transfer> t, CURLcode code, std::exception_ptr error = nullptr) {
    // Cancelling, the idle limit and curl's own result can each end a transfer; the first one
    // wins. `t` is taken by value, since erasing it from running_ may drop the reference the
    // caller was using.
    if (t->done) return;
    // curl refuses this from inside its callbacks, so those only return a code or post. It must
    // also come before complete, after which the coroutine may free the easy handle, perhaps on
    // another thread.
    curl_multi_remove_handle(multi_, t->easy);
    running_.erase(t->easy);
    if (t->idle_timer) t->idle_timer->cancel();
    if (t->resume_timer) t->resume_timer->cancel();
    if (t->cancel) t->cancel->detach();
    const bool ok = error == nullptr && code == CURLE_OK;
    // Only a transfer that ended well counts as leaving its connection in the pool.
    release_pool_slot(*t, ok);
    if (!error && code != CURLE_OK) error = std::make_exception_ptr(transport_error(*t, code));
    // For a stream whose head was not reported while reading; on_head must have run before the
    // outcome is posted.
    if (!error && t->streaming) t->send_head();
    complete(t, error);
    if (running_.empty()) arm_sweep(t->pool_idle);
  }

  // The handler is moved out so that it dies with this call: it holds the coroutine's frame, which
  // in turn holds the transfer.
  void complete(const std::shared_ptr<Transfer>& t, std::exception_ptr error) {
    t->done = true;
    auto handler = std::move(t->handler);
    if (handler) handler(error);
  }

  // With nothing running for the idle time, every pooled connection closes.
  void arm_sweep(std::chrono::milliseconds idle) {
    // An idle time of zero or less means no sweep; the pooled connections then stay with the multi
    // handle.
    if (idle.count() <= 0) return;
    sweep_timer_.expires_after(idle);
    sweep_timer_.async_wait([this](boost::system::error_code ec) {
      // A sweep that was already queued when begin cancelled the timer still arrives without an
      // error, so running_ is looked at as well.
      if (ec || !running_.empty()) return;
      timer_.cancel();
      release_multi();
    });
  }

  // The way into curl for socket events and timeouts, and the one place where finished transfers
  // are collected. It must run on the strand and outside curl's callbacks. CURL_SOCKET_TIMEOUT
  // with no flags stands for "time has passed".
  void act(curl_socket_t fd, int flags) {
    if (multi_ == nullptr) return;
    int still_running = 0;
    curl_multi_socket_action(multi_, fd, flags, &still_running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = running_.find(msg->easy_handle);
      // Already taken out by finish, so there is nothing to complete.
      if (it == running_.end()) continue;
      auto t = it->second;
      // The result is read before finish removes the handle, because curl's message does not
      // outlive that.
      finish(t, msg->data.result);
      if (multi_ == nullptr) break;
    }
  }

  // An asio wait reports once, so this runs again after each event. The flags let on_socket call
  // it at any time without doubling a wait.
  void arm(const std::shared_ptr<SocketWatch>& w) {
    if ((w->want & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                       [this, w](boost::system::error_code ec) { on_ready(w, ec, true); });
    }
    if ((w->want & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                       [this, w](boost::system::error_code ec) { on_ready(w, ec, false); });
    }
  }

  void on_ready(const std::shared_ptr<SocketWatch>& w, boost::system::error_code ec, bool read) {
    (read ? w->reading : w->writing) = false;
    // curl may have given the socket up while this event was queued, and the number may by now
    // belong to another one.
    if (w->gone) return;
    if (ec == asio::error::operation_aborted) return;
    // A failed wait is passed on as a socket error, so that curl itself decides what becomes of
    // the transfer.
    const int flags = ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    act(w->fd, flags);
    // act() may have led curl to call on_socket for this very socket, with new wishes or to drop
    // it, so `gone` is tested again.
    if (!w->gone) arm(w);
  }

  // curl's report of what it wants to know about a socket. CURL_POLL_INOUT has both the IN and the
  // OUT bit, so arm can test them one by one.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<CurlEngine*>(userp);
    auto it = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets_.end()) {
        self->forget(*it->second);
        self->sockets_.erase(it);
      }
      return 0;
    }
    if (it == self->sockets_.end()) {
      it = self->sockets_.emplace(fd, std::make_shared<SocketWatch>(self->strand_, fd)).first;
    }
    // A wait for a direction no longer wanted is left running: it reports once more and arm does
    // not start it again.
    it->second->want = what;
    self->arm(it->second);
    return 0;
  }

  // curl keeps one timeout per multi handle: a negative value drops it, and a new one replaces the
  // last, as expires_after cancels the pending wait. A timeout of 0 goes through the timer too,
  // since curl must not be entered from its own callback.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<CurlEngine*>(userp);
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  asio::io_context& io_;
  // Everything that touches multi_ or the maps while the io_context runs goes through here, so
  // they need no lock.
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  asio::steady_timer sweep_timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  // Holds a reference for as long as curl has the handle.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  // By Transfer::pool_key; pinned transfers have no entry.
  std::unordered_map<std::string, HostPool> hosts_;
};

// ---------------------------------------------------------------------------
// HttpClient

namespace {

// The static makes curl start once, even with several threads arriving together, and keeps the
// result, so a failure is thrown again for each later client.
void global_init() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    throw std::runtime_error(std::string("cannot start the HTTP client: ") + curl_easy_strerror(rc));
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    throw std::runtime_error("cannot start the HTTP client: the TLS back-end is missing");
  }
}

// curl takes this age in whole seconds. Rounding up, with 1 as the least, keeps its limit from
// falling below the engine's pool_idle: 1000 ms gives 1, 1500 ms gives 2 and 0 gives 1.
long whole_seconds_up(std::chrono::milliseconds ms) {
  return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
}

// The server's certificate, judged by the pinned trust alone.
int pinned_verify(X509_STORE_CTX* store, void* arg) {
  // Stands in for OpenSSL's whole chain check: 1 accepts the certificate, 0 ends the handshake.
  auto* t = static_cast<Transfer*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  // With a null `der`, i2d_X509 allocates the buffer, which is why it is freed below.
  const int len = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
  // Starts out as a refusal, so a missing certificate or one that cannot be encoded is turned
  // down; only check() returning nullopt clears it.
  std::optional<std::string> refusal = std::string("no server certificate");
  if (len > 0) {
    refusal = t->pinned->check(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
  }
  OPENSSL_free(der);
  if (refusal) {
    // Kept for transport_error, since curl's own message does not hold the pin's reason.
    t->tls_refusal = *refusal;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// Runs for every new TLS connection of a pinned transfer, redirects too.
CURLcode pinned_ssl_ctx(CURL*, void* ssl_ctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto* t = static_cast<Transfer*>(arg);
  X509_STORE* empty = X509_STORE_new();  // no roots take part
  if (empty == nullptr) return CURLE_OUT_OF_MEMORY;
  // The context takes over the store and frees the one it had, so `empty` must not be freed here.
  SSL_CTX_set_cert_store(ctx, empty);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &pinned_verify, t);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // A resumed session does not show the certificate again, and pinned_verify would not be asked;
  // with neither cache nor tickets each connection makes a full handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (!t->pinned->signature_schemes.empty() &&
      SSL_CTX_set1_sigalgs_list(ctx, t->pinned->signature_schemes.c_str()) != 1) {
    // OpenSSL's error queue belongs to the thread; an entry left behind could be taken for the
    // failure of a later call.
    ERR_clear_error();
    return CURLE_SSL_CIPHER;
  }
  return CURLE_OK;
}

// curl opens its sockets without close-on-exec.
int mark_close_on_exec(void*, curl_socket_t fd, curlsocktype) {
  close_on_exec(fd);
  return CURL_SOCKOPT_OK;
}

// Builds the easy handle with the client's settings. Errors while setting up
// come back as HttpError.
std::shared_ptr<Transfer> prepare(const HttpClientSettings& s, HttpRequest& req, bool streaming) {
  // `req` is used up in part: body and body_source are moved out of it, the rest is read. When a
  // step throws, the shared pointer frees what has been built so far.
  auto t = std::make_shared<Transfer>();
  t->url = req.url;
  t->streaming = streaming;
  t->easy = curl_easy_init();
  if (t->easy == nullptr) {
    throw HttpError(HttpFailure::Transfer, CURLE_FAILED_INIT,
                    {request_failed(req.url), curl_easy_strerror(CURLE_FAILED_INIT)});
  }
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Keeps curl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &mark_close_on_exec);
  if (curl_easy_setopt(e, CURLOPT_URL, req.url.c_str()) != CURLE_OK) {
    throw HttpError(HttpFailure::Transfer, CURLE_URL_MALFORMAT,
                    {request_failed(req.url), curl_easy_strerror(CURLE_URL_MALFORMAT)});
  }
  const char* protocols = req.https_only ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects obey the same list, so an https_only request cannot be led on to http.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  t->follows_redirects = s.follow_redirects;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, s.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // A proxy's CONNECT answer is not the response: keep it out of the head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, whole_seconds_up(s.idle_timeout));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(req.connect_timeout.value_or(s.connect_timeout).count()));
  // A stream has no overall limit by default (0 is none to curl), as it may run for long; its idle
  // limit watches it instead. A timeout in the request overrides either default.
  std::chrono::milliseconds overall = streaming ? std::chrono::milliseconds(0) : s.timeout;
  if (req.timeout) overall = *req.timeout;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(overall.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  // These options replace some of those set above, so the block must come after them. Each pinned
  // request opens its own connection and shakes hands anew, so that this transfer's pin is the one
  // that judges it; that is also why poolable is false.
  if (s.pinned) {
    t->pinned = s.pinned;
    t->poolable = false;
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &pinned_ssl_ctx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
    // No roots are read: the pin alone judges the server, and parsing the
    // system's bundle took longer than the rest of a small request.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else {
    try {
      // Kept in the transfer for as long as the easy handle lives. The pool key below needs them,
      // as their connect-to entries are part of it.
      t->hooks = apply_test_hooks(e);
    } catch (const std::exception& ex) {
      throw HttpError(HttpFailure::Connect, CURLE_SSL_CACERT_BADFILE, {request_failed(req.url), ex.what()});
    }
    t->pool_key = pool_key_for(req.url, t->hooks.get());
  }
  t->max_idle_per_host = s.max_idle_per_host;
  t->pool_idle = s.idle_timeout;

  // No "Expect: 100-continue" round trip for large bodies.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  for (const HttpHeader& h : req.headers) {
    // curl sends "Name;" as a header with an empty value, whereas "Name:" would remove the header.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  const std::string& m = req.method;
  // The first that applies wins: multipart parts, then a body source, then the plain body by
  // method.
  if (!req.multipart.empty()) {
    t->mime = curl_mime_init(e);
    for (const MultipartPart& p : req.multipart) {
      curl_mimepart* part = curl_mime_addpart(t->mime);
      curl_mime_name(part, p.name.c_str());
      // curl copies the data, so the parts need not outlive this call.
      curl_mime_data(part, p.data.data(), p.data.size());
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (req.body_source) {
    t->body_source = std::move(req.body_source);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    // curl sends one buffer per socket round; the default 64 KiB caps a fast link.
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kStreamUploadBuffer);
    // The length is not known ahead, so the body goes out in chunks.
    t->header_list = curl_slist_append(t->header_list, "Transfer-Encoding: chunked");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    // Tells curl not to wait for a body, which an answer to HEAD lacks even when it gives a
    // length.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" || m == "DELETE" || m == "OPTIONS") {
    if (!req.body.empty()) {
      // curl keeps a pointer to POSTFIELDS and makes no copy, so the body must live in the
      // transfer. The size is given because the data may hold zero bytes.
      t->body_out = std::move(req.body);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_out.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_out.data());
    }
    // POSTFIELDS would turn the request into a POST; this puts the method's own name back.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    // POST, PUT and the like come here, an empty body included: it is sent with a length of 0.
    t->body_out = std::move(req.body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_out.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_out.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  return t;
}

// A plain function, not a coroutine: callers co_await its result with no
// temporaries in the expression (GCC 12 may destroy those twice).
asio::awaitable<void> run_transfer(Runtime& rt, const std::shared_ptr<Transfer>& t) {
  auto& engine = asio::use_service<CurlEngine>(static_cast<asio::execution_context&>(rt.io()));
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&engine, t](auto handler) mutable {
        // Never resumed inline: the caller continues on its own executor,
        // outside curl's callbacks.
        auto ex = asio::get_associated_executor(handler, engine.io_executor());
        // The handler can only be moved, while std::function needs something it can copy, hence
        // the shared pointer.
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        t->handler = [held, ex](std::exception_ptr error) {
          asio::post(ex, [held, error] { std::move(*held)(error); });
        };
        engine.start(std::move(t));
      },
      asio::use_awaitable);
}

}  // namespace

// curl must be started before the first easy handle is made, so a client that exists can prepare
// requests.
HttpClient::HttpClient(HttpClientSettings settings) : settings_(settings) { global_init(); }

asio::awaitable<HttpResponse> HttpClient::perform(Runtime& rt, HttpRequest req,
                                                  std::size_t max_body_bytes) {
  auto t = prepare(settings_, req, false);
  t->max_body = max_body_bytes;
  // Throws the HttpError when the transfer failed. On return the engine has let go of the
  // transfer, so its fields can be read and moved here. A status such as 404 is no failure: it
  // comes back in `status`.
  co_await run_transfer(rt, t);
  HttpResponse res;
  res.status = t->status();
  res.headers = std::move(t->headers);
  res.body = std::move(t->body);
  char* effective = nullptr;
  // The string belongs to the easy handle, so it is copied while `t` is alive.
  if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    res.effective_url = effective;
  }
  co_return res;
}

// Head and chunks go to the handlers while the transfer runs, on the engine's strand; the result
// holds only status and headers. When on_chunk returns false or the signal is cancelled, the await
// throws an HttpError of kind Cancelled.
asio::awaitable<HttpStreamResult> HttpClient::stream(Runtime& rt, HttpRequest req,
                                                     StreamHandlers handlers,
                                                     std::chrono::milliseconds idle_timeout,
                                                     std::shared_ptr<CancelSignal> cancel) {
  auto t = prepare(settings_, req, true);
  t->handlers = std::move(handlers);
  t->idle = idle_timeout;
  t->cancel = std::move(cancel);
  co_await run_transfer(rt, t);
  co_return HttpStreamResult{t->status(), std::move(t->headers)};
}

// ---------------------------------------------------------------------------
// The shared client

HttpClient& HttpClientSlot::get() {
  // The quick way without the lock: acquire here pairs with the release below, so a thread that
  // sees the pointer also sees the finished client.
  if (HttpClient* c = ready_.load(std::memory_order_acquire)) return *c;
  std::lock_guard lock(mu_);
  // Tested again under the lock, as another thread may have built the client while this one
  // waited.
  if (client_ == nullptr) {
    try {
      // When the builder throws, client_ stays null and the next call tries again.
      client_ = builder_();
    } catch (const std::exception& e) {
      throw CommandError(sanitize(e.what()));
    }
    if (client_ == nullptr) throw CommandError("cannot start the HTTP client");
    ready_.store(client_.get(), std::memory_order_release);
  }
  return *client_;
}

HttpClient& http_client() {
  static HttpClientSlot slot([] { return std::make_unique<HttpClient>(HttpClientSettings{}); });
  return slot.get();
}

}  // namespace lv
