/*
 * Opens files for reading below the data directory, refusing its key files unless their owner asks
 * by name, and tells which places belong to the core. Names are matched by a listed stem followed
 * by a dot; device and inode then recognise the same file or folder reached another way. Both
 * public open calls differ only in how they resolve the path: open_resolved() runs that step,
 * opens the entry and judges the descriptor it got.
 */
#include "core/data_root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <span>
#include <vector>

namespace fs = std::filesystem;

namespace lv {

namespace {

constexpr int kAttempts = 8;  // a file replaced while it is opened is resolved again

// With "credentials.json" listed, "credentials.json" and "credentials.bak" match, while
// "credentials" and "credentials2.json" do not. Each listed name must end in ".json", since its
// length is cut off unchecked.
template <std::size_t N>
bool has_stem_of(std::string_view name, const char* const (&files)[N]) {
  for (const char* file : files) {
    std::string_view stem(file);
    stem.remove_suffix(std::string_view(".json").size());
    if (name.size() > stem.size() && name.starts_with(stem) && name[stem.size()] == '.') return true;
  }
  return false;
}

bool is_data_root(int folder_fd, int root_fd) {
  struct stat folder {};
  struct stat root {};
  return ::fstat(folder_fd, &folder) == 0 && ::fstat(root_fd, &root) == 0 && folder.st_dev == root.st_dev &&
         folder.st_ino == root.st_ino;
}

// A lock file of the core: one of its own, or the ".{name}.lock" beside one
// of its core or key files.
bool is_core_lock_name(std::string_view name) {
  for (const char* lock : kCoreLockNames) {
    if (name == lock) return true;
  }
  if (!name.starts_with('.') || !name.ends_with(".lock")) return false;
  // Drops the leading dot and the five characters of ".lock": ".settings.json.lock" gives
  // "settings.json".
  const std::string_view target = name.substr(1, name.size() - 1 - std::string_view(".lock").size());
  for (const auto& files : {std::span<const char* const>(kKeyFileNames), std::span<const char* const>(kCoreFileNames)}) {
    for (const char* file : files) {
      if (target == file) return true;
    }
  }
  return false;
}

}  // namespace

bool is_key_file_name(std::string_view name) { return has_stem_of(name, kKeyFileNames); }

bool is_core_file_name(std::string_view name) {
  return is_key_file_name(name) || has_stem_of(name, kCoreFileNames) || is_core_lock_name(name);
}

// Compares `st` with every entry that has a key file's name, so a hard link elsewhere is
// recognised by its inode. Opening "." anew gives the scan its own read position; fdopendir()
// takes that descriptor over and closedir() closes it.
bool DataRoot::is_key(const struct stat& st) const {
  const int fd = ::openat(this->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (!is_key_file_name(e->d_name)) continue;
    struct stat key {};
    // Links followed: what the credential store reads under the name.
    if (::fstatat(::dirfd(dir), e->d_name, &key, 0) == 0 && key.st_dev == st.st_dev && key.st_ino == st.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The name test also covers a key file that does not exist yet; the second test follows links and
// needs something to be there.
bool DataRoot::is_key_place(int folder_fd, const std::string& name) const {
  if (is_key_file_name(name) && is_data_root(folder_fd, fd())) return true;
  struct stat there {};
  return ::fstatat(folder_fd, name.c_str(), &there, 0) == 0 && S_ISREG(there.st_mode) && is_key(there);
}

bool DataRoot::is_core_place(int folder_fd, const std::string& name) const {
  return is_core_file_name(name) && is_data_root(folder_fd, fd());
}

bool DataRoot::is_itself(int folder_fd) const { return is_data_root(folder_fd, fd()); }

// `st_out` and `where` are written only on success. An entry that keeps changing through all
// kAttempts rounds ends in ELOOP.
template <class ResolveFn>
int DataRoot::open_resolved(ResolveFn resolve_fn, Fd& out, struct stat* st_out, Resolved* where,
                            const std::string& own_name) const {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Resolved r;
    if (int err = resolve_fn(r)) return err;
    if (!r.exists) return ENOENT;
    if (r.name.empty() || S_ISDIR(r.st.st_mode)) return EISDIR;
    struct stat st {};
    const int err = open_regular_at(r.folder.get(), r.name.c_str(), out, &st);
    if (err == ELOOP || err == ENOENT) continue;  // replaced since it was resolved
    if (err) return err;
    // Its owner reads a key file by its own name, directly in the data
    // directory; reached any other way it is refused.
    const bool own = !own_name.empty() && r.name == own_name && is_key_file_name(r.name) &&
                     r.path.parent_path() == path();
    // is_key() judges the status of the open descriptor, so renaming the entry afterwards cannot
    // change its answer. `out` is closed before the refusal, leaving the caller no descriptor.
    if (!own && (is_key(st) || is_key_place(r.folder.get(), r.name))) {
      out.reset();
      return kKeyFile;
    }
    if (st_out != nullptr) *st_out = st;
    if (where != nullptr) *where = std::move(r);
    return 0;
  }
  return ELOOP;
}

int DataRoot::open_file(std::string_view relative, Fd& out, struct stat* st, Resolved* where) const {
  return open_resolved([&](Resolved& r) { return resolve(relative, {}, r); }, out, st, where, std::string());
}

int DataRoot::open_file_path(const fs::path& path, Fd& out, struct stat* st, Resolved* where, bool own_name) const {
  const std::string own = own_name ? path.filename().native() : std::string();
  return open_resolved([&](Resolved& r) { return resolve_path(path, {}, r); }, out, st, where, own);
}

}  // namespace lv
