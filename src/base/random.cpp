#include "base/random.hpp"

#include "base/digest.hpp"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace lv {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (bytes > 0 && RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return hex_lower(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

}  // namespace lv
