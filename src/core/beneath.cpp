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

// The open descriptor `fd` as `out` when it is a regular file.
int keep_regular(int fd, Fd& out, struct stat* st_out) {
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  if (st_out != nullptr) *st_out = st;
  out = std::move(file);
  return 0;
}

constexpr int kMaxLinks = 40;  // as the system's own resolution

// Puts the components of `text` in front of what `stack` holds (its back is
// the next component); empty ones and "." are left out.
void push_front(std::vector<std::string>& stack, std::string_view text) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const auto slash = text.find('/');
    const std::string_view part = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack.emplace_back(*it);
}

// What `stack` still holds, as a relative path.
std::string rest_of(const std::vector<std::string>& stack) {
  std::string out;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += *it;
  }
  return out;
}

// The components of `path` below `root` (which it lies within), joined by "/".
std::string below(const fs::path& root, const fs::path& path) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end() && p != path.end(); ++r, ++p) {
    if (r->empty()) break;  // a trailing separator of the root
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out += '/';
    out += p->native();
  }
  return out;
}

fs::path joined(const fs::path& root, const std::vector<std::string>& at) {
  fs::path out = root;
  for (const auto& part : at) out /= part;
  return out;
}

// The target of the link `name` in `dir_fd`. EINVAL when it is no longer a link.
int read_link_at(int dir_fd, const std::string& name, std::string& out) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      out = std::move(buf);
      return 0;
    }
    if (buf.size() >= 65536) return ENAMETOOLONG;
    buf.resize(buf.size() * 4);
  }
}

}  // namespace

bool is_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator shows up as an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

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

int BeneathRoot::resolve(std::string_view relative, const ResolveOptions& options, Resolved& out) const {
  std::vector<std::string> stack;
  push_front(stack, relative);
  return walk(std::move(stack), options, out);
}

int BeneathRoot::resolve_path(const fs::path& path, const ResolveOptions& options, Resolved& out) const {
  if (path.is_absolute() && is_within(root_, path)) return resolve(below(root_, path), options, out);
  // Written elsewhere: inside when it leads in.
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(path, ec);
  if (ec) return ec.value();
  if (!is_within(root_, canonical)) return kLeadsOutside;
  return resolve(below(root_, canonical), options, out);
}

int BeneathRoot::walk(std::vector<std::string> stack, const ResolveOptions& options, Resolved& out) const {
  Fd dir;
  std::vector<std::string> at;  // the real folders from the root to `dir`
  auto from_root = [&]() {
    at.clear();
    const int fd = ::openat(fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    dir = Fd(fd);
    return 0;
  };
  // The path leaves the root by its text (an absolute target, ".." above
  // the root): where it leads is told by its canonical form. Outside the
  // root the links are the user's own; inside, the walk goes on from the
  // root and judges each one again.
  auto rejoin = [&](const fs::path& absolute) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(absolute, ec);
    if (ec) return ec.value();
    if (!is_within(root_, canonical)) return kLeadsOutside;
    stack.clear();
    push_front(stack, below(root_, canonical));
    return from_root();
  };
  if (int err = from_root()) return err;
  int steps = 0;  // links followed and entries that changed while looked at
  while (!stack.empty()) {
    std::string part = std::move(stack.back());
    stack.pop_back();
    if (part == "..") {
      if (++steps > kMaxLinks) return ELOOP;
      if (at.empty()) {
        if (int err = rejoin(root_.parent_path() / rest_of(stack))) return err;
        continue;
      }
      // Walked again from the root: a folder on the way may have become a link.
      at.pop_back();
      std::string back;
      for (const auto& a : at) back += a + "/";
      push_front(stack, back);
      if (int err = from_root()) return err;
      continue;
    }
    const bool last = stack.empty();
    struct stat st {};
    if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return errno;
      if (last) {
        out.folder = std::move(dir);
        out.path = joined(root_, at) / part;
        out.name = std::move(part);
        out.exists = false;
        out.st = {};
        return 0;
      }
      if (!options.create_folders) return ENOENT;
      if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
      if (++steps > kMaxLinks) return ELOOP;
      stack.push_back(std::move(part));  // looked at again: whatever is there now
      continue;
    }
    if (S_ISLNK(st.st_mode) && (!last || options.follow_last)) {
      if (++steps > kMaxLinks) return ELOOP;
      std::string target;
      if (int err = read_link_at(dir.get(), part, target)) {
        if (err != EINVAL && err != ENOENT) return err;
        stack.push_back(std::move(part));  // no longer a link: looked at again
        continue;
      }
      if (target.empty()) return ENOENT;
      if (target.front() != '/') {
        push_front(stack, target);
        continue;
      }
      const fs::path absolute(target);
      const std::string rest = rest_of(stack);
      if (is_within(root_, absolute)) {
        stack.clear();
        push_front(stack, rest);
        push_front(stack, below(root_, absolute));
        if (int err = from_root()) return err;
      } else if (int err = rejoin(absolute / rest)) {
        return err;
      }
      continue;
    }
    if (last) {
      out.folder = std::move(dir);
      out.path = joined(root_, at) / part;
      out.name = std::move(part);
      out.exists = true;
      out.st = st;
      return 0;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    const int fd = ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if ((err != ELOOP && err != ENOTDIR && err != ENOENT) || ++steps > kMaxLinks) return err;
      stack.push_back(std::move(part));  // changed since its status was read
      continue;
    }
    dir = Fd(fd);
    at.push_back(std::move(part));
  }
  // The path ends at a folder of the walk: the root, or one reached by "..".
  out.folder = std::move(dir);
  out.path = joined(root_, at);
  out.name.clear();
  out.exists = true;
  if (::fstat(out.folder.get(), &out.st) != 0) return errno;
  return 0;
}

int BeneathRoot::open_folder_at(std::string_view relative, bool create, Fd& out, int flags, fs::path* path) const {
  ResolveOptions options;
  options.create_folders = create;
  for (int attempt = 0; attempt < kMaxLinks; ++attempt) {
    Resolved r;
    if (int err = resolve(relative, options, r)) return err;
    if (r.name.empty()) {
      const int fd = ::openat(r.folder.get(), ".", flags | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return errno;
      out = Fd(fd);
      if (path != nullptr) *path = r.path;
      return 0;
    }
    if (!r.exists) {
      if (!create) return ENOENT;
      if (::mkdirat(r.folder.get(), r.name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
      continue;
    }
    if (!S_ISDIR(r.st.st_mode)) return ENOTDIR;
    const int fd = ::openat(r.folder.get(), r.name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      out = Fd(fd);
      if (path != nullptr) *path = r.path;
      return 0;
    }
    if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) return errno;
    // Changed since it was resolved: resolved again.
  }
  return ELOOP;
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
  int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENXIO ? kNotRegularFile : link_or(dir_fd, name, errno);
  return keep_regular(fd, out, st_out);
}

int remove_tree_at(int parent_fd, const char* name) {
  int fd = ::openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = link_or(parent_fd, name, errno);
    if (err != ELOOP) return err;
    // A link where the folder was: it goes, what it points to stays.
    return ::unlinkat(parent_fd, name, 0) == 0 ? 0 : errno;
  }
  const Fd dir(fd);
  // Names first, removal after: a folder changed while it is read may
  // otherwise skip entries.
  std::vector<FolderEntry> entries;
  int err = list_folder(dir.get(), entries);
  for (const auto& e : entries) {
    if (err) break;
    if (e.folder) {
      err = remove_tree_at(dir.get(), e.name.c_str());
    } else if (::unlinkat(dir.get(), e.name.c_str(), 0) != 0 && errno != ENOENT) {
      err = errno;
    }
  }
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

int list_folder(int dir_fd, std::vector<FolderEntry>& entries) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) folder = S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(n), folder});
  }
  ::closedir(dir);
  return err;
}

int open_regular_path(const fs::path& path, Fd& out, struct stat* st_out) {
  struct stat st {};
  // Its kind first, links followed: nothing is opened that could wait or act.
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENXIO ? kNotRegularFile : errno;
  return keep_regular(fd, out, st_out);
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
