#pragma once
// Acting on entries below a folder without ever following a link: folders
// are reached from the folder's descriptor one component at a time with
// O_NOFOLLOW, and every change is made relative to such a descriptor. A link
// swapped in after the path checks then makes the step fail instead of
// leading out of the folder. The material library and the data directory's
// stores both work this way.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/fd.hpp"

namespace lv {

namespace fs = std::filesystem;

// Answered (as an errno) for something that is neither a regular file, a
// folder nor a link where a regular file was expected: a FIFO, a socket, a
// device. No system call gives it for a file we open, so it cannot be mixed
// up with a real failure.
inline constexpr int kNotRegularFile = EMEDIUMTYPE;

// A canonical folder, held open, below which paths are acted on.
class BeneathRoot {
 public:
  BeneathRoot() = default;

  // Opens canonical `root`. Answers 0 or an errno.
  int open(const fs::path& root);

  const fs::path& path() const { return root_; }
  int fd() const { return fd_.get(); }

  // Opens the folder at canonical `dir` (the root or below it). `flags` is
  // O_PATH for a folder to act in, O_RDONLY for one to read. Answers 0 or
  // an errno (ELOOP when a link sits on the way).
  int open_folder(const fs::path& dir, int flags, Fd& out) const;

  // Status of canonical `path` (the root or below), never through a link.
  // Answers 0 or an errno (ELOOP when a link sits where the path was).
  int status(const fs::path& path, struct stat& st) const;

 private:
  fs::path root_;
  Fd fd_;
};

// Opens the folder `relative` ("a/b", "" for `dir_fd` itself) below the
// folder `dir_fd`, one component at a time. With `create` missing folders
// are made (0777 before the umask). Answers 0 or an errno: ELOOP when a
// link sits on the way, ENOTDIR when a component is something else.
int open_folder_below(int dir_fd, std::string_view relative, bool create, Fd& out);

// Opens the regular file `name` in the folder `dir_fd` for reading. Nothing
// is opened that is not a regular file: its kind is read first without
// following a link, and again from the open descriptor (opened O_NONBLOCK,
// so a FIFO swapped in meanwhile does not block). Answers 0 or an errno:
// ENOENT when nothing is there, ELOOP for a link, EISDIR for a folder,
// kNotRegularFile for anything else. `st` receives the file's status.
int open_regular_at(int dir_fd, const char* name, Fd& out, struct stat* st = nullptr);

// Removes the folder `name` in `parent_fd` with everything below it. Links
// (`name` itself included) are removed as links; nothing is entered through
// one. Answers 0 or an errno.
int remove_tree_at(int parent_fd, const char* name);

// Renames `from` in `from_dir` to `to` in `to_dir`, never replacing what
// is there. Answers 0 or an errno.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

// Reads what `fd` holds, at most `max_bytes`; EFBIG when there is more.
int read_bounded(int fd, std::uint64_t max_bytes, std::string& out);

}  // namespace lv
