#include "store/json_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "core/errors.hpp"
#include "bridge/record.hpp"
#include "core/atomic_file.hpp"
#include "store/files.hpp"
#include "store/paths.hpp"

namespace fs = std::filesystem;

namespace lv {

namespace {

// Finds where a parse failed, without building anything.
class FailureProbe : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    failed = true;
    this->position = position;
    message = ex.what();
    return false;
  }

  bool failed = false;
  std::size_t position = 0;
  std::string message;
};

// "[json.exception.parse_error.101] parse error at line 1, column 2: x" → "x".
std::string bare_message(std::string msg) {
  if (!msg.empty() && msg.front() == '[') {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  if (starts_with(msg, "parse error")) {
    auto colon = msg.find(": ");
    if (colon != std::string::npos) msg.erase(0, colon + 2);
  }
  return msg;
}

std::string located(std::string_view text, std::size_t position, std::string message) {
  // The parser counts the end of input as one more character.
  return bare_message(std::move(message)) + json_position_suffix(text, position);
}

std::error_code errno_code() { return {errno, std::generic_category()}; }

constexpr const char* kStoreFileTooLarge = "数据文件超过 256MB，未写入";

std::string stem_of(const std::string& file_name) {
  if (ends_with(file_name, ".json")) return file_name.substr(0, file_name.size() - 5);
  return file_name;
}

// A store file the page names: the folder that holds it, below the data
// directory and reached without links, and its name in that folder.
struct StoreFile {
  std::optional<Fd> dir;  // nullopt when missing and not created
  std::string file;
};

// Checks `raw` as a store name (a secret's name throws `secret_text`) and
// opens its folder, created when `create`; a link on the way throws
// `link_text`.
StoreFile open_store_file(const std::string& raw, bool create, const char* secret_text, const char* link_text) {
  const std::string name = safe_data_file_name(raw);
  if (is_secret_data_name(name)) throw CommandError(secret_text);
  BeneathRoot root;
  open_data_root(root);
  // At most one "/": the sub-folder before it.
  const auto slash = name.find('/');
  const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash);
  StoreFile out{std::nullopt, slash == std::string::npos ? name : name.substr(slash + 1)};
  Fd dir;
  if (int err = open_folder_below(root.fd(), folder, create, dir)) {
    if (err == ELOOP) throw CommandError(link_text);
    if (!create && (err == ENOENT || err == ENOTDIR)) return out;
    throw CommandError("无法创建数据目录: " + system_text(std::error_code(err, std::generic_category())));
  }
  out.dir = std::move(dir);
  return out;
}

// The reply's JSON text. A file in the stored form (keys in order, each once)
// already reads as the value the page is sent, so it is sent as it is:
// building its tree only to print it again is most of what a large file costs.
std::string read_data_json(AppContext&, const Args& args) {
  const StoreFile f = open_store_file(args.path("fileName"), false, kSecretNoRead, kLinkNoRead);
  if (!f.dir) return "null";
  struct stat st {};
  std::optional<std::string> text = read_text_at(f.dir->get(), f.file, &st);
  if (!text) return "null";
  if (is_secret_data_stat(st)) throw CommandError(kSecretNoRead);
  if (std::optional<JsonSource> source = JsonSource::parse(*text); source && source->keys_in_order()) {
    return std::move(*text);
  }
  try {
    return dump_compact(parse_stored_json(*text).value);
  } catch (const ReadError& e) {
    throw CommandError(std::string("JSON 无法解析: ") + e.what());
  }
}

json write_data_json(AppContext&, const Args& args) {
  std::string raw = args.path("fileName");
  // Sent through the bridge, the value is printed from the message itself.
  std::optional<JsonSource> source = args.source("value");
  const json* value = source ? nullptr : &args.any("value");
  const StoreFile f = open_store_file(raw, true, kSecretNoWrite, kLinkNoWrite);
  const int dir = f.dir->get();
  struct stat st {};
  if (::fstatat(dir, f.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) throw CommandError(kLinkNoWrite);
    if (is_secret_data_stat(st)) throw CommandError(kSecretNoWrite);
  }
  if (!source) {
    std::optional<std::string> text = dump_store_json(*value);
    if (!text) throw CommandError(kStoreFileTooLarge);
    if (auto err = write_json_atomic_at(dir, f.file, [&](const PieceWriter& write) { return write(*text); })) {
      throw CommandError(*err);
    }
    return nullptr;
  }
  // Printed straight into the temporary, which is dropped if the text
  // outgrows the bound.
  bool too_large = false;
  auto err = write_json_atomic_at(dir, f.file, [&](const PieceWriter& write) {
    std::error_code ec;
    if (source->print_pretty(2, kMaxStoreFileBytes, write, ec)) return std::error_code();
    too_large = !ec;
    return ec ? ec : std::make_error_code(std::errc::file_too_large);
  });
  if (too_large) throw CommandError(kStoreFileTooLarge);
  if (err) throw CommandError(*err);
  return nullptr;
}

json backup_data_file(AppContext&, const Args& args) {
  const StoreFile f = open_store_file(args.path("fileName"), false, kSecretNoBackup, kLinkNoRead);
  if (!f.dir) throw CommandError("要备份的文件不存在");
  return backup_in(f.dir->get(), f.file);
}

}  // namespace

std::optional<std::string> dump_store_json(const json& value) {
  return dump_pretty_bounded(value, 2, kMaxStoreFileBytes);
}

std::string dump_pretty(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

ParsedJson parse_stored_json(std::string_view text) {
  try {
    return parse_json_tracking_duplicates(text);
  } catch (const JsonTooDeep& e) {
    throw ReadError(e.what());
  } catch (const json::exception& first) {
    FailureProbe probe;
    json::sax_parse(text.begin(), text.end(), &probe);
    if (probe.failed) throw ReadError(located(text, probe.position, probe.message));
    throw ReadError(bare_message(first.what()));
  }
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

std::optional<std::string> read_text_if_present(const fs::path& path) {
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw CommandError(system_text(errno_code()));
  }
  Fd dir(fd);
  return read_text_at(dir.get(), path.filename().string());
}

std::optional<std::string> write_json_atomic(const fs::path& target, std::string_view bytes) {
  return write_json_atomic(target, [&](const PieceWriter& write) { return write(bytes); });
}

std::optional<std::string> write_json_atomic(const fs::path& target,
                                             const std::function<std::error_code(const PieceWriter&)>& produce) {
  std::string last = target.filename().string();
  if (last.empty() || !is_valid_utf8(last)) return std::string("路径无效");
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "写入临时文件失败: " + system_text(errno_code());
  Fd dir(fd);
  return write_json_atomic_at(dir.get(), last, produce);
}

std::optional<std::string> write_json_atomic_at(int dir_fd, const std::string& name,
                                                const std::function<std::error_code(const PieceWriter&)>& produce) {
  if (name.empty() || !is_valid_utf8(name)) return std::string("路径无效");
  AtomicWriteOptions options;
  options.clean_fixed_temp = true;
  if (auto err = write_file_atomic_at(dir_fd, name, produce, options)) {
    if (err->step == AtomicStep::Temp) return "写入临时文件失败: " + system_text(err->ec);
    return "替换数据文件失败: " + system_text(err->ec);
  }
  return std::nullopt;
}

std::string backup_file_name(std::string_view stem, std::time_t t) {
  constexpr std::size_t kStampBytes = std::string_view(".broken-20240229-235959.json").size();
  std::tm tm {};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A long stem is cut, so the backup's name still fits the file system.
  return std::string(cut_utf8(stem, kMaxFileNameBytes - kStampBytes)) + ".broken-" + stamp + ".json";
}

namespace {

std::string backup_name_now(const std::string& last) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return backup_file_name(stem_of(last), secs < 0 ? 0 : static_cast<std::time_t>(secs));
}

}  // namespace

std::string backup_in(int dir_fd, const std::string& last) {
  if (last.empty() || !is_valid_utf8(last)) throw CommandError("路径无效");
  Fd src;
  struct stat st {};
  if (int err = open_regular_at(dir_fd, last.c_str(), src, &st)) {
    if (err == ELOOP) throw CommandError(kLinkNoRead);
    throw CommandError("要备份的文件不存在");
  }
  // Their copies are the credential store's business: a backup here would be
  // a readable copy of the keys.
  if (is_secret_data_stat(st)) throw CommandError(kSecretNoBackup);
  std::string name = backup_name_now(last);
  AtomicFile out;
  std::error_code ec = out.open_at(dir_fd);
  if (!ec) ec = out.write_from(src.get());
  if (!ec) {
    if (auto err = out.commit_at(name)) ec = err->ec;
  }
  if (ec) throw CommandError("备份失败: " + system_text(ec));
  return name;
}

std::string backup_beside(const fs::path& target) {
  std::string last = target.filename().string();
  if (last.empty() || !is_valid_utf8(last)) throw CommandError("路径无效");
  if (is_secret_data_file(target)) throw CommandError(kSecretNoBackup);
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw CommandError("要备份的文件不存在");
  Fd dir(fd);
  return backup_in(dir.get(), last);
}

std::string backup_text_beside(const fs::path& target, std::string_view text) {
  std::string name = backup_name_now(target.filename().string());
  if (std::error_code ec = write_data_file_atomic(target.parent_path() / name, text)) {
    throw CommandError("备份失败: " + system_text(ec));
  }
  return name;
}

std::error_code copy_contents_into(AtomicFile& out, const fs::path& src) {
  // A FIFO swapped in for the file would block the read: only a regular
  // file is read, opened without waiting for a writer.
  int fd = ::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno_code();
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_code();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  return out.write_from(fd);
}

void register_json_store_commands(Dispatcher& d) {
  d.add_main_text("read_data_json", read_data_json);
  d.add_main("write_data_json", write_data_json);
  d.add_main("backup_data_file", backup_data_file);
}

}  // namespace lv
