/*
 * Runs relay_stream, which sends one request and passes the answer to the page as events while
 * another command may cancel it by id. The coroutine registers a StreamControl, the client's
 * handlers record progress in a shared StreamState, and after the client returns those flags
 * choose the closing event. When a head arrives the page gets a status, then any data, then done
 * or an error. Registry and StreamControl each guard their state with a mutex, since a cancel can
 * come while the stream is running.
 */
#include "relay/stream.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "net/http_client.hpp"
#include "relay/request.hpp"
#include "relay/sse.hpp"
#include "relay/target.hpp"
#include "store/log.hpp"

namespace lv {

namespace {

// Zero or less means no override, so kStreamIdleTimeout applies.
std::atomic<long long> g_idle_override_ms{0};

std::chrono::milliseconds idle_timeout() {
  const long long ms = g_idle_override_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(kStreamIdleTimeout);
}

// The client of all streams: the shared client's settings, but no overall
// time-out (a stream request sets none) and a read time-out per call.
HttpClient& stream_client() {
  static HttpClientSlot slot([] { return std::make_unique<HttpClient>(HttpClientSettings{}); });
  return slot.get();
}

// The cancel signal of one running stream. A cancel is acted on only once
// the stream is reading its 2xx body; before that it is remembered.
class StreamControl {
 public:
  void fire() {
    // One lock covers both flags, so a cancel that races the start of the body is either passed on
    // here or found by start_streaming, and is not lost between them.
    std::lock_guard lock(mu_);
    fired_ = true;
    if (streaming_) transport_->cancel();
  }
  // The body starts; true when a cancel already came.
  bool start_streaming() {
    std::lock_guard lock(mu_);
    streaming_ = true;
    if (fired_) transport_->cancel();
    return fired_;
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  const std::shared_ptr<CancelSignal>& transport() const { return transport_; }

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  bool streaming_ = false;
  std::shared_ptr<CancelSignal> transport_ = std::make_shared<CancelSignal>();
};

// Maps a request id to the control of its current stream. add() fires an older control while
// holding the registry's lock, so the order is registry first, then control; code in StreamControl
// must not call back into the registry.
class Registry {
 public:
  std::shared_ptr<StreamControl> add(const std::string& id) {
    auto control = std::make_shared<StreamControl>();
    auto lock = take_lock();
    auto& slot = streams_[id];
    if (slot) slot->fire();  // the older stream under this id ends as cancelled
    slot = control;
    return control;
  }
  void remove(const std::string& id, const std::shared_ptr<StreamControl>& control) {
    auto lock = take_lock();
    auto it = streams_.find(id);
    // The pointer is compared because the id may have been taken over: when stream A was replaced
    // by B under the same id, A's cleanup must leave B's entry in place.
    if (it != streams_.end() && it->second == control) streams_.erase(it);
  }
  void cancel(const std::string& id) {
    std::shared_ptr<StreamControl> control;
    {
      auto lock = take_lock();
      auto it = streams_.find(id);
      if (it == streams_.end()) return;
      // Taken out under the lock but fired after its release, so the registry is not blocked while
      // the transport is cancelled. The stream's own remove later finds no entry and does nothing.
      control = std::move(it->second);
      streams_.erase(it);
    }
    control->fire();
  }

 private:
  std::unique_lock<std::mutex> take_lock() {
    try {
      return std::unique_lock(mu_);
    } catch (const std::system_error&) {
      throw CommandError("流式通道忙");
    }
  }
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<StreamControl>> streams_;
};

Registry& registry() {
  static Registry r;
  return r;
}

// A page that went away must not end the stream.
void push(const ChannelPtr& channel, const json& event) {
  try {
    channel->send(event);
  } catch (...) {
  }
}

json error_event(const std::string& message) { return json{{"type", "error"}, {"message", message}}; }

// Held by shared_ptr because the handlers are moved into the client while the coroutine still
// needs the flags after the transfer.
struct StreamState {
  explicit StreamState(ChannelPtr ch) : channel(std::move(ch)) {}
  ChannelPtr channel;
  bool head_seen = false;
  bool success = false;  // 2xx
  bool stop = false;     // cancelled before the body began
  bool oversized = false;
  std::string error_body;
  SseSplitter splitter{kSseEventLimit};
};

asio::awaitable<json> relay_stream(AppContext& ctx, const Args& args) {
  const std::string request_id = args.text("requestId");
  const std::string method = args.text("method");
  const std::string path = args.text("path");
  const std::optional<json> body = args.opt_json("body");
  const std::optional<std::string> channel_name = args.opt_text("channel");
  const ChannelPtr channel = args.channel("onEvent");

  Runtime& rt = ctx.runtime();
  // References only: see relay_fetch on run_blocking's captures.
  const RelayTarget target = co_await run_blocking(rt, [&channel_name, &method, &path] {
    RelayTarget t = resolve_relay_target(channel_name);
    write_app_log("info", "relay_stream " + method + " " + path);
    return t;
  });
  const char* label = target.label();
  const std::string url = join_relay_url(target.base_url, path);
  if (!is_http_token(method)) throw CommandError("不支持的 HTTP 方法");
  HttpClient& client = stream_client();

  // Added only after the target and the method have been accepted, so a command that fails on
  // those throws and leaves no entry behind.
  const std::shared_ptr<StreamControl> control = registry().add(request_id);
  // Removes the entry on every way out of the coroutine, exceptions included. remove can throw
  // when the lock fails, and an exception leaving a destructor would terminate the process. The
  // references hold because request_id and control are declared earlier and so destroyed later.
  struct Unregister {
    const std::string& id;
    const std::shared_ptr<StreamControl>& control;
    ~Unregister() {
      try {
        registry().remove(id, control);
      } catch (...) {
      }
    }
  } unregister{request_id, control};

  auto st = std::make_shared<StreamState>(channel);
  StreamHandlers handlers;
  // A page that does not read its messages holds the stream's body back.
  if (channel) handlers.hold = [channel] { return channel->held(); };
  handlers.on_head = [st, control](long status, const std::vector<HttpHeader>&) {
    st->head_seen = true;
    push(st->channel, json{{"type", "status"}, {"status", static_cast<std::uint16_t>(status)}});
    st->success = status >= 200 && status <= 299;
    // Cancelling is armed only for a 2xx answer. An error body is read to its end instead, so its
    // text can reach the page.
    if (st->success) st->stop = control->start_streaming();
  };
  handlers.on_chunk = [st](std::string_view chunk) {
    if (!st->success) {
      // error_body never grows past the limit, so the subtraction cannot wrap.
      if (chunk.size() > kRelayBodyLimit - st->error_body.size()) {
        st->oversized = true;
        return false;
      }
      st->error_body.append(chunk);
      return true;
    }
    if (st->stop) return false;
    // feed calls back for every complete event before it reports a rest that is too long, so those
    // events still reach the page. The lambda is used only during this call, so capturing by
    // reference is enough.
    const bool fits = st->splitter.feed(chunk, [&](std::string data) {
      push(st->channel, json{{"type", "data"}, {"data", std::move(data)}});
    });
    if (!fits) st->oversized = true;
    return fits;
  };

  std::optional<HttpError> failure;
  try {
    HttpRequest req = relay_request(method, url, target.api_key, "text/event-stream", body);
    co_await client.stream(rt, std::move(req), std::move(handlers), idle_timeout(), control->transport());
  } catch (const HttpError& e) {
    // Kept rather than reported at once, because what the page is told depends on how far the
    // answer got.
    failure = e;
  }

  if (!st->head_seen) {
    // No response at all (a failure before the head, or a request that
    // could not be built).
    push(channel, error_event(failure ? format_named_http_error(label, *failure) : std::string()));
  } else if (!st->success) {
    if (st->oversized) {
      push(channel, error_event(format_named_http_error(
                        label, limit_error(url, "response body exceeds " + std::to_string(kRelayBodyLimit) +
                                                    " bytes"))));
    } else {
      // The relay's own body becomes the message. If reading it broke off, the message is empty
      // and the page has the status event sent before.
      push(channel, error_event(failure ? std::string() : to_utf8_lossy(st->error_body)));
    }
  } else if (!failure) {
    // A body may end without a final separator: a closing "data: x" is still delivered before
    // done.
    if (auto last = st->splitter.finish()) push(channel, json{{"type", "data"}, {"data", std::move(*last)}});
    // A stream that ended normally is done even if a cancel came at the last moment, since no
    // failure was recorded.
    push(channel, json{{"type", "done"}});
  } else if (st->oversized) {
    // A refused chunk also ends the transfer with a failure, so this flag is tested before the
    // failure's kind to name the real cause.
    push(channel, error_event(format_named_http_error(
                      label, limit_error(url, "server-sent event exceeds " + std::to_string(kSseEventLimit) +
                                                  " bytes without a separator"))));
  } else if (failure->kind() == HttpFailure::Cancelled && (st->stop || control->fired())) {
    // An end that was asked for, by a cancel or by a newer stream under the same id, is not an
    // error to the page. A Cancelled failure without such a request goes to the branch below.
    push(channel, json{{"type", "done"}});
  } else {
    push(channel, error_event(format_named_http_error(label, *failure)));
  }
  // The outcome has already gone out as events, so the command itself succeeds with null even when
  // the stream failed.
  co_return nullptr;
}

}  // namespace

void register_relay_stream(Dispatcher& d) {
  d.add_task("relay_stream", relay_stream);
  d.add_main("relay_stream_cancel", [](AppContext&, const Args& args) {
    registry().cancel(args.text("requestId"));
    return json(nullptr);
  });
}

void set_stream_idle_timeout_for_tests(std::chrono::milliseconds timeout) {
  g_idle_override_ms.store(timeout.count());
}

}  // namespace lv
