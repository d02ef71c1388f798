#pragma once
// The product service: its address, and how its answers are read. Every
// caller of the service (account, catalog, feedback, notices, market) goes
// through here.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "net/http_client.hpp"

namespace lv {

class Runtime;

// The service's base URL, trimmed: the environment value
// LUMAVESTA_SERVICE_URL when it is set (even empty; the process says so
// once on stderr), else the build's value. Empty means local mode.
std::string service_base_url();

// True when the base URL is not empty (remote mode).
bool service_is_remote();

// The base URL without its trailing "/" characters, followed by `path`
// (which begins with "/").
std::string service_url(std::string_view path);

// A query value as application/x-www-form-urlencoded writes it: letters,
// digits and "*-._" as they are, a blank as "+", every other byte as %XX.
std::string form_encode(std::string_view value);

// Adds "Authorization: Bearer {token}". False, adding nothing, when the
// token holds a character that cannot stand in a header.
bool add_bearer(HttpRequest& req, std::string_view token);

// No answer of the service is held beyond this many bytes.
inline constexpr std::size_t kServiceBodyLimit = std::size_t{16} << 20;

// An answer whose head arrived.
struct ServiceAnswer {
  long status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  // The body passed kServiceBodyLimit; what was read of it is dropped.
  bool oversized = false;
  // The body broke off after the head (time-out, reset); `body` is empty.
  std::optional<HttpError> body_error;

  bool ok_status() const { return status >= 200 && status <= 299; }
  // The first header of this name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  // The body, or "" when it could not be read whole.
  const std::string& body_or_empty() const;
};

// Sends `req` with `client` and reads at most kServiceBodyLimit bytes of the
// answer. The overall time-out is req.timeout, else the client's. Throws
// HttpError when no answer head arrives.
boost::asio::awaitable<ServiceAnswer> send_service_request(Runtime& rt, HttpClient& client, HttpRequest req);

// How a JSON document's answer body is read as text.
enum class BodyText {
  Utf8,      // as UTF-8, whatever the answer declares
  Declared,  // in the character set the Content-Type names
};

// The failure texts of one JSON document fetch.
struct DocumentTexts {
  const char* status;    // "{status} ({code})" for an answer outside 2xx
  const char* not_json;  // a body that is not JSON, or too large
};

// GETs a JSON document (req.url, headers and time-out as given) and answers
// the parsed body. A transport failure, also while the body is read, is
// format_named_http_error with "中转站", the address in it shown without its
// query; then the status is judged, then the body parsed.
// Throws CommandError.
boost::asio::awaitable<json> fetch_json_document(Runtime& rt, HttpRequest req, DocumentTexts texts,
                                                 BodyText decoding);

// The service's error text of an error answer: the "error" member of a JSON
// object, trimmed; none when it is missing, not a text, or blank.
std::optional<std::string> remote_error(std::string_view body);

}  // namespace lv
