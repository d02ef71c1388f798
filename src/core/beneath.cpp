#include "core/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace lv {

namespace {

// After a failed open of `name` in `dir_fd` with O_NOFOLLOW: ELOOP when a
// link sits there (O_DIRECTORY reports one as ENOTDIR), else `err`.
int link_or(int dir_fd, const char* name, int err) {
  if (err != ENOTDIR && err != ELOOP) return err;
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

}  // namespace

int BeneathRoot::open(const fs::path& root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  root_ = root;
  fd_ = Fd(fd);
  return 0;
}

int BeneathRoot::open_folder(const fs::path& dir, int flags, Fd& out) const {
  auto d = dir.begin();
  for (auto r = root_.begin(); r != root_.end(); ++r, ++d) {
    if (d == dir.end() || *r != *d) return EINVAL;  // not below the root: the caller's fault
  }
  std::vector<std::string> parts;
  for (; d != dir.end(); ++d) {
    if (!d->empty()) parts.push_back(d->native());
  }
  if (parts.empty()) {
    int fd = ::openat(fd_.get(), ".", flags | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    out = Fd(fd);
    return 0;
  }
  Fd current;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const int mode = (i + 1 == parts.size() ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int at = i == 0 ? fd_.get() : current.get();
    int fd = ::openat(at, parts[i].c_str(), mode);
    if (fd < 0) return link_or(at, parts[i].c_str(), errno);
    current = Fd(fd);
  }
  out = std::move(current);
  return 0;
}

int BeneathRoot::status(const fs::path& path, struct stat& st) const {
  if (path == root_) return ::fstat(fd_.get(), &st) == 0 ? 0 : errno;
  Fd parent;
  if (int err = open_folder(path.parent_path(), O_PATH, parent)) return err;
  if (::fstatat(parent.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return S_ISLNK(st.st_mode) ? ELOOP : 0;
}

int open_folder_below(int dir_fd, std::string_view relative, bool create, Fd& out) {
  int fd = ::openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  Fd current(fd);
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const std::string part(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return EINVAL;  // never above the folder
    if (create && ::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    fd = ::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return link_or(current.get(), part.c_str(), errno);
    current = Fd(fd);
  }
  out = std::move(current);
  return 0;
}

int open_regular_at(int dir_fd, const char* name, Fd& out, struct stat* st_out) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENXIO ? kNotRegularFile : link_or(dir_fd, name, errno);
  Fd file(fd);
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  if (st_out != nullptr) *st_out = st;
  out = std::move(file);
  return 0;
}

int remove_tree_at(int parent_fd, const char* name) {
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = link_or(parent_fd, name, errno);
    if (err != ELOOP) return err;
    // A link where the folder was: it goes, what it points to stays.
    return ::unlinkat(parent_fd, name, 0) == 0 ? 0 : errno;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return err;
  }
  // Names first, removal after: a folder changed while it is read may
  // otherwise skip entries.
  struct Entry {
    std::string name;
    bool folder;
  };
  std::vector<Entry> entries;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) folder = S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(n), folder});
  }
  for (const auto& e : entries) {
    if (err) break;
    if (e.folder) {
      err = remove_tree_at(::dirfd(dir), e.name.c_str());
    } else if (::unlinkat(::dirfd(dir), e.name.c_str(), 0) != 0 && errno != ENOENT) {
      err = errno;
    }
  }
  ::closedir(dir);
  if (err) return err;
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) return errno;
  return 0;
}

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without RENAME_NOREPLACE: the caller has tested the
  // target; this is the best left.
  struct stat st {};
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(from_dir, from, to_dir, to) != 0) return errno;
  return 0;
}

int read_bounded(int fd, std::uint64_t max_bytes, std::string& out) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) return EFBIG;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace lv
