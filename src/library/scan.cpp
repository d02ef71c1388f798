/*
 * Reads one open folder and turns each directory record first into a ScannedEntry and then into a
 * LibraryNode. next joins next_raw, which reads the bare name and type, with entry, which resolves
 * links and marks what is to be passed over. Plain files come out without a status to save a
 * system call, so status must have succeeded before node reads e.st. The methods share one
 * directory stream, and names are looked up relative to its descriptor.
 */
#include "library/scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "core/errors.hpp"
#include "store/paths.hpp"

namespace lv::library {

FolderReader::FolderReader(const RootDir& root, const fs::path& dir, std::string relative)
    : root_(root), dir_(dir), relative_(std::move(relative)), display_(display_path(dir)) {
  Fd fd = root.folder(dir, O_RDONLY);
  stream_ = ::fdopendir(fd.get());
  if (stream_ == nullptr) throw_os_error(errno);
  // fdopendir takes the descriptor over only when it succeeds. Released any earlier it would leak
  // on failure; not released, it would be closed twice.
  fd.release();
}

FolderReader::~FolderReader() {
  if (stream_ != nullptr) ::closedir(stream_);
}

// The entry takes on its target's identity: a link "x" to "sub/a.png" is named "a.png" with
// relative path "sub/a.png". On false, `e` has not been changed.
bool FolderReader::resolve_link(ScannedEntry& e, const std::string& entry_name) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir_ / entry_name, ec);
  if (ec || !is_within(root_.path(), canonical) || root_.in_data_dir(canonical)) return false;
  e.linked = true;
  e.path = canonical;
  e.name = to_utf8_lossy(canonical.filename().native());
  e.relative = relative_of(root_.path(), canonical);
  if (int err = root_.status(canonical, e.st)) throw_os_error(err);
  e.has_status = true;
  e.folder = S_ISDIR(e.st.st_mode);
  return true;
}

bool FolderReader::next_raw(std::string_view& name, unsigned char& type) {
  for (;;) {  // until an entry other than "." and ".."
    // readdir answers null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* d = ::readdir(stream_);
    if (d == nullptr) {
      if (errno != 0) throw_os_error(errno);
      return false;
    }
    // Points into the stream's own record, so the name holds only until the next read.
    name = d->d_name;
    if (name == "." || name == "..") continue;
    type = d->d_type;
    return true;
  }
}

void FolderReader::entry(std::string_view raw, unsigned char type, ScannedEntry& e) {
  e = ScannedEntry{};
  const std::string entry_name(raw);
  if (type == DT_LNK) {
    e.passed_over = !resolve_link(e, entry_name);
    return;
  }
  // Some file systems report no type, so the entry itself has to be looked at.
  if (type == DT_UNKNOWN) {
    if (::fstatat(::dirfd(stream_), entry_name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
      e.passed_over = true;
      return;
    }
    if (S_ISLNK(e.st.st_mode)) {
      e.passed_over = !resolve_link(e, entry_name);
      return;
    }
    e.has_status = true;
    e.folder = S_ISDIR(e.st.st_mode);
  } else {
    e.folder = type == DT_DIR;
  }
  e.name = to_utf8_lossy(raw);
  e.relative = child_text(relative_, e.name);
  e.path = dir_ / entry_name;
  // The folder read is none of the data directory's, so only the entry
  // itself can be it, as a mount point or another spelling of it.
  if (e.folder && !e.has_status) {
    // A folder's status is needed at once, to compare it with the data directory.
    if (::fstatat(::dirfd(stream_), entry_name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
      e.passed_over = true;
      return;
    }
    e.has_status = true;
    e.folder = S_ISDIR(e.st.st_mode);
    // The entry may have been swapped for a link after its type was read.
    if (S_ISLNK(e.st.st_mode)) {
      e.passed_over = !resolve_link(e, entry_name);
      return;
    }
  }
  if (e.folder && root_.is_data_dir(e.st)) e.passed_over = true;
}

bool FolderReader::is_data_dir(std::string_view raw) const {
  struct stat st {};
  const std::string name(raw);
  return ::fstatat(::dirfd(stream_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && root_.is_data_dir(st);
}

bool FolderReader::next(ScannedEntry& e) {
  std::string_view name;
  unsigned char type = DT_UNKNOWN;
  if (!next_raw(name, type)) return false;
  entry(name, type, e);
  return true;
}

bool FolderReader::status(ScannedEntry& e) {
  if (e.has_status) return true;
  // Uses the name from the path, which has the bytes on disk; e.name may hold replacement
  // characters. Entries reached through a link already have a status and do not get here.
  if (::fstatat(::dirfd(stream_), e.path.filename().c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(e.st.st_mode)) {
    // Became a link since it was read: look at it as one.
    ScannedEntry linked;
    // Resolved into a fresh entry, so `e` stays as it was when the link leads nowhere.
    if (!resolve_link(linked, e.path.filename().native())) return false;
    e = std::move(linked);
    return true;
  }
  e.has_status = true;
  e.folder = S_ISDIR(e.st.st_mode);
  return true;
}

LibraryNode FolderReader::node(const ScannedEntry& e) const {
  // A link's target may lie in another folder, so its text comes from its own path; other entries
  // reuse the folder's text.
  std::string display = e.linked ? display_path(e.path) : child_text(display_, e.name);
  return node_of(e.name, e.relative, std::move(display), e.st);
}

LibraryNode node_from(const RootDir& root, const fs::path& path) {
  struct stat st {};
  if (int err = root.status(path, st)) throw_os_error(err);
  return node_of(to_utf8_lossy(path.filename().native()), relative_of(root.path(), path), display_path(path), st);
}

}  // namespace lv::library
