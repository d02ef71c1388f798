#pragma once
// Small text helpers shared by every area.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lv {

// Trims Unicode white space (the White_Space property) from both ends of a
// UTF-8 text. Invalid bytes are left alone.
std::string_view trim_unicode(std::string_view s);

// Whether any character of `s` is Unicode white space.
bool has_white_space(std::string_view s);

// The first `chars` characters (code points) of valid UTF-8 text, or all of it.
std::string_view utf8_prefix(std::string_view s, std::size_t chars);

// Trims ASCII white space (space, tab, CR, LF, FF, VT).
std::string_view trim_ascii(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
// starts_with with ASCII letters compared without regard to case.
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// `s` with ASCII letters lower-cased; other bytes as they are.
std::string to_lower_ascii(std::string_view s);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Replaces every ill-formed UTF-8 sequence with U+FFFD.
std::string to_utf8_lossy(std::string_view s);

// The longest head of `s` of at most `max_bytes` that does not end inside a
// UTF-8 character.
std::string_view cut_utf8(std::string_view s, std::size_t max_bytes);

// The number of characters (Unicode scalar values) of UTF-8 text; each
// byte that does not continue a sequence counts as one.
std::size_t count_scalars(std::string_view s);

// The head of `s` holding its first `n` characters (all of it when shorter).
std::string_view first_scalars(std::string_view s, std::size_t n);

// `s` as valid UTF-8 on one line: ill-formed sequences become U+FFFD and
// line breaks (CR, LF) a blank, for texts that end up on a terminal line.
std::string one_line_utf8(std::string_view s);

// Percent-encoding: ASCII letters and digits, and the characters of
// `unreserved`, stay as they are; every other byte becomes "%" and two
// upper-case hexadecimal digits.
std::string percent_encode(std::string_view s, std::string_view unreserved);

// One component of form-urlencoded text: "+" is a blank, "%XX" the byte XX
// (a "%" without two hex digits stays as it is); bytes that are not UTF-8
// become U+FFFD.
std::string form_decode(std::string_view s);

// The name-value pairs of form-urlencoded text ("a=1&b&c=%20"), decoded, in
// order; empty pieces are skipped, a piece without "=" has the empty value.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

}  // namespace lv
