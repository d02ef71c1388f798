#pragma once
// The one way the core writes a file: a temporary file beside the target,
// fsync, rename over the target, fsync of the directory. A crash or a full
// disk leaves either the old file or the new one, never a torn one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace lv {

// Writes `bytes` to `target` atomically; the temporary is `target` + ".tmp".
// `mode` applies to a newly created file (the umask is taken off as usual);
// an existing target keeps its permission bits. On failure the target is
// unchanged and no temporary is left behind.
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  unsigned mode = 0666);

// Which step of an atomic write failed: writing the temporary (create,
// write, fsync) or moving it over the target.
enum class AtomicStep { Temp, Replace };

struct AtomicError {
  AtomicStep step;
  std::error_code ec;
};

struct AtomicWriteOptions {
  unsigned mode = 0666;
  // The temporary's path, beside the target; empty means `target` + ".tmp".
  std::filesystem::path temp;
};

// write_file_atomic that also tells which step failed, for callers whose
// messages differ by step.
std::optional<AtomicError> write_file_atomic_checked(const std::filesystem::path& target,
                                                     std::string_view bytes,
                                                     const AtomicWriteOptions& options = {});

// The same writer for contents that arrive piece by piece (downloads, copies
// of large files): a uniquely named hidden temporary in the target's folder,
// moved over the target by commit(). Not committed means removed.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates a fresh temporary in `dir` (never an existing file).
  std::error_code open_in(const std::filesystem::path& dir, unsigned mode = 0666);
  std::error_code write(std::string_view bytes);

  // Flushes the temporary and renames it to `target`. With `no_replace` an
  // existing target is never overwritten: the commit then fails with EEXIST
  // and the temporary stays, so another target can be tried. Any other
  // failure removes the temporary. An existing target's permission bits
  // carry over to the new file.
  std::optional<AtomicError> commit(const std::filesystem::path& target, bool no_replace = false);

  // Removes the temporary (also done by the destructor unless committed).
  void abort();

  bool is_open() const { return fd_ >= 0 || !temp_.empty(); }
  const std::filesystem::path& temp_path() const { return temp_; }
  std::uint64_t bytes_written() const { return written_; }

 private:
  int fd_ = -1;
  std::filesystem::path temp_;
  std::uint64_t written_ = 0;
  bool synced_ = false;
};

}  // namespace lv
