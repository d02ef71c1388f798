#pragma once
// Sign-in by e-mail code: the address rule and the requests to the
// service that need no session.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"

namespace lv {

class Runtime;

// The address rule, on a trimmed text: an "@" that is neither first nor
// last, a "." after it, and no white space anywhere.
bool email_ok(std::string_view email);

// Trimmed and in Unicode lower case.
std::string normalize_email(std::string_view email);

// POSTs `body` as JSON to the service path and answers the answer's JSON
// ({} for an empty body). Throws CommandError: the client's one-line
// description (masked), the service's own "error" text, "账号服务暂时不可用",
// "账号服务返回无法解析".
boost::asio::awaitable<json> remote_auth(Runtime& rt, std::string path, json body);

}  // namespace lv
