#include "core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.hpp"

namespace lv {

FileLock::FileLock(const std::filesystem::path& target) {
  std::filesystem::path lock = target.parent_path() / ("." + target.filename().string() + ".lock");
  fd_.reset(::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd_) {
    throw CommandError("无法锁定文件: " + std::error_code(errno, std::generic_category()).message());
  }
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    std::error_code ec(errno, std::generic_category());
    fd_.reset();
    throw CommandError("无法锁定文件: " + ec.message());
  }
}

}  // namespace lv
