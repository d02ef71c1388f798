#pragma once
// Acting on entries below the library root without ever following a link:
// folders are reached from the root's descriptor one component at a time
// with O_NOFOLLOW, and every change is made relative to such a descriptor.
// A link swapped in after the path checks then makes the step fail instead
// of leading out of the library.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace lv::library {

namespace fs = std::filesystem;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The canonical library root, held open.
class RootDir {
 public:
  // Throws the system error text when the root cannot be opened.
  explicit RootDir(const fs::path& root);

  const fs::path& path() const { return root_; }

  // Opens the folder at canonical `dir` (the root or below it). `flags` is
  // O_PATH for a folder to act in, O_RDONLY for one to read. Answers 0 or
  // an errno.
  int open_folder(const fs::path& dir, int flags, Fd& out) const;
  // The same; a failure throws the system error text.
  Fd folder(const fs::path& dir, int flags = O_PATH) const;

  // Status of canonical `path` (the root or below), never through a link.
  // Answers 0 or an errno (ELOOP when a link sits where the path was).
  int status(const fs::path& path, struct stat& st) const;

 private:
  fs::path root_;
  Fd fd_;
};

// Removes the folder `name` in `parent_fd` with everything below it. Links
// are removed as links; nothing is entered through one. Answers 0 or an
// errno.
int remove_tree_at(int parent_fd, const char* name);

// Renames `from` in `from_dir` to `to` in `to_dir`, never replacing what
// is there. Answers 0 or an errno.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

// Reads what `fd` holds, at most `max_bytes`; EFBIG when there is more.
int read_bounded(int fd, std::uint64_t max_bytes, std::string& out);

}  // namespace lv::library
