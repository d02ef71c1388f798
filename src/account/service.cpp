/*
 * Finds the product service's address, builds the parts of requests to it, and turns its answers
 * into text, JSON or a CommandError. The address is worked out afresh on each call, and an empty
 * one means local mode. send_service_request is the base: it collects an answer through stream
 * handlers under a byte limit and records a failure after the head as a field instead of throwing.
 * fetch_json_document builds on it and fixes the order in which failures are judged, while
 * remote_error reads the service's own message out of an error body.
 */
#include "account/service.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "base/text.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "net/charset.hpp"
#include "net/mask.hpp"

#ifndef LUMAVESTA_SERVICE_URL_DEFAULT
#define LUMAVESTA_SERVICE_URL_DEFAULT ""
#endif

namespace lv {

std::string service_base_url() {
  // Read on every call: the value never changes in a running app, but a
  // test process points one fake after another at it.
  const char* env = std::getenv("LUMAVESTA_SERVICE_URL");
  if (env == nullptr) return std::string(trim_unicode(LUMAVESTA_SERVICE_URL_DEFAULT));
  static std::once_flag told;
  // The flag is shared by the whole process, so the note shows the value of the first call that
  // finds the variable set; a later value is used but not announced.
  std::call_once(told, [env] {
    std::cerr << "LUMAVESTA_SERVICE_URL is set: the product service is \"" << sanitize(env)
              << "\" instead of the built-in address\n";
  });
  return std::string(trim_unicode(env));
}

bool service_is_remote() { return !service_base_url().empty(); }

std::string service_url(std::string_view path) {
  // With a base ending in "/api//" and the path "/v1" the result ends in "/api/v1". An empty base
  // gives the bare path, which is no usable URL.
  std::string base = service_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

std::string form_encode(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that both hex indexes stay within 0 to 15. Text is encoded byte
  // by byte: "é" in UTF-8 is C3 A9 and becomes "%C3%A9".
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool add_bearer(HttpRequest& req, std::string_view token) {
  // The whole token is checked before the header is added, so a refusal leaves req as it was. A CR
  // or LF would otherwise end the header line early.
  for (unsigned char c : token) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  return true;
}

const std::string& ServiceAnswer::body_or_empty() const {
  static const std::string empty;
  // The result is a reference: the shared empty string lives on, but the body lasts only as long
  // as this answer.
  return oversized || body_error ? empty : body;
}

std::optional<std::string> ServiceAnswer::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    // Equal length plus a matching prefix makes a full comparison, so "Content-Type" does not
    // match a longer name that starts with it.
    if (h.name.size() == name.size() && starts_with_ascii_ci(h.name, name)) return h.value;
  }
  return std::nullopt;
}

namespace {

// Shared by the two stream handlers and the coroutine, so the status and headers survive when the
// stream throws and returns no result.
struct Received {
  bool head_seen = false;
  bool oversized = false;
  long status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
};

}  // namespace

boost::asio::awaitable<ServiceAnswer> send_service_request(Runtime& rt, HttpClient& client, HttpRequest req) {
  if (!req.timeout) req.timeout = client.settings().timeout;
  auto got = std::make_shared<Received>();
  StreamHandlers handlers;
  handlers.on_head = [got](long status, const std::vector<HttpHeader>& headers) {
    got->head_seen = true;
    got->status = status;
    got->headers = headers;
  };
  handlers.on_chunk = [got](std::string_view chunk) {
    // The body never exceeds the limit, so this subtraction cannot wrap. With 10 bytes of room
    // left, a chunk of 10 is kept, while one of 11 is refused whole and sets the flag that the
    // catch below reads.
    if (chunk.size() > kServiceBodyLimit - got->body.size()) {
      got->oversized = true;
      return false;
    }
    got->body.append(chunk);
    return true;
  };
  ServiceAnswer answer;
  try {
    HttpStreamResult head = co_await client.stream(rt, std::move(req), std::move(handlers),
                                                   std::chrono::milliseconds(0));
    answer.status = head.status;
    answer.headers = std::move(head.headers);
    answer.body = std::move(got->body);
    co_return answer;
  } catch (const HttpError& e) {
    // Without a head there is nothing to hand back, so the error goes on to the caller. With one,
    // the status and headers are delivered and the partial body is left out.
    if (!got->head_seen) throw;
    answer.status = got->status;
    answer.headers = std::move(got->headers);
    if (got->oversized) {
      answer.oversized = true;
    } else {
      answer.body_error = e;
    }
  }
  co_return answer;
}

boost::asio::awaitable<json> fetch_json_document(Runtime& rt, HttpRequest req, DocumentTexts texts,
                                                 BodyText decoding) {
  static constexpr const char* kEndpoint = "中转站";
  HttpClient& client = http_client();
  // A query may name the user (the catalog's e-mail and device hash): a
  // failure shows the address without it.
  const std::string url = req.url;
  const auto failed = [&](const HttpError& e) {
    std::string text = format_named_http_error(kEndpoint, e);
    const std::size_t query = url.find('?');
    if (query == std::string::npos) return CommandError(text);
    const std::string bare = url.substr(0, query);
    // The search resumes behind the shortened address, so each full URL in the text is replaced
    // once and the loop ends.
    for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + bare.size())) {
      text.replace(at, url.size(), bare);
    }
    return CommandError(text);
  };
  ServiceAnswer answer;
  try {
    answer = co_await send_service_request(rt, client, std::move(req));
  } catch (const HttpError& e) {
    throw failed(e);
  }
  // The order decides which text the user sees: a 500 whose body broke off shows the transport
  // failure, while a 500 with an oversized body shows its status.
  if (answer.body_error) throw failed(*answer.body_error);
  if (!answer.ok_status()) throw CommandError(std::string(texts.status) + " (" + std::to_string(answer.status) + ")");
  if (answer.oversized) throw CommandError(texts.not_json);
  const std::optional<std::string> content_type =
      decoding == BodyText::Declared ? answer.header("Content-Type") : std::nullopt;
  const std::string text = decode_body_text(answer.body, content_type);
  try {
    co_return parse_json_tracking_duplicates(text).value;
  } catch (const std::exception&) {
    throw CommandError(texts.not_json);
  }
}

std::optional<std::string> remote_error(std::string_view body) {
  try {
    // A body that is not JSON, such as an HTML error page, ends in nullopt, so the caller can put
    // its own text there. {"error":" x "} gives "x"; {"error":5} gives nothing.
    const ParsedJson parsed = parse_json_tracking_duplicates(body);
    const json& v = parsed.value;
    if (!v.is_object()) return std::nullopt;
    auto it = v.find("error");
    if (it == v.end() || !it->is_string()) return std::nullopt;
    std::string text(trim_unicode(it->get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace lv
