#pragma once
// The app's one zip module, over libzip: a reader of an archive held in
// memory or on disk, a writer that builds one in memory, and one that writes
// it to a file. Template packs and LAN work packs both go through it.
//
// The reader takes stored and Deflate entries only, never encrypted ones,
// and inflates an entry only through a byte bound, so a header that lies
// about an entry's size cannot make it allocate more than the caller allows.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"

namespace lv::zip {

// The shared texts of every zip builder: the zip writer's own failure, or a
// system error while writing into the zip ("打包失败: {}"), and a file to
// pack that cannot be read ("读素材失败: {}").
std::string pack_failure(std::string_view detail);
std::string read_asset_failure(std::string_view detail);

enum class Fault {
  NotZip,    // the bytes are not a zip archive
  BadEntry,  // encrypted, another method, a link, or a broken local header
  TooLarge,  // the entry inflates past the caller's bound
  Corrupt,   // the data disagree with the declared size or CRC, or cannot be inflated
};

class ZipError : public std::runtime_error {
 public:
  ZipError(Fault fault, const std::string& detail) : std::runtime_error(detail), fault_(fault) {}
  Fault fault() const { return fault_; }

 private:
  Fault fault_;
};

struct EntryInfo {
  std::string name;     // as stored, with every "\" read as "/"
  std::uint64_t size;   // the uncompressed size the central directory declares
  bool readable;        // stored or Deflate, not encrypted, not a symbolic link
};

class Reader {
 public:
  // Opens `bytes`, which must outlive the reader. Throws ZipError(NotZip).
  explicit Reader(std::string_view bytes);
  // Opens the archive in `file`, read as it is needed. Throws ZipError(NotZip).
  static std::unique_ptr<Reader> open_file(const std::filesystem::path& file);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::size_t count() const;
  EntryInfo info(std::size_t index) const;
  // The entry's bytes, inflated through `max_bytes`. Throws ZipError:
  // BadEntry (not readable, or its local header is broken), TooLarge (more
  // than `max_bytes`, whatever the header says), Corrupt.
  std::string read(std::size_t index, std::uint64_t max_bytes) const;
  // The same, handing the bytes to `sink` piece by piece (at most 64 KiB
  // each) instead of keeping them; a sink's exception stops the read.
  void read_into(std::size_t index, std::uint64_t max_bytes,
                 const std::function<void(std::string_view)>& sink) const;

 private:
  Reader();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds an archive in memory. Every entry is a regular file compressed
// with Deflate at level 6, dated 1980-01-01 00:00, mode 0644.
class Writer {
 public:
  Writer();  // throws CommandError with pack_failure's text
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Adds an entry; a name already in the archive is refused. Throws
  // CommandError with pack_failure's text.
  void add(const std::string& name, std::string bytes);
  // The archive's bytes; the writer is spent afterwards. Throws as add().
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes an archive into a file, with the entries of Writer. Nothing is read
// or written before finish(): then libzip writes a temporary beside `target`
// and renames it over `target`; a failure leaves no temporary.
class FileWriter {
 public:
  explicit FileWriter(const std::filesystem::path& target);  // throws as Writer()
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void add(const std::string& name, std::string bytes);
  // An entry of the first `length` bytes of `fd`, an open, readable
  // file, read when the archive is finished (a shorter file fails finish()).
  void add_file(const std::string& name, Fd fd, std::uint64_t length);
  // Writes the archive. Throws CommandError with pack_failure's text.
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lv::zip
