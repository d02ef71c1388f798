#pragma once
// The one way the core writes a file: a fresh temporary beside the target,
// fsync, rename over the target, fsync of the directory. A crash or a full
// disk leaves either the old file or the new one, never a torn one.
//
// Temporaries are created new for every write (O_EXCL, O_NOFOLLOW) under a
// name no other writer uses, so a stale or planted file is never written
// through, and writers in several processes never share one. Temporaries a
// crash left behind are removed by a later write to the same target.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fd.hpp"
#include "core/pieces.hpp"

namespace lv {

// Which step of an atomic write failed: writing the temporary (create,
// write, fsync) or moving it over the target.
enum class AtomicStep { Temp, Replace };

struct AtomicError {
  AtomicStep step;
  std::error_code ec;
};

struct AtomicWriteOptions {
  // Permission bits of a new file (the umask is taken off as usual); an
  // existing target keeps its own.
  unsigned mode = 0666;
  // A key file: exactly 0600 from the temporary's first byte, whatever the
  // target had before.
  bool secret = false;
  // The temporary is prefix + target name + ".lv-" + random hex + suffix
  // (the target name cut to fit the file system's 255 bytes).
  std::string_view temp_prefix = "";
  std::string_view temp_suffix = ".tmp";
  // Also remove prefix + target name + suffix when stale: the fixed name an
  // earlier version of the app used. Only for files in the data directory,
  // where no file of the user's can have that name.
  bool clean_fixed_temp = false;
};

// Writes `bytes` to `target` atomically. On failure the target is unchanged
// and no temporary is left behind.
std::optional<AtomicError> write_file_atomic_checked(const std::filesystem::path& target,
                                                     std::string_view bytes,
                                                     const AtomicWriteOptions& options = {});

// The same for contents produced while they are written: `produce` hands
// the bytes to the writer it is given, piece by piece, and answers the
// first error (its own or the writer's), which fails the Temp step.
std::optional<AtomicError> write_file_atomic_produced(const std::filesystem::path& target,
                                                      const std::function<std::error_code(const PieceWriter&)>& produce,
                                                      const AtomicWriteOptions& options = {});

// The same in the folder `dir_fd` refers to (an O_PATH descriptor will do),
// `name` a file name in it: every step works relative to the descriptor, so
// a link swapped into the folder's path cannot redirect the file.
std::optional<AtomicError> write_file_atomic_at(int dir_fd, const std::string& name,
                                                const std::function<std::error_code(const PieceWriter&)>& produce,
                                                const AtomicWriteOptions& options = {});

// The same, for callers that need no step.
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  unsigned mode = 0666);

// The same for a file of the data directory (clean_fixed_temp set).
std::error_code write_data_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Longest file name the file systems we write to take.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// A temporary's name for `target` as described above, with `unique` in place
// of the random part.
std::string temp_name_for(std::string_view target_name, std::string_view prefix,
                          std::string_view suffix, std::string_view unique);

// Temporaries older than this are a crash's leftovers.
inline constexpr std::int64_t kStaleTempSeconds = 60;

// Removes from the folder `dir_fd` the temporaries a crash left there: the
// atomic writer's (its "{name}.lv-{12 hex}.tmp" a minute old) and
// AtomicFile's (".lv-{16 hex}.part" untouched for an hour). Only regular
// files with one name: nothing of another kind, no hard link, and nothing
// through a link. Best effort.
void remove_stale_temporaries(int dir_fd);

// The same writer for contents that arrive piece by piece (downloads, copies
// of large files): a uniquely named hidden temporary in the target's folder,
// moved over the target by commit(). Not committed means removed.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates a fresh temporary in `dir` (never an existing file). Stale
  // temporaries of this kind in `dir` (untouched for an hour: a download
  // writes as it goes) are removed first.
  std::error_code open_in(const std::filesystem::path& dir, unsigned mode = 0666);
  // The same in the folder `dir_fd` refers to (the descriptor is duplicated;
  // an O_PATH one will do). Every later step works relative to it, so a link
  // swapped into the folder's path meanwhile cannot redirect the file.
  std::error_code open_at(int dir_fd, unsigned mode = 0666);
  std::error_code write(std::string_view bytes);
  // Appends what `fd` holds from its offset to its end. Once more than
  // `max_bytes` would have been written in all it stops with EFBIG and sets
  // `*past_max` (a full disk's EFBIG leaves it unset).
  std::error_code write_from(int fd, std::uint64_t max_bytes = UINT64_MAX, bool* past_max = nullptr);
  // Sets the temporary's permission bits exactly (no umask).
  std::error_code set_mode(unsigned mode);

  // Flushes the temporary and renames it to `target`. With `no_replace` an
  // existing target is never overwritten: the commit then fails with EEXIST
  // and the temporary stays, so another target can be tried. Any other
  // failure removes the temporary. An existing target's permission bits
  // carry over to the new file.
  std::optional<AtomicError> commit(const std::filesystem::path& target, bool no_replace = false);
  // commit() after open_at(): `name` is a file name in that same folder.
  std::optional<AtomicError> commit_at(const std::string& name, bool no_replace = false);

  // Removes the temporary (also done by the destructor unless committed).
  void abort();

  bool is_open() const { return fd_ || !temp_.empty(); }
  // The temporary's path; after open_at() its name in that folder.
  const std::filesystem::path& temp_path() const { return temp_; }
  std::uint64_t bytes_written() const { return written_; }

 private:
  std::optional<AtomicError> finish(int to_dir, const std::filesystem::path& target, bool no_replace);

  Fd fd_;
  Fd dir_fd_;  // open_at's folder; none for open_in
  std::filesystem::path temp_;
  std::uint64_t written_ = 0;
  bool synced_ = false;
};

}  // namespace lv
