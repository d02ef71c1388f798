#pragma once
#include <cstddef>
#include <string>

namespace lv {

// `bytes` bytes from the system's secure generator, as lower-case hex.
// Throws std::runtime_error when the generator fails.
std::string random_hex(std::size_t bytes);

}  // namespace lv
