/*
 * Builds and reads zip archives through libzip, turning its error codes and null returns into
 * exceptions: ZipError for reading, CommandError for packing. A reader opens an archive and checks
 * each entry's method, encryption and type before inflating it in bounded pieces. Both writers
 * share one path for adding entries, which only registers sources; the bytes are read and
 * compressed when finish() closes the archive, so whatever a source points at must live until
 * then. A null archive pointer marks a writer as spent, and later calls throw. Destructors discard
 * an archive that was not closed.
 */
#include "core/zip.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <list>

#include "core/errors.hpp"

namespace lv::zip {

namespace {

// 1980-01-01 00:00 in MS-DOS form: the year from 1980 in bits 9-15, the
// month in 5-8, the day in 0-4; the time is all zero bits.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
// Unix mode bits sit in the high 16 bits of the external attributes: a regular file with 0644 is
// octal 100644, or 0x81A4, so this is 0x81A40000. Reader::info shifts the same way back to find
// links.
constexpr zip_uint32_t kRegularFile0644 = (S_IFREG | 0644u) << 16;
constexpr int kDeflateLevel = 6;

// For failures that come as a bare code, with no archive to ask. The text belongs to `e`, so it is
// copied before zip_error_fini releases it.
std::string code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// Takes the text from the archive's last error, so `za` must still be open. It closes nothing: the
// owning writer's destructor discards the archive.
[[noreturn]] void pack_fail(zip_t* za) { throw CommandError(pack_failure(zip_strerror(za))); }

// Adds `src` as `name` with the settings every entry gets; frees `src` when
// the entry cannot be added.
void add_entry(zip_t* za, const std::string& name, zip_source_t* src) {
  // Without ZIP_FL_OVERWRITE a name already present makes this fail with a negative index instead
  // of replacing the earlier entry.
  const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    pack_fail(za);
  }
  const auto i = static_cast<zip_uint64_t>(index);
  // The archive owns `src` once the entry is added, so a failure from here on only throws; freeing
  // the source here as well would free it twice.
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kRegularFile0644) != 0) {
    pack_fail(za);
  }
}

// Adds an entry of `bytes`, which `held` keeps until libzip has read them
// when the archive is closed.
void add_bytes(zip_t* za, std::list<std::string>& held, const std::string& name, std::string bytes) {
  if (za == nullptr) throw CommandError(pack_failure(code_text(ZIP_ER_INVAL)));
  // A list never moves its elements, so the pointer given to libzip stays valid as more entries
  // are added. A vector could move its strings when it grows, and a short string's bytes move with
  // it.
  const std::string& data = held.emplace_back(std::move(bytes));
  // The last argument, 0, tells libzip not to free the buffer; `held` does that.
  zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
  if (s == nullptr) pack_fail(za);
  add_entry(za, name, s);
}

}  // namespace

std::string pack_failure(std::string_view detail) { return "打包失败: " + std::string(detail); }
std::string read_asset_failure(std::string_view detail) { return "读素材失败: " + std::string(detail); }

// ---- reader ----------------------------------------------------------------

struct Reader::Impl {
  // Stays null until an open succeeds. When open_file fails, a Reader is destroyed in that state,
  // hence the check in the destructor.
  zip_t* za = nullptr;
};

Reader::Reader(std::string_view bytes) : impl_(std::make_unique<Impl>()) {
  zip_error_t err;
  zip_error_init(&err);
  // libzip takes no bytes at all for a new, empty archive; here it is none.
  if (bytes.empty()) {
    zip_error_set(&err, ZIP_ER_NOZIP, 0);
    const std::string detail = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw ZipError(Fault::NotZip, detail);
  }
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src != nullptr) {
    impl_->za = zip_open_from_source(src, ZIP_RDONLY, &err);
    // A successful open hands `src` to the archive; after a failed one it is still ours to free.
    if (impl_->za == nullptr) zip_source_free(src);
  }
  const std::string detail = zip_error_strerror(&err);
  zip_error_fini(&err);
  if (impl_->za == nullptr) throw ZipError(Fault::NotZip, detail);
}

Reader::Reader() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<Reader> Reader::open_file(const std::filesystem::path& file) {
  std::unique_ptr<Reader> r(new Reader());
  int code = 0;
  // ZIP_CHECKCONS adds libzip's stricter consistency checks, so an archive whose headers disagree
  // is already refused here as NotZip. The in-memory constructor opens without them.
  r->impl_->za = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (r->impl_->za == nullptr) throw ZipError(Fault::NotZip, code_text(code));
  return r;
}

Reader::~Reader() {
  if (impl_->za != nullptr) zip_discard(impl_->za);
}

std::size_t Reader::count() const {
  const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  // A negative result would become a huge number in the cast, and a caller's loop would run far
  // past the end.
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

EntryInfo Reader::info(std::size_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->za, index, 0, &st) != 0) throw ZipError(Fault::BadEntry, zip_strerror(impl_->za));
  EntryInfo out;
  // libzip flags which fields it filled in. A missing name becomes empty and a missing size 0,
  // while a missing method or encryption field below makes the entry unreadable.
  out.name = (st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr ? st.name : "";
  std::replace(out.name.begin(), out.name.end(), '\\', '/');
  out.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  const bool method_ok = (st.valid & ZIP_STAT_COMP_METHOD) != 0 &&
                         (st.comp_method == ZIP_CM_STORE || st.comp_method == ZIP_CM_DEFLATE);
  const bool plain = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method == ZIP_EM_NONE;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  bool link = false;
  // The high bits are a file mode only when the entry was made on Unix. For example, 0xA1FF0000
  // shifts down to 0xA1FF, octal 120777, a symbolic link.
  if (zip_file_get_external_attributes(impl_->za, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX) {
    link = S_ISLNK(attributes >> 16);
  }
  out.readable = method_ok && plain && !link;
  return out;
}

std::string Reader::read(std::size_t index, std::uint64_t max_bytes) const {
  std::string out;
  // The declared size is only a hint, so the bound caps it: an entry that claims 4 GiB under a
  // bound of 1 MiB reserves 1 MiB.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(info(index).size, max_bytes)));
  read_into(index, max_bytes, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

// Pieces reach `sink` before the CRC and the total length are known, so a caller must drop what it
// received if this throws.
void Reader::read_into(std::size_t index, std::uint64_t max_bytes,
                       const std::function<void(std::string_view)>& sink) const {
  const EntryInfo entry = info(index);
  if (!entry.readable) throw ZipError(Fault::BadEntry, code_text(ZIP_ER_COMPNOTSUPP));
  zip_file_t* f = zip_fopen_index(impl_->za, index, 0);
  if (f == nullptr) throw ZipError(Fault::BadEntry, zip_strerror(impl_->za));
  // Closes the entry on every way out, including an exception from `sink`.
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{f};
  std::uint64_t done = 0;
  char buf[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) throw ZipError(Fault::Corrupt, zip_file_strerror(f));
    if (n == 0) break;
    const auto got = static_cast<std::uint64_t>(n);
    // `done` never passes `max_bytes`, so the subtraction cannot wrap, whereas `done + got` could.
    // With a bound of 100000, a first piece of 65536 leaves 34464, and a following piece of 40000
    // throws before the sink sees it.
    if (got > max_bytes - done) throw ZipError(Fault::TooLarge, code_text(ZIP_ER_INCONS));
    done += got;
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  // libzip checks the CRC at the end of the data; the length is ours to check.
  if (done != entry.size) throw ZipError(Fault::Corrupt, code_text(ZIP_ER_INCONS));
}

// ---- writer ----------------------------------------------------------------

struct Writer::Impl {
  // Holds a reference of its own beside the archive's, and is released separately in the
  // destructor.
  zip_source_t* src = nullptr;
  zip_t* za = nullptr;
  // libzip reads the entries' bytes only when the archive is closed.
  std::list<std::string> held;
};

Writer::Writer() : impl_(std::make_unique<Impl>()) {
  zip_error_t err;
  zip_error_init(&err);
  impl_->src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (impl_->src != nullptr) {
    impl_->za = zip_open_from_source(impl_->src, ZIP_TRUNCATE, &err);
    if (impl_->za == nullptr) {
      // A constructor that throws gets no destructor call, so the source must be freed here.
      zip_source_free(impl_->src);
      impl_->src = nullptr;
    }
  }
  const std::string detail = zip_error_strerror(&err);
  zip_error_fini(&err);
  if (impl_->za == nullptr) throw CommandError(pack_failure(detail));
  // Kept alive past zip_close, so the archive can be read back from it.
  zip_source_keep(impl_->src);
}

Writer::~Writer() {
  // Discarding drops the archive's reference to the source; the second call drops the one kept by
  // the constructor.
  if (impl_->za != nullptr) zip_discard(impl_->za);
  if (impl_->src != nullptr) zip_source_free(impl_->src);
}

void Writer::add(const std::string& name, std::string bytes) {
  add_bytes(impl_->za, impl_->held, name, std::move(bytes));
}

std::string Writer::finish() {
  zip_t* za = impl_->za;
  if (za == nullptr) throw CommandError(pack_failure(code_text(ZIP_ER_INVAL)));
  // All compression happens here. On failure the archive stays open and `za` stays set, so the
  // destructor still discards it.
  if (zip_close(za) != 0) pack_fail(za);
  // A successful close has freed the archive; the null keeps the destructor from discarding it
  // again and makes later add() or finish() calls throw.
  impl_->za = nullptr;
  // The entries' bytes have been read by now, so they are released before the output is allocated.
  impl_->held.clear();
  zip_source_t* src = impl_->src;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 || zip_source_open(src) != 0) {
    throw CommandError(pack_failure(zip_error_strerror(zip_source_error(src))));
  }
  std::string out(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t n = zip_source_read(src, out.data(), st.size);
  // Copied before the source is closed, while its error still describes the read.
  const std::string detail = n < 0 ? zip_error_strerror(zip_source_error(src)) : "";
  zip_source_close(src);
  // A short read counts as a failure too; it sets no error of its own, so ZIP_ER_READ supplies the
  // text.
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
    throw CommandError(pack_failure(n < 0 ? detail : code_text(ZIP_ER_READ)));
  }
  return out;
}

// ---- file writer -----------------------------------------------------------

struct FileWriter::Impl {
  zip_t* za = nullptr;
  std::list<std::string> held;
};

FileWriter::FileWriter(const std::filesystem::path& target) : impl_(std::make_unique<Impl>()) {
  int code = 0;
  impl_->za = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (impl_->za == nullptr) throw CommandError(pack_failure(code_text(code)));
}

FileWriter::~FileWriter() {
  // Without a successful finish() the pending entries are dropped and `target` is left as it was.
  if (impl_->za != nullptr) zip_discard(impl_->za);
}

void FileWriter::add(const std::string& name, std::string bytes) {
  add_bytes(impl_->za, impl_->held, name, std::move(bytes));
}

void FileWriter::add_file(const std::string& name, Fd fd, std::uint64_t length) {
  zip_t* za = impl_->za;
  if (za == nullptr) throw CommandError(pack_failure(code_text(ZIP_ER_INVAL)));
  // On failure the descriptor still belongs to `fd`, which is why release() comes only after the
  // check.
  FILE* file = ::fdopen(fd.get(), "rb");
  if (file == nullptr) throw CommandError(pack_failure(code_text(ZIP_ER_OPEN)));
  fd.release();  // the stream owns it now
  // To libzip a length of 0 means the whole file.
  if (length == 0) {
    std::fclose(file);
    add(name, std::string());
    return;
  }
  // libzip owns the stream once the source exists. A fixed length keeps a
  // file that grows meanwhile from passing the sizes chosen before.
  zip_source_t* s = zip_source_filep(za, file, 0, static_cast<zip_int64_t>(length));
  if (s == nullptr) {
    // No source was made, so libzip has not taken the stream and it must be closed here.
    std::fclose(file);
    pack_fail(za);
  }
  // The stream stays open until the archive is closed or discarded, so every non-empty file added
  // holds a descriptor until then.
  add_entry(za, name, s);
}

void FileWriter::finish() {
  zip_t* za = impl_->za;
  if (za == nullptr) throw CommandError(pack_failure(code_text(ZIP_ER_INVAL)));
  if (zip_close(za) != 0) pack_fail(za);
  impl_->za = nullptr;
  impl_->held.clear();
}

}  // namespace lv::zip
