#pragma once
#include <cstddef>
#include <string>

namespace lv {

// `bytes` bytes from the system's secure generator, as lower-case hex.
// Throws std::runtime_error when the generator fails.
std::string random_hex(std::size_t bytes);

// A random version-4 UUID from the same generator, as its 32 lower-case
// hexadecimal digits without hyphens. Throws like random_hex.
std::string random_uuid_v4_hex();

// The same in its hyphenated 36-character form (8-4-4-4-12).
std::string random_uuid_v4();

}  // namespace lv
