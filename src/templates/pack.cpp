#include "templates/pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "base/text.hpp"
#include "core/atomic_file.hpp"
#include "core/errors.hpp"
#include "core/fd.hpp"
#include "core/zip.hpp"
#include "store/json_store.hpp"
#include "store/paths.hpp"

namespace lv::market {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAssetsPrefix = "assets/";
constexpr const char* kPackName = "pack.json";

std::string errno_text(int err) { return system_text(std::error_code(err, std::system_category())); }

std::string missing_asset(const ExportFile& f) { return "缺少素材 " + f.id; }

// Whether canonical `path` lies in the data directory's folder of template
// files, wherever that folder's own name leads (inside).
bool in_files_folder(const DataRoot& data, const fs::path& path) {
  fs::path files;
  Fd folder;
  return data.open_folder_at(kFilesDir, false, folder, O_PATH, &files) == 0 && is_within(files, path);
}

// The bytes of one file to pack: a file of the template files folder,
// reached as every file of the data directory is and checked on the
// descriptor read from (never a key file, never a FIFO waited on).
std::string read_asset(const ExportFile& f, const DataRoot& data) {
  Fd fd;
  struct stat st{};
  Resolved where;
  if (int err = data.open_file_path(std::string(trim_unicode(f.path)), fd, &st, &where)) {
    if (err == kKeyFile) throw CommandError(kSecretNoSend);
    if (err == ENOENT || err == ENOTDIR || err == EISDIR || err == kLeadsOutside || err == kNotRegularFile) {
      throw CommandError(missing_asset(f));
    }
    throw CommandError(zip::read_asset_failure(errno_text(err)));
  }
  if (!in_files_folder(data, where.path)) throw CommandError(missing_asset(f));
  if (static_cast<std::uint64_t>(st.st_size) > kEntryMaxBytes) throw CommandError(kEntryTooLarge);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CommandError(zip::read_asset_failure(errno_text(errno)));
    }
    if (n == 0) break;
    // A file that grew since its size was read is held to the same bound.
    if (static_cast<std::uint64_t>(n) > kEntryMaxBytes - bytes.size()) throw CommandError(kEntryTooLarge);
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

bool unsafe_name(std::string_view name) { return name.find("..") != std::string_view::npos || name.starts_with('/'); }

[[noreturn]] void write_failed(const std::error_code& ec) { throw CommandError("写临时文件失败: " + system_text(ec)); }

// The files an unpacking has written, removed again unless it ends well.
class WrittenFiles {
 public:
  explicit WrittenFiles(int dir_fd) : dir_fd_(dir_fd) {}
  ~WrittenFiles() {
    if (kept_) return;
    for (const std::string& name : names_) ::unlinkat(dir_fd_, name.c_str(), 0);
  }
  WrittenFiles(const WrittenFiles&) = delete;
  WrittenFiles& operator=(const WrittenFiles&) = delete;
  void add(const std::string& name) { names_.push_back(name); }
  void keep() { kept_ = true; }

 private:
  int dir_fd_;
  std::vector<std::string> names_;
  bool kept_ = false;
};

}  // namespace

ExportFile ExportFile::read(RecordReader& r) {
  ExportFile f;
  f.id = r.text("id");
  f.path = r.text("path");
  f.zip_path = r.text("zipPath");
  return f;
}

std::string zip_pack(const json& pack, const std::vector<ExportFile>& files) {
  DataRoot data;
  open_data_root(data);
  zip::Writer writer;
  writer.add(kPackName, pack.dump());
  for (const ExportFile& f : files) {
    std::string bytes = read_asset(f, data);
    const std::string name = starts_with(f.zip_path, kAssetsPrefix) ? f.zip_path : kAssetsPrefix + f.zip_path;
    writer.add(name, std::move(bytes));
  }
  std::string out = writer.finish();
  if (out.size() > kZipMaxBytes) throw CommandError(kZipTooLarge);
  return out;
}

ordered_json unpack(std::string_view zip_bytes, int folder_fd, const fs::path& folder) {
  std::optional<zip::Reader> reader;
  try {
    reader.emplace(zip_bytes);
  } catch (const zip::ZipError&) {
    throw CommandError("压缩包无效");
  }
  const std::size_t count = reader->count();
  std::vector<zip::EntryInfo> entries;
  entries.reserve(count);
  std::size_t assets = 0;
  try {
    for (std::size_t i = 0; i < count; ++i) {
      entries.push_back(reader->info(i));
      assets += starts_with(entries.back().name, kAssetsPrefix);
    }
  } catch (const zip::ZipError&) {
    throw CommandError("压缩包无效");
  }
  // Counted before anything is written: an install writes at most 40 files.
  if (assets > kMaxAssets) throw CommandError(kTooManyAssets);

  auto read_entry = [&](std::size_t i) -> std::string {
    try {
      return reader->read(i, kEntryMaxBytes);
    } catch (const zip::ZipError& err) {
      switch (err.fault()) {
        case zip::Fault::TooLarge: throw CommandError(kEntryTooLarge);
        case zip::Fault::Corrupt: throw CommandError("解压失败: " + std::string(err.what()));
        default: throw CommandError("压缩包无效");
      }
    }
  };

  // Every file goes into this folder by a name without "/", through its
  // descriptor, so nothing can land outside it.
  Fd dir(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) write_failed(std::error_code(errno, std::system_category()));
  // A zip refused at any entry, or for its pack, leaves nothing in the folder.
  WrittenFiles written(dir.get());

  std::optional<json> pack;
  ordered_json files = ordered_json::array();
  for (std::size_t i = 0; i < count; ++i) {
    const zip::EntryInfo& e = entries[i];
    if (!e.readable) throw CommandError("压缩包无效");
    if (unsafe_name(e.name)) throw CommandError("压缩包路径不对");
    if (e.size > kEntryMaxBytes) throw CommandError(kEntryTooLarge);
    const bool is_pack = e.name == kPackName;
    const bool is_asset = starts_with(e.name, kAssetsPrefix);
    if (!is_pack && !is_asset) continue;  // never inflated
    const std::string bytes = read_entry(i);
    if (is_pack) {
      try {
        pack = parse_json_tracking_duplicates(bytes).value;
      } catch (const std::exception&) {
        throw CommandError("pack.json 不是合法 JSON");
      }
      continue;
    }
    std::string flat = e.name;
    std::replace(flat.begin(), flat.end(), '/', '_');
    AtomicFile out;
    if (std::error_code ec = out.open_at(dir.get())) write_failed(ec);
    if (std::error_code ec = out.write(bytes)) write_failed(ec);
    if (auto err = out.commit_at(flat)) write_failed(err->ec);
    written.add(flat);
    files.push_back(ordered_json{{"zipPath", e.name}, {"path", (folder / flat).string()}});
  }
  if (!pack) throw CommandError("缺少 pack.json");
  written.keep();
  return ordered_json{{"pack", std::move(*pack)}, {"files", std::move(files)}};
}

}  // namespace lv::market
