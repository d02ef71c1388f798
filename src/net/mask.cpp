#include "net/mask.hpp"

#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace lv {
namespace {

// Prefix of the API keys the relay stations hand out.
constexpr std::string_view kKeyPrefix = "sk-";
// DingTalk signing secrets start with this, in upper case.
constexpr std::string_view kDingTalkSecretPrefix = "SEC";
constexpr std::string_view kMask = "***";

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool key_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }
bool token_char(char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; }
bool hook_char(char c) { return is_hex(c) || c == '-'; }

// ASCII case-insensitive search from `from`; npos when absent.
std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.empty() || needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(text[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

template <class Pred>
std::size_t run_end(std::string_view text, std::size_t from, Pred pred) {
  std::size_t end = from;
  while (end < text.size() && pred(text[end])) ++end;
  return end;
}

// Length of the Unicode white-space character at `i` (UTF-8), or 0 when the
// character there is not white space.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if ((b >= 0x09 && b <= 0x0d) || b == 0x20) return 1;
  if (b < 0x80) return 0;
  auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (byte(k) & 0xc0) == 0x80; };
  std::uint32_t cp = 0;
  std::size_t len = 0;
  if ((b & 0xe0) == 0xc0 && cont(1)) {
    cp = ((b & 0x1fu) << 6) | (byte(1) & 0x3fu);
    len = 2;
  } else if ((b & 0xf0) == 0xe0 && cont(1) && cont(2)) {
    cp = ((b & 0x0fu) << 12) | ((byte(1) & 0x3fu) << 6) | (byte(2) & 0x3fu);
    len = 3;
  } else {
    return 0;  // four-byte characters hold no white space
  }
  const bool ws = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
                  cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
  return ws ? len : 0;
}

// A key starts at a token boundary: the start of the text, a character that
// is no letter or digit, or a percent escape ("%3Dsk-…" in a URL).
bool key_boundary(std::string_view text, std::size_t at) {
  if (at == 0 || !is_alnum(text[at - 1])) return true;
  return at >= 3 && text[at - 3] == '%' && is_hex(text[at - 2]) && is_hex(text[at - 1]);
}

// Every API key that starts at a token boundary keeps its prefix and loses
// the rest. A prefix with nothing behind it holds no secret and stays, so an
// already masked key is not masked a second time.
std::string mask_api_keys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = text.find(kKeyPrefix, pos);
    if (at == std::string_view::npos) break;
    const bool boundary = key_boundary(text, at);
    const std::size_t end = run_end(text, at, key_char);
    if (!boundary || end == at + kKeyPrefix.size()) {
      out.append(text.substr(pos, at + kKeyPrefix.size() - pos));
      pos = at + kKeyPrefix.size();
      continue;
    }
    out.append(text.substr(pos, at - pos));
    out.append(kKeyPrefix);
    out.append(kMask);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// Every "bearer " (any case) is followed by "***" in place of its token,
// which runs to the next white space.
std::string mask_bearer_tokens(std::string_view text) {
  constexpr std::string_view kWord = "bearer ";
  std::string out;
  out.reserve(text.size() + 3);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = find_ci(text, kWord, pos);
    if (at == std::string_view::npos) break;
    std::size_t end = at + kWord.size();
    while (end < text.size() && white_space_at(text, end) == 0) ++end;
    out.append(text.substr(pos, at + kWord.size() - pos));
    out.append(kMask);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// Replaces the non-empty run behind every occurrence of `marker`. A marker
// that names a header is also followed in its header form ("name: value").
template <class Pred>
std::string mask_after(std::string_view text, std::string_view marker, Pred pred, bool header = false) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = find_ci(text, marker, pos);
    if (at == std::string_view::npos) break;
    std::size_t start = at + marker.size();
    if (header) {
      auto blank = [&](std::size_t i) { return i < text.size() && (text[i] == ' ' || text[i] == '\t'); };
      std::size_t colon = start;
      while (blank(colon)) ++colon;
      if (colon < text.size() && text[colon] == ':') {
        start = colon + 1;
        while (blank(start)) ++start;
      }
    }
    const std::size_t end = run_end(text, start, pred);
    out.append(text.substr(pos, start - pos));
    if (end > start) out.append(kMask);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// `"key":"value"`: the value becomes "***"; it ends at the next quotation
// mark (escaped or not) or at the end of the text.
std::string mask_quoted(std::string_view text, std::string_view key) {
  std::string opener;
  opener.reserve(key.size() + 4);
  opener.push_back('"');
  opener.append(key);
  opener.append("\":\"");
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = find_ci(text, opener, pos);
    if (at == std::string_view::npos) break;
    const std::size_t start = at + opener.size();
    std::size_t end = start;
    while (end < text.size() && text[end] != '"' &&
           !(text[end] == '\\' && end + 1 < text.size() && text[end + 1] == '"')) {
      ++end;
    }
    out.append(text.substr(pos, start - pos));
    if (end > start) out.append(kMask);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string mask_dingtalk_secrets(std::string_view text) {
  constexpr std::size_t kMinRun = 8;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  std::size_t scan = 0;
  while (scan < text.size()) {
    const std::size_t at = text.find(kDingTalkSecretPrefix, scan);
    if (at == std::string_view::npos) break;
    const std::size_t start = at + kDingTalkSecretPrefix.size();
    const std::size_t end = run_end(text, start, is_alnum);
    if (end - start < kMinRun) {
      scan = at + 1;
      continue;
    }
    out.append(text.substr(pos, start - pos));
    out.append(kMask);
    pos = scan = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string mask_webhook_secrets(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kMarkers = {
      "access_token=", "tenant_access_token", "x-acs-dingtalk-access-token",
      "app_secret",    "appSecret",           "Bearer ",
      "key="};
  static constexpr std::array<std::string_view, 3> kQuotedKeys = {"appSecret", "app_secret",
                                                                  "tenant_access_token"};
  std::string out(text);
  for (std::string_view marker : kMarkers) {
    out = mask_after(out, marker, token_char, marker == "x-acs-dingtalk-access-token");
  }
  out = mask_after(out, "/hook/", hook_char);
  for (std::string_view key : kQuotedKeys) out = mask_quoted(out, key);
  return mask_dingtalk_secrets(out);
}

std::string clip_message(std::string_view text) {
  constexpr std::size_t kMaxChars = 80;
  std::string masked = mask_webhook_secrets(text);
  if (count_scalars(masked) <= kMaxChars) return masked;
  return std::string(first_scalars(masked, kMaxChars)) + "…";
}

std::string sanitize(std::string_view text) {
  return mask_webhook_secrets(mask_bearer_tokens(mask_api_keys(text)));
}

}  // namespace lv
