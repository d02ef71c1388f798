#pragma once
// Response bodies as text.
#include <optional>
#include <string>
#include <string_view>

namespace lv {

// The "charset" parameter of a Content-Type value, unquoted and trimmed;
// nullopt when there is none.
std::optional<std::string> content_type_charset(std::string_view content_type);

// `bytes` as UTF-8 text: converted from the character set the Content-Type
// names (glibc's iconv), else read as UTF-8. A set iconv does not know counts
// as UTF-8; a leading UTF-8 byte-order mark is dropped, and every byte that
// does not decode becomes U+FFFD. Never fails.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace lv
