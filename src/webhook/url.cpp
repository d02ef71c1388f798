/*
 * Turns an address typed by a user into the one form a request may go to, or refuses it. parse_url
 * screens the raw text, lets curl split it, lowers scheme and host and has curl put the address
 * together again. validate_webhook_url then applies the platform's rules and returns that rebuilt
 * text, not its input. feishu_api_url uses the same parse and host check to reach another path on
 * the webhook's host.
 */
#include "webhook/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/text.hpp"
#include "core/errors.hpp"

namespace lv::webhook {

namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

std::optional<std::string> get_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  // curl allocated the buffer, so it is copied first and then released with curl's own function.
  curl_free(value);
  return out;
}

bool is_host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// The host as written in `text`: after the scheme and its slashes, up to the
// path, query or fragment, after any user information, without the port.
std::string_view raw_host(std::string_view text) {
  std::size_t at = text.find(':');
  if (at == std::string_view::npos) return {};
  at += 1;
  while (at < text.size() && text[at] == '/') ++at;
  std::string_view authority = text.substr(at);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t user_end = authority.rfind('@');
  if (user_end != std::string_view::npos) authority.remove_prefix(user_end + 1);
  return authority.substr(0, authority.rfind(':'));
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  for (char c : t) {
    // Where char is signed, a UTF-8 byte such as 0xE9 is negative and would pass for a control
    // character without the cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '\\') return std::nullopt;
  }
  const std::string_view written_host = raw_host(t);
  // Escapes are looked for in the raw text, because a parser that decodes the host leaves no trace
  // of them for the checks below.
  if (written_host.find('%') != std::string_view::npos) return std::nullopt;

  CurlUrl u(curl_url());
  if (!u) return std::nullopt;
  // curl needs a terminated string, which a view does not promise. The loop above has refused NUL
  // bytes, so c_str() covers the whole text.
  const std::string input(t);
  // The flag lets schemes parse that curl cannot fetch, so the caller can answer them with its
  // https message.
  if (curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl out;
  auto scheme = get_part(u.get(), CURLUPART_SCHEME);
  auto host = get_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  *scheme = to_lower_ascii(*scheme);
  *host = to_lower_ascii(*host);
  if (host->empty() || host->back() == '.') return std::nullopt;
  for (char c : *host) {
    if (!is_host_char(c)) return std::nullopt;  // non-ASCII, an IPv6 literal, escapes
  }
  // Both changes come before the whole address is read back, so that out.url agrees with out.host
  // and carries no fragment.
  if (curl_url_set(u.get(), CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto whole = get_part(u.get(), CURLUPART_URL);
  if (!whole) return std::nullopt;
  out.url = std::move(*whole);
  out.scheme = std::move(*scheme);
  out.host = std::move(*host);
  out.path = get_part(u.get(), CURLUPART_PATH).value_or("/");
  out.query = get_part(u.get(), CURLUPART_QUERY).value_or("");
  return out;
}

bool host_allowed(Platform platform, std::string_view host) {
  switch (platform) {
    case Platform::Feishu:
      for (std::string_view h : kFeishuHosts) {
        if (host == h) return true;
      }
      return false;
    case Platform::DingTalk:
      return host == kDingTalkRobotHost;
    case Platform::WeCom:
      return host == kWeComHost;
  }
  return false;
}

std::string validate_webhook_url(Platform platform, std::string_view url) {
  // Asked before parsing, so that an empty field gets its own message instead of kNotOfficial.
  if (is_blank(url)) throw CommandError("请填写 Webhook");
  std::optional<ParsedUrl> parsed = parse_url(url);
  if (!parsed) throw CommandError(kNotOfficial);
  if (parsed->scheme != "https") throw CommandError("Webhook 必须是 https");
  if (!host_allowed(platform, parsed->host)) throw CommandError(kNotOfficial);
  bool ok = false;
  switch (platform) {
    case Platform::Feishu:
      ok = parsed->path.find("/open-apis/bot/v2/hook/") != std::string::npos;
      break;
    case Platform::DingTalk:
      ok = parsed->path.find("/robot/send") != std::string::npos && query_has_value(parsed->query, "access_token");
      break;
    case Platform::WeCom:
      ok = parsed->path.find("/cgi-bin/webhook/send") != std::string::npos && query_has_value(parsed->query, "key");
      break;
  }
  if (!ok) throw CommandError(kNotOfficial);
  return parsed->url;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  for (auto& [n, v] : form_pairs(query)) {
    if (n == name) return std::move(v);
  }
  return std::nullopt;
}

bool query_has_value(std::string_view query, std::string_view name) {
  // Unlike query_value, this looks past a blank first match: with the pairs key="" and key="a" it
  // answers true, while query_value answers "".
  for (const auto& [n, v] : form_pairs(query)) {
    if (n == name && !is_blank(v)) return true;
  }
  return false;
}

std::string feishu_api_url(std::string_view webhook_url, std::string_view path) {
  std::optional<ParsedUrl> parsed = parse_url(webhook_url);
  if (!parsed || !host_allowed(Platform::Feishu, parsed->host)) throw CommandError(kNotOfficial);
  return "https://" + parsed->host + std::string(path);
}

std::string query_escape(std::string_view text) { return percent_encode(text, "-._~"); }

}  // namespace lv::webhook
