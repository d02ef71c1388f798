/*
 * Carries out the page's file commands: a handler checks its arguments, does the disk work and
 * answers JSON, and a failure leaves it as a CommandError holding the text to show. Saving,
 * deleting and writing to a user folder hold the target as an open folder plus a name, so the pair
 * tested against key files and the core's own files is the pair acted on. Copying in keeps one
 * descriptor on the source and commits the finished bytes under a fresh name. Nothing is
 * remembered between calls, so each command opens its folders anew. The functions after the
 * unnamed namespace supply the names and folders the handlers use.
 */
#include "store/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "core/errors.hpp"
#include "platform/opener.hpp"
#include "core/atomic_file.hpp"
#include "store/json_store.hpp"
#include "store/paths.hpp"
#include "core/data_root.hpp"

namespace fs = std::filesystem;

namespace lv {

namespace {

constexpr std::size_t kMaxNameBytes = 255;  // NAME_MAX of Linux file systems
// Extra draws after the first: copy_file_into_app_data tries nine names at most before it reports
// file_exists.
constexpr int kUniqueRedraws = 8;

// These are all ASCII, and a multi-byte UTF-8 character has no byte below 0x80, so callers may
// replace byte by byte without splitting a character.
bool is_unsafe_char(char c) {
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

// Call it before anything else can change errno, right in the failing branch.
std::error_code errno_code() { return {errno, std::generic_category()}; }

std::int64_t now_ns() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number once
  // unsigned.
  return ns < 0 ? 0 : ns;
}

// Lower case without padding: 255 gives "ff". A 64-bit value needs at most 16 digits and the
// terminator, so the buffer holds them all.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Whether something (a dangling link included) sits at `p`.
bool occupied(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Answers go out as JSON, which has to be UTF-8, while a Linux path may hold other bytes. For such
// a path the text differs from the real name, so use it for answers and not for opening files.
std::string path_text(const fs::path& p) { return to_utf8_lossy(p.string()); }

const std::string kBadBase64 = "图片数据不是合法的 base64";

// Works relative to an open folder, so renaming that folder's path meanwhile does not redirect the
// write. The default error_code tests false and means success.
std::error_code write_file_in(int dir_fd, const std::string& name, std::string_view bytes) {
  auto err = write_file_atomic_at(dir_fd, name, [&](const PieceWriter& write) { return write(bytes); });
  return err ? err->ec : std::error_code();
}

// Takes errno values; callers deal with results such as kKeyFile and kNotRegularFile before they
// get here.
std::string errno_text(int err) { return system_text(std::error_code(err, std::generic_category())); }

// Gives all the bytes or throws. Callers decode before they write, so bad base64 never leaves a
// partly written file.
std::string decode_contents(const std::string& text) {
  std::optional<std::string> bytes = base64_decode_strict(text);
  if (!bytes) throw CommandError(kBadBase64);
  return std::move(*bytes);
}

// Throws when writing `name` in `folder_fd` (a folder the user chose,
// anywhere) would touch a key file or one of the core's own files. Without
// a data directory there is none.
void refuse_data_place_anywhere(int folder_fd, const std::string& name) {
  DataRoot root;
  std::error_code ec;
  // canonical follows links and fails on a path that does not exist. That failure is how a missing
  // data directory shows, and the write then goes ahead.
  const fs::path data = fs::canonical(app_data_dir_path(), ec);
  if (ec || root.open(data) != 0) return;
  if (root.is_key_place(folder_fd, name)) throw CommandError(kSecretNoWrite);
  if (root.is_core_place(folder_fd, name)) throw CommandError(core_file_text("写入", name));
}

// The page's absolute user path: trimmed, beginning with "/".
std::optional<std::string> absolute_user_path(const std::string& raw) {
  // Trimming comes first, so " /home/u/a.png " passes; "a.png" and "~/a.png" do not, as a tilde is
  // not expanded.
  std::string p(trim_unicode(raw));
  if (p.empty() || p.front() != '/') return std::nullopt;
  return p;
}

// ---- commands -----------------------------------------------------------

json save_local_file(AppContext&, const Args& args) {
  std::string suggested = args.path("suggestedName");
  std::string contents = args.text("contentsBase64");
  std::optional<std::string> subdir = args.opt_path("subdirectory");
  // Opened before the contents are decoded, so a bad sub-directory is reported ahead of bad
  // base64.
  SaveDir dir = open_save_dir(subdir);
  // Separators become "_", which keeps the name a single component: "a/b.png" is saved as
  // "a_b.png".
  std::string name = replace_unsafe_chars(suggested);
  std::string bytes = decode_contents(contents);
  // Judged on the folder actually written to: a sub-directory may link to
  // the data directory itself.
  DataRoot root;
  open_data_root(root);
  if (root.is_key_place(dir.fd.get(), name)) throw CommandError(kSecretNoWrite);
  if (root.is_core_place(dir.fd.get(), name)) throw CommandError(core_file_text("写入", name));
  fs::path target = dir.path / name;
  if (std::error_code ec = write_file_in(dir.fd.get(), name, bytes)) {
    throw CommandError("写入文件失败: " + system_text(ec));
  }
  return path_text(target);
}

ordered_json copy_into_app_data(AppContext& ctx, const Args& args) {
  std::string src = args.path("src");
  std::string subdir = args.path("subdirectory");
  std::optional<std::uint64_t> max = args.opt_u64("maxBytes");
  return copy_file_into_app_data(ctx, src, subdir, max).to_json();
}

json read_app_data_file(AppContext&, const Args& args) {
  std::string raw = args.path("path");
  std::string path(trim_unicode(raw));
  DataRoot root;
  open_data_root(root);
  Fd fd;
  const std::string read_failed = "读文件失败: ";
  // The result mixes errno values with the core's own codes. The latter have no system text, so
  // each is given its message before errno_text takes the rest.
  if (int err = root.open_file_path(path, fd)) {
    if (err == ENOENT || err == ENOTDIR) throw CommandError("文件不存在");
    if (err == kLeadsOutside) {
      // What does not exist has no canonical form, wherever it was written.
      struct stat st {};
      // Only the wording depends on this stat; nothing is opened through it.
      if (::stat(path.c_str(), &st) != 0) throw CommandError("文件不存在");
      throw CommandError("只能读取应用数据目录内的文件");
    }
    if (err == kKeyFile) throw CommandError(kSecretNoRead);
    if (err == kNotRegularFile) throw CommandError(kSpecialNoRead);
    throw CommandError(read_failed + errno_text(err));
  }
  std::string bytes;
  // UINT64_MAX sets no practical limit: the whole file and its base64 text, a third longer, sit in
  // memory together.
  if (int err = read_bounded(fd.get(), UINT64_MAX, bytes)) throw CommandError(read_failed + errno_text(err));
  return base64_encode(bytes);
}

json delete_app_data_file(AppContext&, const Args& args) {
  std::string raw = args.path("path");
  std::string path(trim_unicode(raw));
  if (path.empty()) throw CommandError("路径无效");
  std::error_code ec;
  // exists follows links, so a dangling link counts as absent and stays where it is. An error
  // while looking counts as absent too.
  if (!fs::exists(fs::path(path), ec)) return nullptr;
  DataRoot root;
  open_data_root(root);
  // The entry the path leads to, a link inside followed to its target: a
  // link that leads in from elsewhere is never itself removed, and one
  // swapped in meanwhile is judged where it is met.
  Resolved where;
  if (int err = root.resolve_path(path, {}, where)) {
    if (err == kLeadsOutside) throw CommandError("只能删除应用数据目录内的文件");
    // The entry can vanish after the exists test above; that is the outcome asked for, so it is no
    // failure.
    if (err == ENOENT) return nullptr;
    throw CommandError("无法解析文件路径: " + system_text(boundary_error(err)));
  }
  if (!where.exists) return nullptr;
  // Without a name there is no entry in where.folder to unlink, so this is refused like a folder.
  if (where.name.empty() || S_ISDIR(where.st.st_mode)) throw CommandError("只能删除文件");
  // Two tests: the folder and name, then for a regular file its stat, which does not depend on the
  // name it was reached by.
  if (root.is_key_place(where.folder.get(), where.name) || (S_ISREG(where.st.st_mode) && root.is_key(where.st))) {
    throw CommandError(kSecretNoDelete);
  }
  if (root.is_core_place(where.folder.get(), where.name)) throw CommandError(core_file_text("删除", where.name));
  // Uses the very folder descriptor and name judged above. Flag 0 makes the call fail on a
  // directory, should one have taken the name since.
  if (::unlinkat(where.folder.get(), where.name.c_str(), 0) != 0) {
    throw CommandError("删除文件失败: " + system_text(errno_code()));
  }
  return nullptr;
}

// Answers one boolean per path in the order asked, so the page can match them by index. A blank,
// unresolved or missing path, a folder and a key file all give false instead of failing the whole
// call.
json app_data_files_exist(AppContext&, const Args& args) {
  std::vector<std::string> paths = args.path_list("paths");
  DataRoot root;
  open_data_root(root);
  json out = json::array();
  for (const auto& raw : paths) {
    std::string path(trim_unicode(raw));
    bool ok = false;
    Resolved where;
    if (!path.empty() && root.resolve_path(path, {}, where) == 0 && where.exists && !where.name.empty() &&
        S_ISREG(where.st.st_mode)) {
      ok = !root.is_key(where.st) && !root.is_key_place(where.folder.get(), where.name);
    }
    out.push_back(ok);
  }
  return out;
}

json write_user_file(AppContext&, const Args& args) {
  std::string raw = args.path("path");
  std::string contents = args.text("contentsBase64");
  std::optional<std::string> path = absolute_user_path(raw);
  if (!path) throw CommandError("保存路径无效");
  // Decoded before the folder is created, so bad base64 leaves no new directories behind.
  std::string bytes = decode_contents(contents);
  fs::path target(*path);
  fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw CommandError("无法创建保存目录: " + system_text(ec));
  }
  // "/home/u/" has the parent "/home/u" and an empty filename, so it is refused as naming no file.
  const std::string name = target.filename().native();
  if (name.empty() || !is_valid_utf8(name)) throw CommandError("写入文件失败: 路径无效");
  // O_PATH needs no read permission on the folder and is enough as a base for the calls below.
  // Links are followed here, so the check sees the folder they lead to.
  Fd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw CommandError("写入文件失败: " + system_text(errno_code()));
  // The user's folder may be the data directory itself, or lead there: the
  // folder written to is the one judged.
  refuse_data_place_anywhere(folder.get(), name);
  if (std::error_code ec = write_file_in(folder.get(), name, bytes)) {
    throw CommandError("写入文件失败: " + system_text(ec));
  }
  return nullptr;
}

// Keeps what follows the last separator of either kind, then strips dots from both ends, so the
// result is neither hidden nor "..". "C:\pics\a:b.png" becomes "a_b.png"; "/tmp/" and "..." have
// nothing left and become "image.png".
std::string clean_user_file_name(std::string_view raw) {
  auto cut = raw.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? raw : raw.substr(cut + 1));
  for (char& c : name) {
    if (is_unsafe_char(c)) c = '_';
  }
  std::string_view v = trim_unicode(name);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  return v.empty() ? std::string("image.png") : std::string(v);
}

// Finds a free name but reserves nothing: no file is created, so the answer holds only until
// something else takes the name.
json unique_user_file(AppContext&, const Args& args) {
  std::string raw_dir = args.path("dir");
  std::string raw_name = args.path("fileName");
  std::optional<std::string> dir_text = absolute_user_path(raw_dir);
  if (!dir_text) throw CommandError("目录无效");
  fs::path dir(*dir_text);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw CommandError("无法创建保存目录: " + system_text(ec));

  // The page writes the answer with write_user_file: leave room for its temporary.
  std::string name = shorten_file_name(clean_user_file_name(raw_name), kMadeNameMaxBytes);
  // Split at the last dot: "a.tar.gz" gives "a.tar" and ".gz", so the next name tried is "a.tar
  // (1).gz".
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);

  if (!occupied(dir / name)) return path_text(dir / name);
  for (int i = 1; i <= 9999; ++i) {
    std::string suffix = " (" + std::to_string(i) + ")";
    std::string candidate = stem + suffix + ext;
    if (candidate.size() > kMadeNameMaxBytes) {
      // Cut the stem, so the number and the extension survive.
      std::size_t tail = suffix.size() + ext.size();
      candidate = tail < kMadeNameMaxBytes
                      ? shorten_file_name(stem, kMadeNameMaxBytes - tail) + suffix + ext
                      : shorten_file_name(candidate, kMadeNameMaxBytes);
    }
    if (!occupied(dir / candidate)) return path_text(dir / candidate);
  }
  throw CommandError("目录里同名文件太多");
}

json system_download_dir_cmd(AppContext&, const Args&) { return system_download_dir(); }

void open_folder(AppContext& ctx, const fs::path& dir) {
  // The optional holds a message on failure and is empty on success.
  if (auto err = open_with_system(ctx.runtime(), dir.string())) {
    throw CommandError("无法打开文件夹: " + *err);
  }
}

json open_user_dir(AppContext& ctx, const Args& args) {
  std::string raw = args.path("path");
  std::optional<std::string> path = absolute_user_path(raw);
  if (!path) throw CommandError("目录无效");
  std::error_code ec;
  // A missing path, a plain file and a failed lookup all end in the same message, as ec is not
  // looked at.
  if (!fs::is_directory(fs::path(*path), ec)) throw CommandError("目录不存在");
  open_folder(ctx, *path);
  return nullptr;
}

json open_data_dir(AppContext& ctx, const Args&) {
  open_folder(ctx, app_data_dir());
  return nullptr;
}

}  // namespace

// Compares with std::errc conditions, so codes of the system and the generic category match alike.
std::string describe_io_error(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return "文件不在了";
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return "没有权限，文件可能只读或正被别的程序占用";
  }
  return system_text(ec);
}

// Swaps one byte for one byte, so the length stays the same and a size limit may be applied before
// or after.
std::string replace_unsafe_chars(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (is_unsafe_char(c)) c = '_';
  }
  return out;
}

std::string shorten_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  // Steps back while the first byte dropped is a UTF-8 continuation byte. "a图" has 4 bytes: a
  // limit of 3 moves back to 1 and leaves "a".
  auto cut_at_boundary = [](std::string_view s, std::size_t n) {
    while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n));
  };
  // With a limit of 20, "holiday-pictures-2024.png" (25 bytes) keeps ".png" and 16 bytes of stem:
  // "holiday-pictures.png". A dot in front starts no extension, and an extension longer than half
  // the limit is cut like other text.
  auto dot = name.rfind('.');
  // An extension is kept when it is short enough to leave room for a stem.
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= max_bytes / 2) {
    std::string_view ext = name.substr(dot);
    return cut_at_boundary(name.substr(0, dot), max_bytes - ext.size()) + std::string(ext);
  }
  return cut_at_boundary(name, max_bytes);
}

std::string unique_file_name_at(std::string_view name, std::int64_t ns) {
  auto total = static_cast<std::uint64_t>(ns < 0 ? 0 : ns);
  // For ns = 1'000'000'000 this is 1000 ms and a remainder of 1435, so "a.png" becomes
  // "3e8-59b-a.png". The second part tells apart names made within one millisecond, but two times
  // can still share it, so a caller must handle a taken name.
  std::string prefix = hex(total / 1'000'000) + "-" + hex(total % 65535) + "-";
  // The prefix has at most 11 + 1 + 4 + 1 = 17 bytes, which leaves the name 234 or more and keeps
  // the subtraction from wrapping.
  return prefix + shorten_file_name(replace_unsafe_chars(name), kMadeNameMaxBytes - prefix.size());
}

std::string unique_file_name(std::string_view name) { return unique_file_name_at(name, now_ns()); }

// The allowed characters include neither "/" nor ".", so the value cannot climb out of the data
// directory. An absent value is treated like an empty one.
SaveDir open_save_dir(const std::optional<std::string>& subdir) {
  if (subdir) {
    for (char c : *subdir) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) throw CommandError("非法的保存目录");
    }
  }
  return open_data_subdir(subdir.value_or(std::string()));
}

SaveDir open_data_subdir(const std::string& subdir) {
  DataRoot root;
  open_data_root(root);
  SaveDir out;
  // path builds the text answered to the page; the file work goes through fd.
  out.path = app_data_dir();
  if (!subdir.empty()) out.path /= subdir;
  out.fd = open_data_folder(root, subdir, "无法创建输出目录: ");
  return out;
}

ordered_json CopiedFile::to_json() const {
  ordered_json o = ordered_json::object();
  o["path"] = path;
  o["size"] = size;
  o["name"] = name;
  return o;
}

CopiedFile copy_file_into_app_data(AppContext&, std::string_view raw_src, std::string_view subdir,
                                   std::optional<std::uint64_t> max_bytes, std::optional<std::string> given_name) {
  fs::path src(std::string(trim_unicode(raw_src)));
  // One descriptor for the checks and the bytes: the file judged is the
  // file copied, whatever a link on its way does meanwhile.
  Fd in;
  struct stat st {};
  if (int err = open_regular_path(src, in, &st)) {
    if (err == ENOENT || err == ENOTDIR || err == EISDIR || err == kNotRegularFile) {
      throw CommandError("源不是普通文件");
    }
    throw CommandError("无法读取源文件: " + errno_text(err));
  }
  // Without this a key could be copied to an ordinary name and read from there. The stat comes
  // from the open file, so a link to a key is caught as well.
  if (is_secret_data_stat(st)) throw CommandError(kSecretNoCopy);
  auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly the limit passes. The message rounds to whole units of 1048576 bytes:
  // 20971520 gives "20MB", 1500000 gives "1MB".
  if (max_bytes && size > *max_bytes) {
    auto mb = std::llround(static_cast<double>(*max_bytes) / 1048576.0);
    throw CommandError("文件超过 " + std::to_string(mb) + "MB");
  }
  app_data_dir();  // its failure comes before the folder's
  // Stricter than open_save_dir: upper case, "_" and the empty name are refused here.
  bool subdir_ok = !subdir.empty();
  for (char c : subdir) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) subdir_ok = false;
  }
  if (!subdir_ok) throw CommandError("非法的保存目录");
  SaveDir dir = open_data_subdir(std::string(subdir));
  std::error_code ec;

  std::string name = given_name ? std::move(*given_name) : src.filename().string();
  // The name goes into both the stored name and the JSON answer, so an empty or non-UTF-8 one is
  // replaced.
  if (name.empty() || !is_valid_utf8(name)) name = "file";

  // The bytes are written once, before a name is chosen; the loop below repeats only the naming.
  AtomicFile out;
  if ((ec = out.open_at(dir.fd.get()))) throw CommandError("拷贝文件失败: " + system_text(ec));
  if ((ec = out.write_from(in.get()))) throw CommandError("拷贝文件失败: " + system_text(ec));
  // The first name and up to eight redraws; a taken name is never
  // overwritten, even by a copy racing with this one.
  for (int draw = 0; draw <= kUniqueRedraws; ++draw) {
    // Reads the clock again on each draw, which is what makes a new candidate differ.
    const std::string candidate = unique_file_name(name);
    struct stat taken {};
    // A first look that skips names already taken, dangling links included. The no_replace commit
    // has the final say, and its file_exists just leads to the next draw.
    if (::fstatat(dir.fd.get(), candidate.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
    auto err = out.commit_at(candidate, /*no_replace=*/true);
    if (!err) return CopiedFile{path_text(dir.path / candidate), size, name};
    if (err->ec != std::errc::file_exists) throw CommandError("拷贝文件失败: " + system_text(err->ec));
  }
  throw CommandError("拷贝文件失败: " + system_text(std::make_error_code(std::errc::file_exists)));
}

std::string system_download_dir() {
  // user-dirs.dirs may have changed since the last call.
  g_reload_user_special_dirs_cache();
  if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    // A value that is not absolute is passed over and HOME is tried instead.
    if (xdg[0] == '/') return to_utf8_lossy(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') throw CommandError("找不到本机下载目录");
  // The folder is neither tested nor created here, so a caller must expect that it may not exist.
  return path_text(fs::path(home) / "Downloads");
}

// The strings are the names the page calls; changing one breaks its callers, while a handler may
// be renamed freely.
void register_file_commands(Dispatcher& d) {
  d.add_main("save_local_file", save_local_file);
  d.add_main("copy_into_app_data", copy_into_app_data);
  d.add_main("read_app_data_file", read_app_data_file);
  d.add_main("delete_app_data_file", delete_app_data_file);
  d.add_main("app_data_files_exist", app_data_files_exist);
  d.add_main("write_user_file", write_user_file);
  d.add_main("unique_user_file", unique_user_file);
  d.add_main("system_download_dir", system_download_dir_cmd);
  d.add_main("open_user_dir", open_user_dir);
  d.add_main("open_data_dir", open_data_dir);
}

}  // namespace lv
