#pragma once
// Acting on entries below a folder without the system ever following a
// link: folders are reached from the folder's descriptor one component at a
// time with O_NOFOLLOW, and every change is made relative to such a
// descriptor. Where a link sits on the way, resolve() reads it and judges it
// by where it leads: below the folder it is followed, out of it the entry
// is outside. A link swapped in at any moment is judged the same way when
// it is met, so it can never lead a step out of the folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"

namespace lv {

namespace fs = std::filesystem;

// Answered (as an errno) for something that is neither a regular file, a
// folder nor a link where a regular file was expected: a FIFO, a socket, a
// device. No system call gives it for a file we open, so it cannot be mixed
// up with a real failure.
inline constexpr int kNotRegularFile = EMEDIUMTYPE;

// Answered (as an errno) when a path leads out of the root: through a link
// whose target lies outside, or by ".." above it. openat2's RESOLVE_BENEATH
// answers the same.
inline constexpr int kLeadsOutside = EXDEV;

// Whether `path` equals `root` or lies below it, by whole components of
// their text (canonical forms, for a judgement of where a path leads).
bool is_within(const fs::path& root, const fs::path& path);

// Where a path below a root leads.
struct Resolved {
  Fd folder;          // the folder holding the entry, reached without a link
  std::string name;   // the entry's name in `folder`; "" when the entry is `folder` itself
  fs::path path;      // the entry's canonical path
  bool exists = false;
  struct stat st {};  // the entry's own status when it exists (never through a link)
};

struct ResolveOptions {
  // Missing folders on the way are made (0777 before the umask); the last
  // component is never made.
  bool create_folders = false;
  // A link at the end is followed like any other; when false it is itself
  // the entry (for removing a link as a link).
  bool follow_last = true;
};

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

  // Resolves `relative` ("a/b/c", "" for the root) below the root, one
  // component at a time from the root's descriptor. A link is read and
  // followed when where it leads is below the root (judged by canonical
  // form: an absolute target through links of its own outside, ".." against
  // the canonical path); leading out answers kLeadsOutside. ".." is taken
  // against the canonical path, so "a/.." is the root and ".." is outside.
  // A missing last component is answered with `exists` false, ready to be
  // made in `folder`. Answers 0 or an errno: ENOENT for a missing folder on
  // the way, ENOTDIR for a file there, ELOOP after 40 links.
  int resolve(std::string_view relative, const ResolveOptions& options, Resolved& out) const;

  // The same for an absolute path: below the root by its text, or else by
  // its canonical form (a path written elsewhere that leads in through a
  // link is inside).
  int resolve_path(const fs::path& path, const ResolveOptions& options, Resolved& out) const;

  // Opens the folder `relative` leads to (resolve(); with `create` every
  // missing folder is made, the last one included). `flags` is O_PATH for a
  // folder to act in, O_RDONLY for one to read. `path` receives its
  // canonical path when given. Answers 0 or an errno: kLeadsOutside,
  // ENOENT, ENOTDIR.
  int open_folder_at(std::string_view relative, bool create, Fd& out, int flags = O_PATH,
                     fs::path* path = nullptr) const;

 private:
  int walk(std::vector<std::string> pending, const ResolveOptions& options, Resolved& out) const;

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

// Opens `path` (anywhere: a file the user picked) for reading without
// waiting on it and without touching a FIFO, a socket or a device. Answers
// 0 or an errno: ENOENT, EISDIR, kNotRegularFile.
int open_regular_path(const fs::path& path, Fd& out, struct stat* st = nullptr);

struct FolderEntry {
  std::string name;
  bool folder = false;  // a folder itself, not a link to one
};

// The entries of the folder `dir_fd` (an O_PATH descriptor will do), "."
// and ".." left out, in the order the file system gives them. Answers 0 or
// an errno.
int list_folder(int dir_fd, std::vector<FolderEntry>& entries);

// Reads what `fd` holds, at most `max_bytes`; EFBIG when there is more.
int read_bounded(int fd, std::uint64_t max_bytes, std::string& out);

}  // namespace lv
