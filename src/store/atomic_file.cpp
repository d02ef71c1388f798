/*
 * Replaces a file's whole contents under one process-wide lock. The first error is kept in one
 * code, which makes the later steps skip their work and leads to the clean-up before the return.
 */
#include "store/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace lv {

namespace {

// Writers of the same target share its ".tmp" name; one writer at a time.
std::mutex g_write_mutex;

std::error_code last_error() { return {errno, std::generic_category()}; }

// A write may take only part of the bytes, so the loop goes on from where the last one stopped.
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

}  // namespace

std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  unsigned mode) {
  std::lock_guard lock(g_write_mutex);
  std::filesystem::path tmp = target;
  tmp += ".tmp";

  struct stat existing {};
  bool has_existing = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, bytes);
  if (!ec && has_existing) {
    // The mode given to open is cut by the umask and ignored for a leftover ".tmp", so the old
    // bits are set outright.
    if (::fchmod(fd, existing.st_mode & 07777) != 0) ec = last_error();
  }
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(tmp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  // A bare file name has an empty parent, which means the current directory.
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace lv
