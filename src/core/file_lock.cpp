#include "core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.hpp"

namespace lv {

FileLock::FileLock(const std::filesystem::path& target) {
  std::filesystem::path lock = target.parent_path() / ("." + target.filename().string() + ".lock");
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    throw CommandError("无法锁定文件: " + std::error_code(errno, std::generic_category()).message());
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    std::error_code ec(errno, std::generic_category());
    ::close(fd_);
    fd_ = -1;
    throw CommandError("无法锁定文件: " + ec.message());
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace lv
