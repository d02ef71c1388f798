/*
 * Draws bytes from OpenSSL's RAND_bytes and returns them as hex, with the fixed UUID bits set
 * where asked. A failed draw throws, so the zero-filled buffer is not handed out.
 */
#include "base/random.hpp"

#include <openssl/rand.h>

#include <stdexcept>
#include <string_view>

#include "base/digest.hpp"

namespace lv {

namespace {

std::string random_bytes(std::size_t n) {
  std::string raw(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return raw;
}

}  // namespace

std::string random_hex(std::size_t bytes) { return to_hex(random_bytes(bytes)); }

std::string random_uuid_v4_hex() {
  std::string raw = random_bytes(16);
  raw[6] = static_cast<char>((raw[6] & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<char>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(raw);
}

std::string random_uuid_v4() {
  std::string h = random_uuid_v4_hex();
  // Ascending order matters, as each position counts the hyphens already inserted: 13 is 12 digits
  // plus one.
  for (std::size_t at : {8u, 13u, 18u, 23u}) h.insert(at, 1, '-');
  return h;
}

}  // namespace lv
