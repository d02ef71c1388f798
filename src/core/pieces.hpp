#pragma once
// Text produced piece by piece and handed on as it comes (to a file being
// written, a buffer), so a large text is never held whole.
#include <functional>
#include <string_view>
#include <system_error>

namespace lv {

// Takes the next piece; an error stops the producer.
using PieceWriter = std::function<std::error_code(std::string_view)>;

}  // namespace lv
