#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <string>

namespace lv {

namespace {

// Writers of the same target share its ".tmp" name; one writer at a time.
std::mutex g_write_mutex;

std::error_code last_error() { return {errno, std::generic_category()}; }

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
std::optional<mode_t> existing_mode(const std::filesystem::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return std::nullopt;
}

void sync_dir(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

int rename_file(const std::filesystem::path& from, const std::filesystem::path& to, bool no_replace) {
  if (!no_replace) return ::rename(from.c_str(), to.c_str());
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

}  // namespace

std::optional<AtomicError> write_file_atomic_checked(const std::filesystem::path& target,
                                                     std::string_view bytes,
                                                     const AtomicWriteOptions& options) {
  std::lock_guard lock(g_write_mutex);
  std::filesystem::path tmp = options.temp;
  if (tmp.empty()) {
    tmp = target;
    tmp += ".tmp";
  }
  std::optional<mode_t> keep = existing_mode(target);

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
  if (fd < 0) return AtomicError{AtomicStep::Temp, last_error()};
  std::error_code ec = write_all(fd, bytes);
  if (!ec && keep) {
    if (::fchmod(fd, *keep) != 0) ec = last_error();
  }
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return AtomicError{AtomicStep::Temp, ec};
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ec = last_error();
    ::unlink(tmp.c_str());
    return AtomicError{AtomicStep::Replace, ec};
  }
  sync_dir(target);
  return std::nullopt;
}

std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  unsigned mode) {
  auto err = write_file_atomic_checked(target, bytes, AtomicWriteOptions{mode, {}});
  return err ? err->ec : std::error_code();
}

AtomicFile::~AtomicFile() { abort(); }

std::error_code AtomicFile::open_in(const std::filesystem::path& dir, unsigned mode) {
  abort();
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".lv-%016llx.part", static_cast<unsigned long long>(rng()));
    std::filesystem::path p = dir / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      fd_ = fd;
      temp_ = std::move(p);
      written_ = 0;
      synced_ = false;
      return {};
    }
    if (errno != EEXIST) return last_error();
  }
  return std::make_error_code(std::errc::file_exists);
}

std::error_code AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  std::error_code ec = write_all(fd_, bytes);
  if (!ec) written_ += bytes.size();
  return ec;
}

std::optional<AtomicError> AtomicFile::commit(const std::filesystem::path& target, bool no_replace) {
  if (temp_.empty()) {
    return AtomicError{AtomicStep::Temp, std::make_error_code(std::errc::bad_file_descriptor)};
  }
  if (!synced_) {
    std::error_code ec;
    if (std::optional<mode_t> keep = no_replace ? std::nullopt : existing_mode(target)) {
      if (::fchmod(fd_, *keep) != 0) ec = last_error();
    }
    if (!ec && ::fsync(fd_) != 0) ec = last_error();
    if (::close(fd_) != 0 && !ec) ec = last_error();
    fd_ = -1;
    if (ec) {
      abort();
      return AtomicError{AtomicStep::Temp, ec};
    }
    synced_ = true;
  }
  if (rename_file(temp_, target, no_replace) != 0) {
    std::error_code ec = last_error();
    if (!(no_replace && ec == std::errc::file_exists)) abort();
    return AtomicError{AtomicStep::Replace, ec};
  }
  temp_.clear();
  sync_dir(target);
  return std::nullopt;
}

void AtomicFile::abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  written_ = 0;
  synced_ = false;
}

}  // namespace lv
