#include "relay/fetch.hpp"

#include <chrono>
#include <memory>

#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "net/http_client.hpp"
#include "relay/request.hpp"
#include "relay/target.hpp"

namespace lv {

namespace {

struct Received {
  bool head_seen = false;
  bool too_large = false;
  std::string body;
};

asio::awaitable<ordered_json> relay_fetch(AppContext& ctx, const Args& args) {
  const std::string method = args.text("method");
  const std::string path = args.text("path");
  const std::optional<json> body = args.opt_json("body");
  const std::optional<std::string> channel = args.opt_text("channel");
  const std::optional<RelayFormBody> form = args.opt_record<RelayFormBody>("form");

  Runtime& rt = ctx.runtime();
  // The credential store may block for a while: keep it off the io threads.
  // The job captures by reference only: run_blocking destroys a capture
  // with a destructor twice (seen with GCC 12).
  const RelayTarget target = co_await run_blocking(rt, [&channel] { return resolve_relay_target(channel); });
  const char* label = target.label();
  const std::string url = join_relay_url(target.base_url, path);
  if (body && form) throw CommandError("不能同时发送 JSON 和表单");
  if (!is_http_token(method)) throw CommandError("不支持的 HTTP 方法");
  HttpClient& client = http_client();

  for (int attempt = 1;; ++attempt) {
    HttpRequest req;
    try {
      req = relay_request(method, url, target.api_key, "application/json", body,
                          form ? build_form_parts(*form) : std::vector<MultipartPart>{}, form.has_value());
    } catch (const HttpError& e) {
      throw CommandError(format_named_http_error(label, e));
    }
    // Streamed so that the body stays bounded and a failure after the
    // response head is told apart from one before it.
    req.timeout = client.settings().timeout;
    auto got = std::make_shared<Received>();
    StreamHandlers handlers;
    handlers.on_head = [got](long, const std::vector<HttpHeader>&) { got->head_seen = true; };
    handlers.on_chunk = [got](std::string_view chunk) {
      if (chunk.size() > kRelayBodyLimit - got->body.size()) {
        got->too_large = true;
        return false;
      }
      got->body.append(chunk);
      return true;
    };
    try {
      HttpStreamResult head = co_await client.stream(rt, std::move(req), std::move(handlers),
                                                     std::chrono::milliseconds(0));
      co_return ordered_json{{"status", static_cast<std::uint16_t>(head.status)},
                             {"bodyText", to_utf8_lossy(got->body)}};
    } catch (const HttpError& e) {
      if (got->too_large) {
        throw CommandError(format_named_http_error(
            label, limit_error(url, "response body exceeds " + std::to_string(kRelayBodyLimit) + " bytes")));
      }
      if (attempt == 1 && should_retry(e, got->head_seen)) continue;
      throw CommandError(format_named_http_error(label, e));
    }
  }
}

}  // namespace

void register_relay_fetch(Dispatcher& d) { d.add_task("relay_fetch", relay_fetch); }

}  // namespace lv
