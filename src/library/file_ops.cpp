// The file operations: mkdir, rename, move, delete, import, read text and
// reveal. Checks run on paths in the order the page's texts depend on; the
// change itself is made through descriptors reached without links
// (library/beneath.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "core/atomic_file.hpp"
#include "core/context.hpp"
#include "core/errors.hpp"
#include "library/commands.hpp"
#include "library/config.hpp"
#include "library/scan.hpp"
#include "platform/opener.hpp"
#include "store/paths.hpp"

namespace lv::library {

namespace {

// The limit is 52,428,800 bytes and is inclusive: the size tests refuse with >, so a file of
// exactly that size passes.
constexpr std::uint64_t kMaxBytes = 50ull * 1024 * 1024;
// Counted in code points, not bytes: 200,000 Chinese characters of three bytes each are 600,000
// bytes and still pass.
constexpr std::size_t kMaxChars = 200'000;
const char* const kTaken = "这里已经有同名文件";
const char* const kTooBig = "超过 50MB";

// stat follows links, so a link counts as what it points to and a link to nowhere reads as absent.
// `occupied` uses lstat because it has to see the link itself.
bool status_of(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

bool is_folder(const fs::path& p) {
  struct stat st {};
  return status_of(p, st) && S_ISDIR(st.st_mode);
}

// Anything at `p`, a link to nowhere included: a new entry never goes
// through a link.
bool occupied(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Text for checks and comparisons. The calls that touch an existing entry use the native bytes
// instead, so a name that is not UTF-8 still reaches the right file.
std::string file_name_text(const fs::path& p) { return to_utf8_lossy(p.filename().native()); }

// "a/b/c.txt" gives "c.txt"; a path without a slash is its own last segment.
std::string last_segment(const std::string& relative) {
  auto slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

constexpr const char* kSecretNoRename = "密钥文件不能改名";
constexpr const char* kSecretNoMove = "密钥文件不能移动";

// A key file reached under another name (a hard link in the library) is
// neither renamed, moved nor deleted.
void refuse_key_file(const fs::path& entry, const char* text) {
  // The file is judged by its stat data, not its name. When lstat fails nothing is thrown here: an
  // entry that is gone is left for the caller's later steps to report.
  struct stat st {};
  if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_secret_data_stat(st)) throw CommandError(text);
}

// Callers run this after the change on disk, so a refused rename or move leaves the favourites as
// they were. Equal paths return before the lock is taken, and library.json is not rewritten.
void move_favorites(const std::string& old_path, const std::string& new_path) {
  if (old_path == new_path) return;
  update_config([&](LibraryConfig& c) {
    rewrite_favorites(c.favorites, old_path, new_path);
    apply_favorites_version(c);
  });
}

// An existing folder to create in, or "文件夹不存在".
fs::path target_folder(const fs::path& root, const std::string& relative) {
  fs::path dir = resolve_inside(root, relative);
  if (!is_folder(dir)) throw CommandError("文件夹不存在");
  return dir;
}

// Writes a new file `name` in canonical folder `dir` from what `fill` puts
// into the temporary: it appears whole under its name or not at all, and
// never replaces anything.
template <class Fill>
LibraryNode create_file(const RootDir& rd, const fs::path& dir, const std::string& name, Fill fill) {
  // The temporary is opened in the destination folder itself, so the commit only has to give it a
  // name there. If `fill` throws, the commit is never reached and no entry called `name` appears.
  // A file that takes the name after the caller's `occupied` check makes the commit fail.
  Fd folder = rd.folder(dir);
  AtomicFile out;
  if (std::error_code ec = out.open_at(folder.get())) throw_os_error(ec.value());
  fill(out);
  if (auto err = out.commit_at(name, /*no_replace=*/true)) throw_os_error(err->ec.value());
  return node_from(rd, dir / name);
}

ordered_json library_mkdir(AppContext& ctx, const Args& args) {
  std::string relative = args.path("relative");
  std::string name = args.path("name");
  LoadedRoot loaded = require_root(ctx);
  // The name is validated before the parent is looked at, so a bad name in a missing folder
  // reports the name.
  const std::string clean = validate_name(name);
  const fs::path parent = resolve_inside(loaded.root, relative);
  if (!is_folder(parent)) throw CommandError("文件夹不存在");
  if (occupied(parent / clean)) throw CommandError(kTaken);
  RootDir rd(loaded.root);
  Fd folder = rd.folder(parent);
  // The checks above give the page its own texts; if the name is taken between them and this call,
  // mkdirat fails with EEXIST and replaces nothing. The mode 0777 is narrowed by the process's
  // umask.
  if (::mkdirat(folder.get(), clean.c_str(), 0777) != 0) throw_os_error(errno);
  return node_from(rd, parent / clean).to_json();
}

json library_rename(AppContext& ctx, const Args& args) {
  std::string relative = args.path("relative");
  std::string name = args.path("name");
  LoadedRoot loaded = require_root(ctx);
  const char* const kRoot = "不能改素材库根目录的名字";
  if (trim_unicode(relative).empty()) throw CommandError(kRoot);
  const fs::path entry = resolve_inside(loaded.root, relative);
  const std::string clean = validate_name(name);
  refuse_key_file(entry, kSecretNoRename);
  // An entry that already bears the cleaned name is not touched on disk, and the checks for a
  // taken name are skipped, since they would find the entry itself.
  if (file_name_text(entry) != clean) {
    const fs::path parent = entry.parent_path();
    // Should a path that is not blank still resolve to the root, its parent lies outside the
    // library and the rename is refused here. An entry equal to its own parent is the top of the
    // file system.
    if (parent == entry || !is_within(loaded.root, parent)) throw CommandError(kRoot);
    if (occupied(parent / clean)) throw CommandError(kTaken);
    RootDir rd(loaded.root);
    Fd folder = rd.folder(parent);
    // Both ends use the same folder descriptor, so the entry cannot leave its folder. The result
    // is an errno value, 0 for success; a name taken since the check is an error, not a
    // replacement.
    if (int err = rename_no_replace(folder.get(), entry.filename().c_str(), folder.get(), clean.c_str())) {
      throw_os_error(err);
    }
  }
  const std::string old_path = normal_form(relative);
  auto slash = old_path.rfind('/');
  // Only the last segment changes: "a/b.txt" renamed to "c.txt" becomes "a/c.txt", and "b.txt" at
  // the top becomes plain "c.txt".
  const std::string new_path = slash == std::string::npos ? clean : old_path.substr(0, slash) + "/" + clean;
  move_favorites(old_path, new_path);
  return nullptr;
}

json library_move(AppContext& ctx, const Args& args) {
  std::string relative = args.path("relative");
  std::string dest = args.path("dest");
  LoadedRoot loaded = require_root(ctx);
  if (trim_unicode(relative).empty()) throw CommandError("不能移动素材库根目录");
  const fs::path source = resolve_inside(loaded.root, relative);
  const fs::path folder = resolve_inside(loaded.root, dest);
  if (!is_folder(folder)) throw CommandError("目标文件夹不存在");
  refuse_key_file(source, kSecretNoMove);
  // A folder cannot go below itself: moving "a" into "a/b" stops here with its own text instead of
  // a system error. A plain file skips the test.
  if (is_folder(source) && is_within(source, folder)) throw CommandError("不能移到自己里面");
  if (!source.has_filename()) throw CommandError("名字不能为空");
  const fs::path target = folder / source.filename();
  bool already_there = target == source;  // a link to nowhere moved onto itself
  if (!already_there && occupied(target)) {
    // The name is taken, but perhaps by a link to the very entry being moved. If the target
    // resolves to the source, nothing moves on disk and only the favourites are rewritten. A link
    // that cannot be resolved sets `ec` and counts as a different entry.
    std::error_code ec;
    const fs::path canonical = fs::canonical(target, ec);
    already_there = !ec && canonical == source;
    if (!already_there) throw CommandError(kTaken);
  }
  if (!already_there) {
    RootDir rd(loaded.root);
    // Source and destination folders are each held by a descriptor while the entry moves, and its
    // native name is kept byte for byte.
    Fd from = rd.folder(source.parent_path());
    Fd to = rd.folder(folder);
    const std::string n = source.filename().native();
    if (int err = rename_no_replace(from.get(), n.c_str(), to.get(), n.c_str())) throw_os_error(err);
  }
  const std::string old_path = normal_form(relative);
  const std::string moved = last_segment(old_path);
  const std::string dest_form = normal_form(dest);
  // An empty destination form is the root, which takes no leading slash: "a/b.txt" moved to "c"
  // becomes "c/b.txt", moved to the root "b.txt".
  move_favorites(old_path, dest_form.empty() ? moved : dest_form + "/" + moved);
  return nullptr;
}

json library_delete(AppContext& ctx, const Args& args) {
  std::string relative = args.path("relative");
  LoadedRoot loaded = require_root(ctx);
  const char* const kRoot = "不能删除素材库根目录";
  if (trim_unicode(relative).empty()) throw CommandError(kRoot);
  const fs::path entry = resolve_inside(loaded.root, relative);
  // The blank test above looks at the text; this one looks at the resolved path, so the root is
  // refused however it was written.
  if (!is_within(loaded.root, entry) || entry == loaded.root) throw CommandError(kRoot);
  struct stat st {};
  if (status_of(entry, st)) {
    // Only folders and regular files are deleted; a pipe, socket or device is refused.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) throw CommandError("无法删除");
    refuse_key_file(entry, kSecretNoDelete);
    RootDir rd(loaded.root);
    Fd parent = rd.folder(entry.parent_path());
    const std::string n = entry.filename().native();
    // Neither call follows a link: one swapped in is removed itself, or
    // stops the walk, and what it points to is never touched.
    int err = S_ISDIR(st.st_mode) ? remove_tree_at(parent.get(), n.c_str())
                                  : (::unlinkat(parent.get(), n.c_str(), 0) == 0 ? 0 : errno);
    // Thrown before library.json is touched, so a failed delete leaves the favourites in place.
    if (err) throw_os_error(err);
  }
  // Otherwise nothing is there to delete (a link to nowhere stays).
  const std::string old_path = normal_form(relative);
  // This also runs when nothing was on disk, so favourites of an entry that vanished by other
  // means are dropped too. Passing no new path drops the entry and everything below it.
  update_config([&](LibraryConfig& c) {
    rewrite_favorites(c.favorites, old_path, std::nullopt);
    apply_favorites_version(c);
  });
  const std::string& last = loaded.last_relative;
  // The slash keeps siblings apart: deleting "a" forgets a last folder of "a" or "a/b", but not
  // "ab".
  if (!last.empty() && (last == old_path || last.starts_with(old_path + "/"))) {
    update_config([](LibraryConfig& c) {
      c.last_relative.reset();
      apply_open_version(c);
    });
  }
  return nullptr;
}

LibraryNode import_bytes(const LoadedRoot& loaded, const std::string& relative,
                         const std::optional<std::string>& file_name, const std::string& base64) {
  std::optional<std::string> bytes = base64_decode_strict(base64);
  if (!bytes) throw CommandError("文件数据不是合法的 base64");
  // Measured after decoding, since base64 text is about a third longer than the bytes it carries.
  if (bytes->size() > kMaxBytes) throw CommandError(kTooBig);
  const std::string clean = validate_name(file_name.value_or(""));
  const fs::path dir = target_folder(loaded.root, relative);
  if (occupied(dir / clean)) throw CommandError(kTaken);
  RootDir rd(loaded.root);
  return create_file(rd, dir, clean, [&](AtomicFile& out) {
    if (std::error_code ec = out.write(*bytes)) throw_os_error(ec.value());
  });
}

LibraryNode import_path(const LoadedRoot& loaded, const std::string& relative,
                        const std::optional<std::string>& src_path) {
  const std::string raw(trim_unicode(src_path.value_or("")));
  if (raw.empty()) throw CommandError("没有可导入的文件");
  struct stat st {};
  // The type is tested before the path is made canonical, so a missing source gets this text and
  // not a system error.
  if (!status_of(raw, st) || !S_ISREG(st.st_mode)) throw CommandError("源不是普通文件");
  std::error_code ec;
  // A link is followed to its end, so the copy is named after the link's target and not after the
  // link.
  const fs::path source = fs::canonical(fs::path(raw), ec);
  if (ec) throw_os_error(ec.value());
  if (!status_of(source, st)) throw_os_error(errno);
  // An early refusal by path, before the name and the folder are judged; the size is tested again
  // on the open file.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes) throw CommandError(kTooBig);
  const std::string name = file_name_text(source);
  if (name.empty()) throw CommandError("名字不能为空");
  const std::string clean = validate_name(name);
  const fs::path dir = target_folder(loaded.root, relative);
  if (occupied(dir / clean)) throw CommandError(kTaken);

  // One descriptor for the checks and the bytes: the file that was looked
  // at is the file that is copied.
  Fd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) throw_os_error(errno);
  // The path may have changed since it was looked at, so type and size are tested again on the
  // descriptor. O_NONBLOCK keeps the open from waiting for a writer if a pipe has taken the file's
  // place; S_ISREG then refuses it.
  if (::fstat(in.get(), &st) != 0) throw_os_error(errno);
  if (!S_ISREG(st.st_mode)) throw CommandError("源不是普通文件");
  if (is_secret_data_stat(st)) throw CommandError(kSecretNoCopy);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes) throw CommandError(kTooBig);
  RootDir rd(loaded.root);
  return create_file(rd, dir, clean, [&](AtomicFile& out) {
    // `past_max` tells running over the limit from a system failure, as both come back as an error
    // code.
    bool past_max = false;
    if (std::error_code e = out.write_from(in.get(), kMaxBytes, &past_max)) {
      if (past_max) throw CommandError(kTooBig);  // it grew since it was measured
      throw_os_error(e.value());
    }
    // Set before the commit, so the file already has its permissions when its name appears. The
    // mask keeps read, write and execute bits and drops set-user-ID, set-group-ID and sticky.
    if (std::error_code e = out.set_mode(st.st_mode & 0777)) throw_os_error(e.value());
  });
}

ordered_json library_import(AppContext& ctx, const Args& args) {
  std::string relative = args.path("relative");
  std::optional<std::string> file_name = args.opt_path("fileName");
  std::optional<std::string> base64 = args.opt_text("bytesBase64");
  std::optional<std::string> src_path = args.opt_path("srcPath");
  LoadedRoot loaded = require_root(ctx);
  // Bytes win when both forms are sent. Blank text counts as no bytes and falls through to
  // `srcPath`.
  if (base64 && !trim_unicode(*base64).empty()) {
    return import_bytes(loaded, relative, file_name, *base64).to_json();
  }
  return import_path(loaded, relative, src_path).to_json();
}

std::size_t count_chars(std::string_view utf8) {
  std::size_t n = 0;
  // Continuation bytes of UTF-8 have the form 10xxxxxx and are skipped, so each character counts
  // once, at its first byte: "a中" is 61 E4 B8 AD and counts 2. The input has to be valid UTF-8.
  for (char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

json library_read_text(AppContext& ctx, const Args& args) {
  std::string relative = args.path("relative");
  LoadedRoot loaded = require_root(ctx);
  const fs::path path = resolve_inside(loaded.root, relative);
  const char* const kNotFile = "不是文件";
  struct stat st {};
  if (!status_of(path, st) || !S_ISREG(st.st_mode)) throw CommandError(kNotFile);
  // The kind is decided by the file name alone, before anything is opened.
  if (kind_of(file_name_text(path)) != "text") throw CommandError("不是文本");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes) throw CommandError(kTooBig);

  RootDir rd(loaded.root);
  Fd parent = rd.folder(path.parent_path());
  Fd file(::openat(parent.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // O_NOFOLLOW makes the open fail if the last part of the path has become a link since it was
  // resolved.
  if (!file) throw_os_error(errno);
  // From here on the tests concern the open file, whatever happens to its name; the earlier ones
  // by path only settled which text is reported first.
  if (::fstat(file.get(), &st) != 0) throw_os_error(errno);
  if (!S_ISREG(st.st_mode)) throw CommandError(kNotFile);
  // A hard link of a key file in the library is still the key file.
  if (is_secret_data_stat(st)) throw CommandError(kSecretNoRead);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes) throw CommandError(kTooBig);
  std::string bytes;
  // The read is bounded as well, because the file can grow after fstat; EFBIG reports that.
  if (int err = read_bounded(file.get(), kMaxBytes, bytes)) {
    if (err == EFBIG) throw CommandError(kTooBig);
    throw_os_error(err);
  }
  std::string text = to_utf8_lossy(bytes);
  // Counted on the converted text, because `count_chars` relies on well-formed UTF-8.
  if (count_chars(text) > kMaxChars) throw CommandError("文本太长");
  return text;
}

json library_reveal(AppContext& ctx, const Args& args) {
  std::string relative = args.path("relative");
  LoadedRoot loaded = require_root(ctx);
  const fs::path path = resolve_inside(loaded.root, relative);
  struct stat st {};
  if (!status_of(path, st)) throw CommandError("文件不存在");
  // An empty result is success; a value is the errno of the failure. The last argument tells a
  // regular file from a folder.
  if (std::optional<int> err = reveal_in_folder(ctx.runtime(), path.native(), S_ISREG(st.st_mode))) {
    throw CommandError("无法打开文件夹: " + os_error_text(*err));
  }
  return nullptr;
}

}  // namespace

// The handlers have internal linkage, so this table is their only way out: a new command has to be
// added here to be reachable.
void register_file_commands(Dispatcher& d) {
  d.add_main("library_mkdir", library_mkdir);
  d.add_main("library_rename", library_rename);
  d.add_main("library_move", library_move);
  d.add_main("library_delete", library_delete);
  d.add_main("library_import", library_import);
  d.add_main("library_read_text", library_read_text);
  d.add_main("library_reveal", library_reveal);
}

}  // namespace lv::library
