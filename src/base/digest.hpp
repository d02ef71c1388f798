#pragma once
// Digests and their text form.
#include <string>
#include <string_view>

namespace lv {

// The 32 bytes of the SHA-256 of `data`.
std::string sha256(std::string_view data);

// Two lower-case hexadecimal digits per byte, high four bits first.
std::string hex_lower(std::string_view bytes);

}  // namespace lv
