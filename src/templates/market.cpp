/*
 * Carries a market request from path to parsed JSON or to a CommandError with a text for the user.
 * send_json takes the trusted time, builds the request and settles the bearer, then hands over to
 * exchange, which sends it and sorts the outcome. Callers with a request of their own, such as a
 * multipart one, call bearer_token and exchange directly.
 */
#include "templates/market.hpp"

#include "account/account.hpp"
#include "account/trusted_time.hpp"
#include "base/text.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"

namespace lv::market {

namespace {

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An "error" text that would show the user where the service runs or how its
// own requests failed.
bool leaks_internals(std::string_view text) {
  // The marks in the loop must be written in lower case, as they are looked for in the lowered
  // copy. The path below is matched in its exact case.
  const std::string lower = to_lower_ascii(text);
  for (const char* mark : {"http://", "https://", "127.0.0.1", "localhost", "error sending request"}) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return text.find("/templates/") != std::string_view::npos;
}

}  // namespace

std::string safe_id(std::string_view id) {
  // An empty id has no character to fail the loop, so it is refused by this start value.
  bool ok = !id.empty();
  for (char c : id) ok = ok && id_char(c);
  if (!ok) throw CommandError("编号无效");
  return std::string(id);
}

std::string urlencoding_lite(std::string_view text) { return percent_encode(text, "-._~"); }

std::string fail_http(long status, std::string_view body, std::string_view fallback) {
  // The service's own text wins over the status: a 401 with a usable "error" shows that text, not
  // kSignInAgain.
  if (std::optional<std::string> own = remote_error(body)) return leaks_internals(*own) ? kUnavailable : *own;
  if (status == 401) return kSignInAgain;
  return std::string(fallback);
}

std::string transport_error(const HttpError& err) {
  if (err.timed_out()) return "模板市场长时间没有响应";
  if (err.connect_failed()) return "连不上模板市场";
  return "暂时连不上模板市场";
}

bool bearer_allowed() { return starts_with_ascii_ci(service_base_url(), "https://"); }

boost::asio::awaitable<std::string> bearer_token(Runtime& rt, std::uint64_t now) {
  std::string token = co_await run_blocking(rt, [now] { return account::session_token(now); });
  // Checked after the token was read, so a session error is reported before an unfit base address.
  // Either way no token is returned for such a base.
  if (!bearer_allowed()) throw CommandError("暂时连不上模板市场");
  co_return token;
}

boost::asio::awaitable<json> exchange(Runtime& rt, HttpClient& client, HttpRequest req, std::string_view fallback,
                                      bool blank_is_object) {
  ServiceAnswer answer;
  try {
    answer = co_await send_service_request(rt, client, std::move(req));
  } catch (const HttpError& e) {
    throw CommandError(transport_error(e));
  }
  if (!answer.ok_status()) throw CommandError(fail_http(answer.status, answer.body_or_empty(), fallback));
  // Comes after the status check, so an oversized error answer still gets its text from fail_http.
  if (answer.oversized) throw CommandError(kUnavailable);
  const std::string text = to_utf8_lossy(answer.body_or_empty());
  if (blank_is_object && trim_unicode(text).empty()) co_return json::object();
  try {
    co_return parse_json_tracking_duplicates(text).value;
  } catch (const std::exception&) {
    throw CommandError(kNotParsed);
  }
}

boost::asio::awaitable<json> send_json(Runtime& rt, std::string method, std::string path, std::optional<json> body,
                                       Bearer bearer) {
  // Taken even for Bearer::None; a failure here ends the request before anything is sent.
  const std::uint64_t now = (co_await trusted_now(rt)).now_ms;
  HttpRequest req;
  req.method = std::move(method);
  req.url = service_url(path);
  HttpClient& client = http_client();
  if (bearer == Bearer::Required) {
    const std::string token = co_await bearer_token(rt, now);
    if (!add_bearer(req, token)) throw CommandError(kSignInAgain);
  } else if (bearer == Bearer::IfSession) {
    std::optional<std::string> token;
    try {
      token = co_await bearer_token(rt, now);
    } catch (const CommandError&) {
      // The session ended since it was refreshed: the read goes anonymously.
    }
    if (token) add_bearer(req, *token);
  }
  req.headers.push_back({"Accept", "application/json"});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body->dump();
  } else if (req.method != "GET") {
    req.headers.push_back({"Content-Type", " "});  // none, not the client's form type
  }
  co_return co_await exchange(rt, client, std::move(req), kUnavailable, true);
}

boost::asio::awaitable<json> template_market_get(Runtime& rt, std::string_view id) {
  // Checks the id before the time and the session are asked for.
  const std::string path = "/templates/market/" + safe_id(id);
  const std::uint64_t now = (co_await trusted_now(rt)).now_ms;
  bool valid = false;
  try {
    // The result only picks the bearer mode. IfSession also copes with a session that ends before
    // send_json reads the token.
    valid = co_await account::session_refresh(rt, now);
  } catch (const CommandError&) {
    // Read anonymously: the item is public.
  }
  co_return co_await send_json(rt, "GET", path, std::nullopt, valid ? Bearer::IfSession : Bearer::None);
}

}  // namespace lv::market
