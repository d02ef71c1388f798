/*
 * Works on UTF-8 text in two ways. Trimming, the white space search and the lossy conversion go
 * through decode(), which checks each sequence in full; the functions that cut or count characters
 * only tell continuation bytes (10xxxxxx) from others and so expect valid text. Results of type
 * string_view point into the caller's bytes, which must outlive them. form_pairs splits form text
 * and has form_decode decode each part.
 */
#include "base/text.hpp"

#include <cstdint>

#include <simdjson.h>

namespace lv {

namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one well-formed sequence at s[i]; returns its length, or 0.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  // Offsets count from i, which must lie inside s: b(0) is read before any length check, while
  // cont() checks its own.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  std::size_t n = s.size() - i;
  unsigned char c0 = b(0);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  auto cont = [&](std::size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only begin overlong spellings of ASCII, so two-byte leads start at 0xC2.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    cp = ((c0 & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    cp = ((c0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    // Refuses overlong forms (E0 80 80 computes to 0) and the surrogates; E2 82 AC passes as
    // 0x20AC.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = ((c0 & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    // Refuses overlong forms and values past the last code point: F4 90 80 80 would be 0x110000.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Length of the last well-formed sequence ending at `end`, or 0.
std::size_t decode_back(std::string_view s, std::size_t end, std::uint32_t& cp) {
  // Tries ever longer tails until one is a single sequence ending exactly at the end. For E3 80
  // 80, lengths 1 and 2 start on a continuation byte and fail, and length 3 matches.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    std::size_t start = end - len;
    if (decode(s, start, cp) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  std::uint32_t cp = 0;
  while (begin < s.size()) {
    std::size_t n = decode(s, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t n = decode_back(s, end, cp);
    if (n == 0 || !is_white_space(cp)) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

bool has_white_space(std::string_view s) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decode(s, i, cp);
    if (n == 0) {
      // An invalid byte is not white space; moving on by one byte finds the next good sequence.
      ++i;
      continue;
    }
    if (is_white_space(cp)) return true;
    i += n;
  }
  return false;
}

std::string_view utf8_prefix(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < chars && i < s.size(); ++k) {
    // Takes one byte whatever it is, so the loop advances even on a stray continuation byte.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// substr stops at the end of s, so a text shorter than the prefix just compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The same rules as decode(), checked many bytes at a time.
bool is_valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    if (n == 0) {
      // One mark stands for the whole skipped run: E2 82 followed by "a" becomes U+FFFD and "a".
      out += "\xEF\xBF\xBD";
      // Skip the maximal invalid prefix: one lead byte and its continuation bytes.
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string_view cut_utf8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[n] is the first byte left out. If it continues a character, the cut moves back to that
  // character's lead byte: "a€" cut at 3 bytes goes back to 1 and leaves "a".
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::size_t count_scalars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view first_scalars(std::string_view s, std::size_t n) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts at the lead byte after the nth character, so the nth keeps its continuation bytes:
      // "éa" with n = 1 returns at i = 2.
      if (n == 0) return s.substr(0, i);
      --n;
    }
  }
  return s;
}

std::string one_line_utf8(std::string_view s) {
  std::string out = to_utf8_lossy(s);
  for (char& c : out) {
    // CR LF becomes two blanks, since each byte is replaced on its own.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string percent_encode(std::string_view s, std::string_view unreserved) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
    // The range check keeps bytes of multi-byte characters encoded even if unreserved contains
    // them: "é" becomes %C3%A9.
    if (alnum || (b < 0x80 && unreserved.find(c) != std::string_view::npos)) {
      out += c;
    } else {
      out += '%';
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
  }
  return out;
}

std::string form_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // For %2F this is 2 * 16 + 15 = 47, a slash. The two digits are skipped here and the percent
      // sign by the loop.
      bytes += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  // UTF-8 is checked only once all bytes are joined, because one character may come as several
  // escapes, such as %C3%A9.
  return to_utf8_lossy(bytes);
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Only the first "=" splits, so "a=b=c" gives "a" and "b=c". Decoding after the split keeps
    // %26 and %3D as plain data.
    out.emplace_back(form_decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
  }
  return out;
}

}  // namespace lv
