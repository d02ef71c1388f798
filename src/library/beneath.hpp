#pragma once
// The library's root, held open: the descriptor walks of core/beneath.hpp,
// failing with the library's own error texts.
#include "core/beneath.hpp"
#include "library/paths.hpp"

namespace lv::library {

class RootDir : public BeneathRoot {
 public:
  // Throws the system error text when the root cannot be opened.
  explicit RootDir(const fs::path& root) : data_dir_(data_dir_below(root)) {
    if (int err = open(root)) throw_os_error(err);
  }

  // Whether canonical `path` lies in the data directory, which is no part
  // of a library rooted above it (data_dir_below()).
  bool in_data_dir(const fs::path& path) const { return !data_dir_.empty() && is_within(data_dir_, path); }

  // open_folder(); a failure throws the system error text.
  Fd folder(const fs::path& dir, int flags = O_PATH) const {
    Fd out;
    if (int err = open_folder(dir, flags, out)) throw_os_error(err);
    return out;
  }

 private:
  fs::path data_dir_;
};

}  // namespace lv::library
