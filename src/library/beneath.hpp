#pragma once
// The library's root, held open: the descriptor walks of core/beneath.hpp,
// failing with the library's own error texts.
#include "core/beneath.hpp"
#include "library/paths.hpp"

namespace lv::library {

class RootDir : public BeneathRoot {
 public:
  // Throws the system error text when the root cannot be opened.
  explicit RootDir(const fs::path& root) {
    if (int err = open(root)) throw_os_error(err);
  }

  // open_folder(); a failure throws the system error text.
  Fd folder(const fs::path& dir, int flags = O_PATH) const {
    Fd out;
    if (int err = open_folder(dir, flags, out)) throw_os_error(err);
    return out;
  }
};

}  // namespace lv::library
