/*
 * Turns a response body into UTF-8 text. The charset label is first taken from the Content-Type
 * value; with no label, a UTF-8 label or one iconv_open refuses, the bytes go to the lossy UTF-8
 * reader, and other sets run through an iconv loop that replaces what it cannot decode. The
 * functions share no state.
 */
#include "net/charset.hpp"

#include <iconv.h>

#include <cerrno>

#include "base/text.hpp"

namespace lv {

namespace {

// Folds ASCII letters only and ignores the locale, so bytes above 0x7F must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_utf8_label(std::string_view label) {
  return iequals(label, "utf-8") || iequals(label, "utf8") || iequals(label, "unicode-1-1-utf-8");
}

std::string utf8_lossy_without_bom(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return to_utf8_lossy(bytes);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim_ascii(rest.substr(0, next));
    // `next` counts from pos + 1: in "a;b;c" pos 1 and next 1 give 3. Moving on before the
    // parameter is judged keeps `continue` from looping on the same one.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || !iequals(trim_ascii(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim_ascii(param.substr(eq + 1));
    // The size test keeps a lone quote from serving as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    value = trim_ascii(value);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  const std::optional<std::string> label = content_type ? content_type_charset(*content_type) : std::nullopt;
  if (!label || is_utf8_label(*label)) return utf8_lossy_without_bom(bytes);
  iconv_t cd = ::iconv_open("UTF-8", label->c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy_without_bom(bytes);

  std::string out;
  out.reserve(bytes.size());
  char buf[16384];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t rc = ::iconv(cd, &in, &in_left, &o, &o_left);
    // Saved before append, whose allocation may change errno.
    const int err = errno;
    out.append(buf, static_cast<std::size_t>(o - buf));
    // E2BIG only means that buf is full: iconv has moved `in` past what it converted, and the next
    // round goes on with an empty buf.
    if (rc != static_cast<std::size_t>(-1) || err == E2BIG) continue;
    if (in_left == 0) break;
    // A byte that does not decode, or a sequence cut off at the end.
    out += kReplacement;
    ++in;
    --in_left;
  }
  // The shift state's closing bytes, for the stateful sets.
  char* o = buf;
  std::size_t o_left = sizeof buf;
  ::iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<std::size_t>(o - buf));
  ::iconv_close(cd);
  return out;
}

}  // namespace lv
