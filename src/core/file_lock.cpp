/*
 * Takes an exclusive flock() on a hidden file beside the target, so replacing the target by a
 * rename does not disturb the lock. The lock lasts as long as the FileLock keeps its descriptor
 * open. The constructor waits and throws on failure, while try_take() answers at once with null.
 */
#include "core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.hpp"

namespace lv {

namespace {

// "/d/settings.json" is locked through "/d/.settings.json.lock"; O_NOFOLLOW makes a link under
// that name an error.
int open_lock_file(const std::filesystem::path& target) {
  const std::filesystem::path lock = target.parent_path() / ("." + target.filename().string() + ".lock");
  return ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

std::unique_ptr<FileLock> FileLock::try_take(const std::filesystem::path& target, std::error_code* error) {
  if (error != nullptr) error->clear();
  Fd fd(open_lock_file(target));
  if (!fd) {
    if (error != nullptr) *error = std::error_code(errno, std::generic_category());
    return nullptr;
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A lock held elsewhere is not an error: null comes back with `error` still clear.
    if (error != nullptr && errno != EWOULDBLOCK) *error = std::error_code(errno, std::generic_category());
    return nullptr;
  }
  return std::unique_ptr<FileLock>(new FileLock(std::move(fd)));
}

FileLock::FileLock(const std::filesystem::path& target) {
  fd_.reset(open_lock_file(target));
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
