/*
 * Serves the page's commands that read, write, back up and list JSON files of the data directory,
 * and gives the core's own stores the same parsing, printing and replacing helpers. A command
 * checks the store name as text first, then opens a DataRoot and reaches the file from it, so that
 * links are judged before any content is read or replaced. Written text goes to a temporary that
 * then takes the target's place. Errno values and error codes are turned into CommandError texts
 * in the commands, while the write_json_atomic functions return their text and leave the throwing
 * to the caller. No state is kept between calls.
 */
#include "store/json_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // Each event except parse_error answers true, which tells the parser to go on, so the run ends
  // at the end of the text or at the first error.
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
    // Answering false stops the parse, so the place and message kept are those of the first error.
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
  // Without a closing "] " the message stays whole rather than losing a part that may matter.
  if (!msg.empty() && msg.front() == '[') {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  // Only a message that begins with "parse error" loses the text up to its first ": ", which is
  // the parser's own line and column. The message for a number out of range has no such beginning
  // and keeps all its words.
  if (starts_with(msg, "parse error")) {
    auto colon = msg.find(": ");
    if (colon != std::string::npos) msg.erase(0, colon + 2);
  }
  return msg;
}

// bare_message() drops the parser's wording of the place, and the suffix puts the place back,
// worked out from the byte position, so it is told once and in one form.
std::string located(std::string_view text, std::size_t position, std::string message) {
  // The parser counts the end of input as one more character.
  return bare_message(std::move(message)) + json_position_suffix(text, position);
}

// Call it straight after the failed system call: another call in between may change errno.
std::error_code errno_code() { return {errno, std::generic_category()}; }

constexpr const char* kStoreFileTooLarge = "数据文件超过 256MB，未写入";

// "tasks.json" gives "tasks", the 5 being the length of ".json"; a name without that ending is its
// own stem.
std::string stem_of(const std::string& file_name) {
  if (ends_with(file_name, ".json")) return file_name.substr(0, file_name.size() - 5);
  return file_name;
}

// The store name `raw` checked (a key file's name throws `secret_text`).
std::string store_name(const std::string& raw, const char* secret_text) {
  // The key-file test runs on the trimmed name that the grammar returned, not on `raw`. It judges
  // the spelling alone; a harmless-looking name whose file turns out to be a key file is refused
  // later, when the root answers kKeyFile or is_key_place() matches.
  const std::string name = safe_data_file_name(raw);
  if (is_secret_data_name(name)) throw CommandError(secret_text);
  return name;
}

// The text of a boundary refusal for the store name `name`: a link that
// leads out, at its folder or at the file itself.
std::string boundary_text(const DataRoot& root, const std::string& name, int err, const char* secret_text) {
  // The three tests narrow down: a key file takes the caller's own text, an ordinary errno the
  // system's, and only a link leading out needs the search below for the part to blame.
  if (err == kKeyFile) return secret_text;
  if (err != kLeadsOutside) return boundary_error(err).message();
  const auto slash = name.find('/');
  if (slash == std::string::npos) return kFileLinkedOut;
  Fd folder;
  // Opening just the folder, without making it, tells the two cases apart. For "chats/a.json" it
  // tries "chats": if that already leads outside, the folder is named, otherwise the file is.
  return root.open_folder_at(name.substr(0, slash), false, folder) == kLeadsOutside ? kFolderLinkedOut
                                                                                     : kFileLinkedOut;
}

// The reply's JSON text. A file in the stored form (keys in order, each once)
// already reads as the value the page is sent, so it is sent as it is:
// building its tree only to print it again is most of what a large file costs.
std::string read_data_json(AppContext&, const Args& args) {
  const std::string name = store_name(args.path("fileName"), kSecretNoRead);
  DataRoot root;
  open_data_root(root);
  Fd fd;
  struct stat st {};
  if (int err = root.open_file(name, fd, &st)) {
    // A missing file, or a missing folder on the way to it, reads as JSON null and not as an
    // error, so the page cannot tell it from a file that holds null.
    if (err == ENOENT || err == ENOTDIR) return "null";
    throw CommandError(boundary_text(root, name, err, kSecretNoRead));
  }
  std::string text;
  // The size is only a hint for the allocation. The read itself is given no practical limit:
  // kMaxStoreFileBytes bounds what is written, not what is read.
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  if (int err = read_bounded(fd.get(), UINT64_MAX, text)) throw CommandError(system_text(boundary_error(err)));
  // Checked ahead of both ways out, because the first one returns these very bytes.
  if (!is_valid_utf8(text)) throw CommandError(std::make_error_code(std::errc::illegal_byte_sequence).message());
  // Text that JsonSource does not accept, or whose keys are not in order, falls through to the
  // full parse, which either prints it anew or supplies the error text with its line and column.
  if (std::optional<JsonSource> source = JsonSource::parse(text); source && source->keys_in_order()) {
    return text;
  }
  try {
    return dump_compact(parse_stored_json(text).value);
  } catch (const ReadError& e) {
    throw CommandError(std::string("JSON 无法解析: ") + e.what());
  }
}

json write_data_json(AppContext&, const Args& args) {
  std::string raw = args.path("fileName");
  // Sent through the bridge, the value is printed from the message itself.
  std::optional<JsonSource> source = args.source("value");
  // Exactly one of the two is used: `source` when the message's own text is at hand, otherwise the
  // built value. args.any() is asked only in the second case.
  const json* value = source ? nullptr : &args.any("value");
  const std::string name = store_name(raw, kSecretNoWrite);
  DataRoot root;
  open_data_root(root);
  ResolveOptions options;
  // The first write to "chats/index.json" has to make "chats" itself.
  options.create_folders = true;
  Resolved where;
  int err = root.resolve(name, options, where);
  // Judged on the resolved folder and name, so a link inside the data directory that leads to a
  // key file or a core file counts as that file. Both tests need the `where` that a successful
  // resolve() filled, hence the !err in front.
  if (!err && root.is_key_place(where.folder.get(), where.name)) err = kKeyFile;
  if (!err && root.is_core_place(where.folder.get(), where.name)) throw CommandError(core_file_text("写入", where.name));
  // These errno values mean that the folder could not be made or entered, so they get the folder's
  // text; what is left after the boundary refusals is told as a failed temporary.
  if (err == ENOENT || err == ENOTDIR || err == EEXIST) {
    throw CommandError("无法创建数据目录: " + system_text(boundary_error(err)));
  }
  if (err == kKeyFile || err == kLeadsOutside) throw CommandError(boundary_text(root, name, err, kSecretNoWrite));
  if (err) throw CommandError("写入临时文件失败: " + system_text(boundary_error(err)));
  const int dir = where.folder.get();
  if (!source) {
    // The whole text exists before any file is opened, so a value past the limit leaves the disk
    // untouched.
    std::optional<std::string> text = dump_store_json(*value);
    if (!text) throw CommandError(kStoreFileTooLarge);
    if (auto failed = write_json_atomic_at(dir, where.name, [&](const PieceWriter& write) { return write(*text); })) {
      throw CommandError(*failed);
    }
    return nullptr;
  }
  // Printed straight into the temporary, which is dropped if the text
  // outgrows the bound.
  bool too_large = false;
  // print_pretty() answering false with `ec` clear means the bound was reached; with `ec` set,
  // writing a piece failed. Either way an error code goes back, so the unfinished text does not
  // replace the target. `too_large` is tested before `failed` below, since both are set then and
  // the page should get the size text.
  auto failed = write_json_atomic_at(dir, where.name, [&](const PieceWriter& write) {
    std::error_code ec;
    if (source->print_pretty(2, kMaxStoreFileBytes, write, ec)) return std::error_code();
    too_large = !ec;
    return ec ? ec : std::make_error_code(std::errc::file_too_large);
  });
  if (too_large) throw CommandError(kStoreFileTooLarge);
  if (failed) throw CommandError(*failed);
  return nullptr;
}

json backup_data_file(AppContext&, const Args& args) {
  const std::string name = store_name(args.path("fileName"), kSecretNoBackup);
  DataRoot root;
  open_data_root(root);
  Fd src;
  Resolved where;
  if (int err = root.open_file(name, src, nullptr, &where)) {
    if (err == kKeyFile || err == kLeadsOutside) throw CommandError(boundary_text(root, name, err, kSecretNoBackup));
    throw CommandError("要备份的文件不存在");
  }
  // The core-file test takes the name the open resolved to, not the one asked for.
  if (root.is_core_place(where.folder.get(), where.name)) throw CommandError(core_file_text("备份", where.name));
  // Beside the file read: where a link inside led.
  return backup_from(src.get(), where.folder.get(), where.name);
}

// The store names of the JSON files directly in one store folder ("chats"),
// sorted: a feature that keeps one file per record finds them again when its
// own list of them was lost. A folder not made yet has none.
json list_data_json(AppContext&, const Args& args) {
  // Trimmed here because the check below trims only the ends of the joined name: a blank after
  // "chats" would stand before the slash and be refused. That check is called for its throw alone.
  // An empty folder gives "/x.json" and "a/b" gives two slashes, and both are refused.
  const std::string folder(trim_unicode(args.path("folder")));
  // The folder part of a store name, as the store-name grammar has it.
  safe_data_file_name(folder + "/x.json");
  DataRoot root;
  open_data_root(root);
  Fd fd;
  if (int err = root.open_folder_at(folder, false, fd)) {
    if (err == ENOENT || err == ENOTDIR) return json::array();
    if (err == kLeadsOutside) throw CommandError(kFolderLinkedOut);
    throw CommandError(system_text(boundary_error(err)));
  }
  std::vector<FolderEntry> entries;
  if (int err = list_folder(fd.get(), entries)) throw CommandError(system_text(boundary_error(err)));
  std::vector<std::string> names;
  for (const auto& e : entries) {
    // Folders and names outside the file grammar are passed over without an error. "a.json" found
    // in "chats" is listed as "chats/a.json".
    if (!e.folder && is_safe_json_name(e.name)) names.push_back(folder + "/" + e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<std::string> dump_store_json(const json& value) {
  return dump_pretty_bounded(value, 2, kMaxStoreFileBytes);
}

// Bytes that are not valid UTF-8 become replacement characters instead of making dump() throw, and
// no size limit applies, unlike in dump_store_json().
std::string dump_pretty(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// Parses once in the normal case. Only after a failure is the text run through again with
// FailureProbe, to learn the byte position that the reported line and column come from. Nesting
// that is too deep is reported with its own text and no position, and so is an exception that the
// second run does not meet again as a parse error.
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
  DataRoot root;
  open_data_root(root);
  Fd fd;
  struct stat st {};
  // With own_name the core can read a key file that is asked for by its own name, while
  // read_data_json turns the same name away in store_name().
  if (int err = root.open_file_path(path, fd, &st, nullptr, /*own_name=*/true)) {
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    throw CommandError(err == kKeyFile ? std::string(kSecretNoRead) : boundary_error(err).message());
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  if (int err = read_bounded(fd.get(), UINT64_MAX, out)) throw CommandError(boundary_error(err).message());
  if (!is_valid_utf8(out)) throw CommandError(std::make_error_code(std::errc::illegal_byte_sequence).message());
  return out;
}

std::optional<std::string> write_json_atomic(const fs::path& target, std::string_view bytes) {
  // The text goes over as one piece, so both forms share the same checks and error texts.
  return write_json_atomic(target, [&](const PieceWriter& write) { return write(bytes); });
}

std::optional<std::string> write_json_atomic(const fs::path& target,
                                             const std::function<std::error_code(const PieceWriter&)>& produce) {
  std::string last = target.filename().string();
  // A target that ends in a slash has no file name and is refused here.
  if (last.empty() || !is_valid_utf8(last)) return std::string("路径无效");
  // A bare "a.json" has an empty parent, which open() would reject; "." stands for the current
  // folder.
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // The folder must exist already, as it is not made here. O_PATH gives a descriptor that serves
  // only as the base for the steps relative to it, and `dir` has to stay open until the write
  // returns.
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
    // The failed step picks the text: AtomicStep::Temp is told as a failed temporary, any other
    // step as a failed replacement.
    if (err->step == AtomicStep::Temp) return "写入临时文件失败: " + system_text(err->ec);
    return "替换数据文件失败: " + system_text(err->ec);
  }
  return std::nullopt;
}

std::string backup_file_name(std::string_view stem, std::time_t t) {
  // 28 bytes, measured on a sample: 8 for ".broken-", 15 for the stamp and 5 for ".json".
  constexpr std::size_t kStampBytes = std::string_view(".broken-20240229-235959.json").size();
  std::tm tm {};
  gmtime_r(&t, &tm);
  char stamp[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 1 with day 29 print as "20240229".
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A long stem is cut, so the backup's name still fits the file system.
  return std::string(cut_utf8(stem, kMaxFileNameBytes - kStampBytes)) + ".broken-" + stamp + ".json";
}

namespace {

// A clock set before 1970 counts as second 0 and gives the stamp "19700101-000000". The stamp is
// no finer than a second, so two backups of one file within a second share a name.
std::string backup_name_now(const std::string& last) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return backup_file_name(stem_of(last), secs < 0 ? 0 : static_cast<std::time_t>(secs));
}

}  // namespace

std::string backup_from(int src_fd, int dir_fd, const std::string& last) {
  if (last.empty() || !is_valid_utf8(last)) throw CommandError("路径无效");
  std::string name = backup_name_now(last);
  AtomicFile out;
  std::error_code ec = out.open_at(dir_fd);
  // Each step runs only while `ec` is clear, so the backup gets its final name only after the
  // whole copy has succeeded, and the first failure is the one reported.
  if (!ec) ec = out.write_from(src_fd);
  if (!ec) {
    if (auto err = out.commit_at(name)) ec = err->ec;
  }
  if (ec) throw CommandError("备份失败: " + system_text(ec));
  return name;
}

std::string backup_text_beside(const fs::path& target, std::string_view text) {
  std::string name = backup_name_now(target.filename().string());
  // Goes through write_data_file(), so `target` must lie in the data directory and its links are
  // judged again. Only the file name is returned, not the path.
  if (std::error_code ec = write_data_file(target.parent_path() / name, text)) {
    throw CommandError("备份失败: " + system_text(ec));
  }
  return name;
}

void register_json_store_commands(Dispatcher& d) {
  // Registered as text because read_data_json returns finished JSON; the others return a json
  // value.
  d.add_main_text("read_data_json", read_data_json);
  d.add_main("write_data_json", write_data_json);
  d.add_main("backup_data_file", backup_data_file);
  d.add_main("list_data_json", list_data_json);
}

}  // namespace lv
