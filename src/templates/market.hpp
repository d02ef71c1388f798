#pragma once
// The template market's client on the product service: one request function,
// its two error mappings, the id check and the query encoder. It keeps no
// state; the session and the trusted time belong to the account.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/service.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

namespace lv {

class Runtime;

namespace market {

inline constexpr const char* kUnavailable = "模板服务暂时不可用";
inline constexpr const char* kNotParsed = "模板服务返回无法解析";
inline constexpr const char* kSignInAgain = "请重新验证邮箱";

// The id unchanged when it is non-empty ASCII letters, digits, "-" and "_";
// else CommandError("编号无效").
std::string safe_id(std::string_view id);

// Every UTF-8 byte but A-Z, a-z, 0-9 and "-._~" as "%XX" (upper case).
std::string urlencoding_lite(std::string_view text);

// The text of an unsuccessful status: the service's own "error" text unless
// it names an address or a request failure, else "请重新验证邮箱" for 401,
// else `fallback`.
std::string fail_http(long status, std::string_view body, std::string_view fallback);

// The text of a request that got no answer.
std::string transport_error(const HttpError& err);

// Whether a bearer may go to the service base (it must be https).
bool bearer_allowed();

// The token of the valid session at trusted time `now`, after the bearer
// check. CommandError: "请重新验证邮箱", "暂时连不上模板市场" (a base that is
// not https), or the account data's text.
boost::asio::awaitable<std::string> bearer_token(Runtime& rt, std::uint64_t now);

// Sends `req` (its URL set) to the service and reads the answer as JSON:
// transport_error without an answer, fail_http(`fallback`) outside 2xx, an
// oversized answer "模板服务暂时不可用", a blank 2xx body {} when
// `blank_is_object`, else "模板服务返回无法解析" for what does not parse.
boost::asio::awaitable<json> exchange(Runtime& rt, HttpClient& client, HttpRequest req, std::string_view fallback,
                                      bool blank_is_object);

enum class Bearer {
  None,
  Required,   // no request without a valid session
  IfSession,  // the bearer when the session's token can be had, else none
};

// One market request: trusted time first, then the shared client, then the
// bearer as `bearer` says.
boost::asio::awaitable<json> send_json(Runtime& rt, std::string method, std::string path,
                                       std::optional<json> body, Bearer bearer);

// GET "/templates/market/{id}", with the bearer when the session is valid
// after a refresh, else without.
boost::asio::awaitable<json> template_market_get(Runtime& rt, std::string_view id);

}  // namespace market
}  // namespace lv
