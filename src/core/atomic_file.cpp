/*
 * Writes files so that the target's name leads to the old contents or the complete new ones: the
 * bytes go to a temporary, which is synced and then renamed into place. The write_file_atomic
 * family does this in one call and ends in write_file_atomic_at. AtomicFile spreads it over
 * several: open_in or open_at, then write or write_from, then commit or commit_at; abort() or the
 * destructor discards what was not committed. Both routes create their temporary with create_fresh
 * and first sweep old leftovers with remove_stale.
 */
#include "core/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "base/text.hpp"
#include "core/beneath.hpp"

namespace fs = std::filesystem;

namespace lv {

namespace {

// New names and the sweeps for leftovers share this mark and the digit counts below; after a
// change, temporaries under the former pattern are no longer recognised.
constexpr std::string_view kUniqueMark = ".lv-";
constexpr std::size_t kUniqueHexBytes = 6;  // 12 hex digits
// Piecewise temporaries: ".lv-" + 16 hex digits + ".part".
constexpr std::size_t kPartHexBytes = 8;
// Measured from the last modification, so a long piecewise write keeps its temporary as long as it
// writes at least once an hour.
constexpr std::int64_t kStalePartSeconds = 3600;

// Call this before anything else that may set errno, such as the unlinkat of a clean-up.
std::error_code last_error() { return {errno, std::generic_category()}; }

// write() may take only part of the bytes: if it takes 4 of 10, the loop goes on with the other 6.
// A signal's interruption is retried, and empty input succeeds without a system call.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// An existing regular target's permission bits, to carry over.
std::optional<mode_t> existing_mode(int dir_fd, const std::string& name) {
  struct stat st {};
  // Flag 0 follows a symbolic link, so a link to a regular file yields that file's bits. The mask
  // also keeps setuid, setgid and sticky.
  if (::fstatat(dir_fd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return std::nullopt;
}

// A bare "a.txt" has an empty parent path, which cannot be opened; "." stands for it.
fs::path dir_of(const fs::path& target) {
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// `at` is AT_FDCWD or a folder's descriptor that `dir` is relative to.
void sync_dir(int at, const fs::path& dir) {
  // Makes the renamed entry itself last through a crash. The folder is opened anew for reading
  // because fsync refuses an O_PATH descriptor. Failures are ignored: the rename has already
  // happened.
  const Fd dfd(::openat(at, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
}

// Renames the file `from` to `to`; with `no_replace` an existing `to` is
// never replaced. Where the file system lacks RENAME_NOREPLACE a hard link
// does the same; only without hard links too is the target tested first.
int rename_file(int from_dir, const fs::path& from, int to_dir, const fs::path& to, bool no_replace) {
  if (!no_replace) return ::renameat(from_dir, from.c_str(), to_dir, to.c_str());
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL is how a file system reports the flag as unsupported. Other errors, EEXIST among them,
  // are final and go to the caller in errno.
  if (errno != EINVAL) return -1;
  // linkat fails if `to` exists, so test and creation are one step. Once it succeeds the file is
  // in place, whether or not the old name can be removed.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
    ::unlinkat(from_dir, from.c_str(), 0);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return -1;
  struct stat st {};
  // Without following links, even a dangling one counts as an existing target.
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str());
}

// Upper-case digits are refused and an empty text passes; matches_unique fixes the length before
// calling.
bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// `name` is `head` + 2 × `hex_bytes` hex digits + `tail`.
bool matches_unique(std::string_view name, std::string_view head, std::string_view tail,
                    std::size_t hex_bytes = kUniqueHexBytes) {
  const std::size_t hex = 2 * hex_bytes;
  // Checking the exact length first keeps head and tail from overlapping and the substr in range:
  // ".lv-", 12 digits and ".tmp" make 20.
  if (name.size() != head.size() + hex + tail.size()) return false;
  if (!name.starts_with(head) || !name.ends_with(tail)) return false;
  return is_lower_hex(name.substr(head.size(), hex));
}

// Removes, in `dir` (relative to `at`), regular files and links whose name
// `is_temp` accepts and that were last changed more than `max_age` seconds
// ago. Best effort.
template <class Pred>
void remove_stale(int at, const fs::path& dir, std::int64_t max_age, Pred is_temp) {
  Fd fd(::openat(at, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  // fdopendir takes over the descriptor only on success; on failure `fd` still closes it.
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return;
  fd.release();  // closedir closes it
  const std::time_t now = std::time(nullptr);
  int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!is_temp(name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) continue;  // a temporary of ours has no other name
    // The age limit protects temporaries that another writer is still filling. A file exactly
    // max_age old, or dated in the future, stays.
    if (now - st.st_mtime <= max_age) continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

// Creates a file that did not exist, at `name_for(random hex)` — a new name
// for each attempt; answers its fd and path.
template <class NameFor>
std::error_code create_fresh(int at, std::size_t hex_bytes, mode_t mode, NameFor name_for, int& fd,
                             fs::path& path) {
  // Only a name already taken is worth another try; other failures return at once. On success the
  // caller owns the raw `fd` and must wrap it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    try {
      path = name_for(random_hex(hex_bytes));
    } catch (const std::exception&) {
      return std::make_error_code(std::errc::io_error);
    }
    // O_EXCL refuses whatever already has the name, a symbolic link included, so an existing file
    // is never opened or overwritten.
    fd = ::openat(at, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return {};
    if (errno != EEXIST) return last_error();
  }
  return std::make_error_code(std::errc::file_exists);
}

// An atomic writer's temporary under its default form: a target's name,
// ".lv-", 12 hex digits, ".tmp".
bool is_write_temp(std::string_view n) {
  constexpr std::string_view kTail = ".tmp";
  const std::size_t fixed = kUniqueMark.size() + 2 * kUniqueHexBytes + kTail.size();
  // The fixed part is 20 bytes, and at least one byte must precede it:
  // "a.json.lv-0123456789ab.tmp" (26) matches, the bare 20-byte tail does not.
  if (n.size() <= fixed || !n.ends_with(kTail)) return false;
  return matches_unique(n.substr(n.size() - fixed), kUniqueMark, kTail);
}

}  // namespace

std::string temp_name_for(std::string_view target_name, std::string_view prefix,
                          std::string_view suffix, std::string_view unique) {
  // Bytes the name needs besides the target's own. With no prefix, 12 digits and ".tmp" that is
  // 20, so the target's part is cut to at most kMaxFileNameBytes - 20. `cut` also requires `extra`
  // to be below the limit, or the subtraction would wrap.
  const std::size_t extra = prefix.size() + kUniqueMark.size() + unique.size() + suffix.size();
  // A target the file system refuses anyway is not cut: its write fails at once.
  const bool cut = target_name.size() <= kMaxFileNameBytes && extra < kMaxFileNameBytes;
  std::string head(cut ? cut_utf8(target_name, kMaxFileNameBytes - extra) : target_name);
  std::string out(prefix);
  out.append(head).append(kUniqueMark).append(unique).append(suffix);
  return out;
}

std::optional<AtomicError> write_file_atomic_checked(const fs::path& target, std::string_view bytes,
                                                     const AtomicWriteOptions& options) {
  return write_file_atomic_produced(
      target, [&](const PieceWriter& write) { return write(bytes); }, options);
}

std::optional<AtomicError> write_file_atomic_produced(const fs::path& target,
                                                      const std::function<std::error_code(const PieceWriter&)>& produce,
                                                      const AtomicWriteOptions& options) {
  // The folder must already exist. Later steps work relative to this descriptor, so they stay in
  // the same folder even if its path is renamed meanwhile.
  const Fd dir(::open(dir_of(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return AtomicError{AtomicStep::Temp, last_error()};
  return write_file_atomic_at(dir.get(), target.filename().string(), produce, options);
}

// The order matters: sweep, create, set the mode, write, sync, close, rename, sync the folder. A
// failure up to the close is reported as Temp and one of the rename as Replace; in both cases the
// temporary is removed and the target is left as it was.
std::optional<AtomicError> write_file_atomic_at(int dir_fd, const std::string& name,
                                                const std::function<std::error_code(const PieceWriter&)>& produce,
                                                const AtomicWriteOptions& options) {
  {
    const std::string sample = temp_name_for(name, options.temp_prefix, options.temp_suffix,
                                             std::string(2 * kUniqueHexBytes, '0'));
    // The zeros give the sample the length of a real temporary, so the target's name is cut alike.
    // For "a.json" and ".tmp" the sample has 26 bytes; dropping 4 and 12 leaves the head
    // "a.json.lv-".
    const std::string head = sample.substr(0, sample.size() - options.temp_suffix.size() - 2 * kUniqueHexBytes);
    std::string fixed(options.temp_prefix);
    fixed.append(name).append(options.temp_suffix);
    remove_stale(dir_fd, ".", kStaleTempSeconds, [&](std::string_view n) {
      return matches_unique(n, head, options.temp_suffix) || (options.clean_fixed_temp && n == fixed);
    });
  }

  // Secret files are 0600 from the first byte; others get the target's bits
  // before any byte is written, so no copy is ever more open than the file.
  const std::optional<mode_t> existing = options.secret ? std::nullopt : existing_mode(dir_fd, name);
  const mode_t final_mode = options.secret ? 0600 : existing.value_or(0);
  const bool set_mode = options.secret || existing.has_value();
  int fd = -1;
  fs::path tmp;
  auto name_for = [&](const std::string& unique) {
    return fs::path(temp_name_for(name, options.temp_prefix, options.temp_suffix, unique));
  };
  // The temporary starts with the owner's bits at most: for a 0644 target it is created 0600 and
  // then widened by fchmod, which, unlike open, ignores the umask. With no bits to carry over,
  // options.mode applies, less the umask.
  if (std::error_code ec =
          create_fresh(dir_fd, kUniqueHexBytes, set_mode ? (final_mode & 0600) : options.mode, name_for, fd, tmp)) {
    return AtomicError{AtomicStep::Temp, ec};
  }
  Fd file(fd);
  std::error_code ec;
  if (set_mode && ::fchmod(file.get(), final_mode) != 0) ec = last_error();
  if (!ec) {
    ec = produce([&](std::string_view piece) { return write_all(file.get(), piece); });
  }
  // Without this sync, a crash after the rename could leave the target's name on an empty or
  // partial file.
  if (!ec && ::fsync(file.get()) != 0) ec = last_error();
  // The close runs even after an error, and its own error counts only if none came before.
  if (file.close() != 0 && !ec) ec = last_error();
  if (ec) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return AtomicError{AtomicStep::Temp, ec};
  }
  // If `name` is a symbolic link, the link itself is replaced, not the file it points to.
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    ec = last_error();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return AtomicError{AtomicStep::Replace, ec};
  }
  sync_dir(dir_fd, ".");
  return std::nullopt;
}

// Drops the step that failed and keeps only the error code. `mode` matters when there is no
// regular target whose bits could be kept.
std::error_code write_file_atomic(const fs::path& target, std::string_view bytes, unsigned mode) {
  AtomicWriteOptions options;
  options.mode = mode;
  auto err = write_file_atomic_checked(target, bytes, options);
  return err ? err->ec : std::error_code();
}

// Also clears an old leftover named without mark and digits, such as "a.json.tmp".
std::error_code write_data_file_atomic(const fs::path& target, std::string_view bytes) {
  AtomicWriteOptions options;
  options.clean_fixed_temp = true;
  auto err = write_file_atomic_checked(target, bytes, options);
  return err ? err->ec : std::error_code();
}

AtomicFile::~AtomicFile() { abort(); }

namespace {

// These names carry no target name, so one sweep finds the leftovers of whatever target they were
// meant for.
bool is_part_temp(std::string_view n) { return matches_unique(n, ".lv-", ".part", kPartHexBytes); }

}  // namespace

// Sweeps a folder for both default forms of temporary, whatever their target. Unlike remove_stale
// it leaves symbolic links alone. An unreadable folder is passed over in silence.
void remove_stale_temporaries(int dir_fd) {
  std::vector<FolderEntry> entries;
  if (list_folder(dir_fd, entries) != 0) return;
  const std::time_t now = std::time(nullptr);
  for (const FolderEntry& e : entries) {
    const std::string& name = e.name;
    const bool write_temp = is_write_temp(name);
    if (!write_temp && !is_part_temp(name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_nlink != 1) continue;  // a hard link (of a key file, say) is no temporary of ours
    if (now - st.st_mtime <= (write_temp ? kStaleTempSeconds : kStalePartSeconds)) continue;
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

// Drops an unfinished earlier file first, and sets the members only after success, so a failed
// open leaves the object closed. temp_ includes `dir`: if that is relative, the working directory
// must not change before commit.
std::error_code AtomicFile::open_in(const fs::path& dir, unsigned mode) {
  abort();
  remove_stale(AT_FDCWD, dir, kStalePartSeconds, is_part_temp);
  int fd = -1;
  fs::path p;
  auto name_for = [&](const std::string& unique) { return dir / (".lv-" + unique + ".part"); };
  if (std::error_code ec = create_fresh(AT_FDCWD, kPartHexBytes, mode, name_for, fd, p)) return ec;
  fd_.reset(fd);
  temp_ = std::move(p);
  written_ = 0;
  synced_ = false;
  return {};
}

std::error_code AtomicFile::open_at(int dir_fd, unsigned mode) {
  abort();
  // The object keeps its own duplicate, so the caller may close `dir_fd` afterwards. temp_ is then
  // a bare name relative to this folder.
  Fd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return last_error();
  remove_stale(dir.get(), ".", kStalePartSeconds, is_part_temp);
  int fd = -1;
  fs::path p;
  auto name_for = [](const std::string& unique) { return fs::path(".lv-" + unique + ".part"); };
  if (std::error_code ec = create_fresh(dir.get(), kPartHexBytes, mode, name_for, fd, p)) return ec;
  dir_fd_ = std::move(dir);
  fd_.reset(fd);
  temp_ = std::move(p);
  written_ = 0;
  synced_ = false;
  return {};
}

std::error_code AtomicFile::write(std::string_view bytes) {
  if (!fd_) return std::make_error_code(std::errc::bad_file_descriptor);
  std::error_code ec = write_all(fd_.get(), bytes);
  // Counts a piece only when all of it was written; after an error the file may hold more bytes
  // than written_ says.
  if (!ec) written_ += bytes.size();
  return ec;
}

// Copies from the current position of `fd` to its end. `max_bytes` limits the whole file,
// including earlier writes. `past_max` is set only when the limit is exceeded and is not cleared
// otherwise, so the caller must initialise it.
std::error_code AtomicFile::write_from(int fd, std::uint64_t max_bytes, bool* past_max) {
  std::string buf(256 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    // With a limit of 100 and 90 written there is room for 10: a read of 11 is refused before any
    // of it is written. The min keeps the room at 0, not wrapped, when written_ is already beyond
    // the limit.
    if (static_cast<std::uint64_t>(n) > max_bytes - std::min(max_bytes, written_)) {
      if (past_max != nullptr) *past_max = true;
      return std::make_error_code(std::errc::file_too_large);
    }
    if (std::error_code ec = write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return ec;
  }
}

// Has a lasting effect only where commit does not carry over the bits of a regular file it
// replaces.
std::error_code AtomicFile::set_mode(unsigned mode) {
  if (!fd_) return std::make_error_code(std::errc::bad_file_descriptor);
  if (::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) return last_error();
  return {};
}

// `target` is a path of its own and may lie in another folder than the temporary, but a rename
// cannot cross file systems.
std::optional<AtomicError> AtomicFile::commit(const fs::path& target, bool no_replace) {
  return finish(AT_FDCWD, target, no_replace);
}

std::optional<AtomicError> AtomicFile::commit_at(const std::string& name, bool no_replace) {
  // Only open_at sets the folder. After open_in this fails, but the temporary stays available for
  // commit().
  if (!dir_fd_) return AtomicError{AtomicStep::Temp, std::make_error_code(std::errc::bad_file_descriptor)};
  return finish(dir_fd_.get(), fs::path(name), no_replace);
}

std::optional<AtomicError> AtomicFile::finish(int to_dir, const fs::path& target, bool no_replace) {
  if (temp_.empty()) {
    return AtomicError{AtomicStep::Temp, std::make_error_code(std::errc::bad_file_descriptor)};
  }
  const int from_dir = dir_fd_ ? dir_fd_.get() : AT_FDCWD;
  // The first attempt syncs and closes the file; a retry finds synced_ set and goes straight to
  // the rename, since fd_ is closed by then.
  if (!synced_) {
    std::error_code ec;
    if (!no_replace) {
      struct stat st {};
      if (::fstatat(to_dir, target.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) &&
          ::fchmod(fd_.get(), st.st_mode & 07777) != 0) {
        ec = last_error();
      }
    }
    if (!ec && ::fsync(fd_.get()) != 0) ec = last_error();
    if (fd_.close() != 0 && !ec) ec = last_error();
    if (ec) {
      abort();
      return AtomicError{AtomicStep::Temp, ec};
    }
    synced_ = true;
  }
  if (rename_file(from_dir, temp_, to_dir, target, no_replace) != 0) {
    std::error_code ec = last_error();
    // With no_replace, a taken name keeps the finished temporary, so the caller can commit again
    // under another name. Other failures discard it.
    if (!(no_replace && ec == std::errc::file_exists)) abort();
    return AtomicError{AtomicStep::Replace, ec};
  }
  // Cleared before abort(), which would otherwise unlink the old name, by now perhaps another
  // file's. The folder sync must also precede abort(), since to_dir may be the descriptor that it
  // closes.
  temp_.clear();
  sync_dir(to_dir, to_dir == AT_FDCWD ? dir_of(target) : fs::path("."));
  abort();  // releases the folder
  return std::nullopt;
}

// May be called repeatedly and on an object that was never opened. The unlink comes before dir_fd_
// is reset because temp_ may be relative to that folder.
void AtomicFile::abort() {
  fd_.reset();
  if (!temp_.empty()) {
    ::unlinkat(dir_fd_ ? dir_fd_.get() : AT_FDCWD, temp_.c_str(), 0);
    temp_.clear();
  }
  dir_fd_.reset();
  written_ = 0;
  synced_ = false;
}

}  // namespace lv
