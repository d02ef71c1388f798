/*
 * Checks and normalizes e-mail addresses, and posts JSON to the account service through
 * send_service_request, turning each HttpError or unusable answer handled here into a CommandError
 * with text for the user.
 */
#include "account/sign_in.hpp"

#include <glib.h>

#include "account/service.hpp"
#include "base/text.hpp"
#include "core/errors.hpp"
#include "net/http_client.hpp"

namespace lv {

bool email_ok(std::string_view email) {
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return false;
  if (email.substr(at + 1).find('.') == std::string_view::npos) return false;
  return !has_white_space(email);
}

std::string normalize_email(std::string_view email) {
  const std::string trimmed(trim_unicode(email));
  // g_utf8_strdown needs valid UTF-8, so other input comes back trimmed with its case unchanged.
  if (!is_valid_utf8(trimmed)) return trimmed;
  gchar* lower = g_utf8_strdown(trimmed.data(), static_cast<gssize>(trimmed.size()));
  std::string out = lower != nullptr ? lower : trimmed;
  g_free(lower);
  return out;
}

boost::asio::awaitable<json> remote_auth(Runtime& rt, std::string path, json body) {
  HttpClient& client = http_client();
  HttpRequest req;
  req.method = "POST";
  req.url = service_url(path);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = dump_compact(body);  // members in byte order of their keys
  ServiceAnswer answer;
  try {
    answer = co_await send_service_request(rt, client, std::move(req));
  } catch (const HttpError& e) {
    throw CommandError(e.what());  // one line, masked
  }
  // Status comes before size: an oversized error answer reads as "" here, yields no service text
  // and so gets the fixed message.
  if (!answer.ok_status()) {
    throw CommandError(remote_error(answer.body_or_empty()).value_or("账号服务暂时不可用"));
  }
  if (answer.oversized) throw CommandError("账号服务返回无法解析");
  const std::string_view text = trim_unicode(answer.body_or_empty());
  if (text.empty()) co_return json::object();
  try {
    co_return parse_json_tracking_duplicates(text).value;
  } catch (const std::exception&) {
    throw CommandError("账号服务返回无法解析");
  }
}

}  // namespace lv
