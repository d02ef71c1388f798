#pragma once
// Message digests and HMAC (OpenSSL).
#include <string>
#include <string_view>

namespace lv {

// Raw digests: 32 bytes for SHA-256, 16 for MD5.
std::string sha256(std::string_view bytes);
std::string md5(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view message);

// Lower-case hexadecimal of raw bytes.
std::string to_hex(std::string_view bytes);

}  // namespace lv
