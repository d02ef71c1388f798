#pragma once
// An advisory lock shared by every process of the app (the window, `serve`
// and `invoke` may run side by side): read-modify-write of a shared file
// holds it from the read to the write, so no acknowledged change is lost.
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/fd.hpp"

namespace lv {

class FileLock {
 public:
  // Blocks until `target`'s lock is held: flock(2) on the hidden
  // ".{name}.lock" beside it, which stays in place. Throws CommandError
  // ("无法锁定文件: …") when the lock file cannot be opened.
  explicit FileLock(const std::filesystem::path& target);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // The same without waiting: null while another process holds it, or
  // when the lock file cannot be opened (then `error`, when given, says why).
  static std::unique_ptr<FileLock> try_take(const std::filesystem::path& target, std::error_code* error = nullptr);

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it releases the lock
};

}  // namespace lv
