#pragma once
// Standard Base64 ("+" and "/", "=" padding) for file contents that cross
// the bridge.
#include <optional>
#include <string>
#include <string_view>

namespace lv {

// Always padded.
std::string base64_encode(std::string_view bytes);

// Trims white space from both ends, then accepts only the canonical form:
// the standard alphabet, a length that is a multiple of four, "=" only as
// the one or two last characters, and zero bits in the unused low bits of
// the last data character. Anything else is nullopt.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace lv
