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
  curl_free(value);
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return to_utf8_lossy(out);
}

// Calls `f(name, value)` for every pair of the query, decoded, in order;
// stops when it answers true.
template <class F>
void for_each_pair(std::string_view query, F f) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string name = form_decode(piece.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (f(name, value)) return;
  }
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  for (char c : t) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '\\') return std::nullopt;
  }
  const std::string_view written_host = raw_host(t);
  if (written_host.find('%') != std::string_view::npos) return std::nullopt;

  CurlUrl u(curl_url());
  if (!u) return std::nullopt;
  const std::string input(t);
  if (curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl out;
  auto scheme = get_part(u.get(), CURLUPART_SCHEME);
  auto host = get_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  for (char& c : *scheme) c = ascii_lower(c);
  for (char& c : *host) c = ascii_lower(c);
  if (host->empty() || host->back() == '.') return std::nullopt;
  for (char c : *host) {
    if (!is_host_char(c)) return std::nullopt;  // non-ASCII, an IPv6 literal, escapes
  }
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
  std::optional<std::string> found;
  for_each_pair(query, [&](const std::string& n, const std::string& v) {
    if (n != name) return false;
    found = v;
    return true;
  });
  return found;
}

bool query_has_value(std::string_view query, std::string_view name) {
  bool found = false;
  for_each_pair(query, [&](const std::string& n, const std::string& v) {
    found = n == name && !is_blank(v);
    return found;
  });
  return found;
}

std::string feishu_api_url(std::string_view webhook_url, std::string_view path) {
  std::optional<ParsedUrl> parsed = parse_url(webhook_url);
  if (!parsed || !host_allowed(Platform::Feishu, parsed->host)) throw CommandError(kNotOfficial);
  return "https://" + parsed->host + std::string(path);
}

std::string query_escape(std::string_view text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) throw std::bad_alloc();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

}  // namespace lv::webhook
