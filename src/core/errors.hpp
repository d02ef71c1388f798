#pragma once
#include <stdexcept>
#include <string>

namespace lv {

// A command's failure: its text is the rejection value the page receives,
// unchanged. Throw it from handlers; the dispatcher replies with it.
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace lv
