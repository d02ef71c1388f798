#pragma once
// The library's root, held open: the descriptor walks of core/beneath.hpp,
// failing with the library's own error texts.
#include "core/beneath.hpp"
#include "library/paths.hpp"

namespace lv::library {

class RootDir : public BeneathRoot {
 public:
  // Throws the system error text when the root cannot be opened.
  explicit RootDir(const fs::path& root) : data_dir_(data_dir_id()) {
    if (int err = open(root)) throw_os_error(err);
  }

  // Whether canonical `path` lies in the data directory, which is no part
  // of a library rooted above it (lies_in()).
  bool in_data_dir(const fs::path& canonical) const { return lies_in(path(), canonical, data_dir_); }

  // Whether `st` (an entry's own status) is the data directory's.
  bool is_data_dir(const struct stat& st) const { return data_dir_.is(st); }

  // open_folder(); a failure throws the system error text.
  Fd folder(const fs::path& dir, int flags = O_PATH) const {
    Fd out;
    if (int err = open_folder(dir, flags, out)) throw_os_error(err);
    return out;
  }

 private:
  FolderId data_dir_;
};

}  // namespace lv::library
