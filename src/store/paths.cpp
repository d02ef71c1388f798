/*
 * Decides which names and paths count as files of the data directory and opens them from there.
 * Store names are checked purely as text, whereas paths are resolved on disk, mostly through a
 * DataRoot that open_data_root() has opened on the canonical directory. The lower helpers answer
 * errno values mixed with a few codes of the app's own, and boundary_error() turns both kinds into
 * one error code with a readable text. The core's own writes run from write_data_file() through
 * locate_data_file(), which settles folder and name before the atomic write starts.
 */
#include "store/paths.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "core/atomic_file.hpp"
#include "core/data_root.hpp"
#include "core/errors.hpp"

namespace fs = std::filesystem;

namespace lv {

// ".json" alone is refused, as at least one character must precede it. Dots are allowed there, so
// "a.b.json" passes, and so does "a..b.json", which safe_data_file_name() refuses.
bool is_safe_json_name(std::string_view name) {
  if (name.size() <= 5 || !ends_with(name, ".json")) return false;
  for (char c : name.substr(0, name.size() - 5)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string safe_data_file_name(std::string_view raw) {
  const CommandError bad("非法的数据文件名");
  std::string_view name = trim_unicode(raw);
  if (name.find('\\') != std::string_view::npos) throw bad;
  // ".." is refused anywhere in the name, even between letters, because the character test further
  // down lets dots through.
  if (name.find("..") != std::string_view::npos || name.size() < 5 || !ends_with(name, ".json")) {
    throw bad;
  }
  auto slash = name.find('/');
  if (slash == std::string_view::npos) {
    if (!is_safe_json_name(name)) throw bad;
    return std::string(name);
  }
  std::string_view dir = name.substr(0, slash);
  std::string_view file = name.substr(slash + 1);
  // Splitting at the first slash leaves a second one in `file`, so a name is at most one folder
  // deep. "chats/index.json" splits into "chats" and "index.json".
  if (file.find('/') != std::string_view::npos || dir.empty()) throw bad;
  // Folder names are narrower than file names: "Chats/a.json" is refused for its capital letter.
  for (char c : dir) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) throw bad;
  }
  if (!is_safe_json_name(file)) throw bad;
  return std::string(name);
}

ConfinedPath confine_to(const fs::path& root, std::string_view raw) {
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  // A root that cannot be resolved answers Outside, so nothing counts as inside it.
  if (ec) return {Confinement::Outside, {}};
  fs::path canonical = fs::canonical(fs::path(std::string(trim_unicode(raw))), ec);
  // Missing stands for each failure to resolve `raw`, not just for absence. A relative `raw` is
  // resolved from the process's working directory.
  if (ec) return {Confinement::Missing, {}};
  return {is_within(canonical_root, canonical) ? Confinement::Inside : Confinement::Outside, canonical};
}

namespace {

// Gives texts to the boundary codes that are no errno, so they can travel in a std::error_code
// next to the system's.
class BoundaryCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "boundary"; }
  std::string message(int err) const override {
    switch (err) {
      case kLeadsOutside: return kFileLinkedOut;
      case kKeyFile: return "这是密钥文件";
      case kNotRegularFile: return kSpecialNoRead;
      default: return std::error_code(err, std::generic_category()).message();
    }
  }
};

}  // namespace

std::error_code boundary_error(int err) {
  // One static instance, since an error_code keeps a pointer to its category and categories are
  // compared by address.
  static const BoundaryCategory category;
  if (err == kLeadsOutside || err == kKeyFile || err == kNotRegularFile) return {err, category};
  return {err, std::generic_category()};
}

bool is_secret_data_stat(const struct stat& st) {
  DataRoot root;
  std::error_code ec;
  const fs::path data = fs::canonical(app_data_dir_path(), ec);
  // False is also the answer when the data directory cannot be resolved or opened.
  if (ec || root.open(data) != 0) return false;
  return root.is_key(st);
}

void open_data_root(DataRoot& root) {
  const fs::path dir = app_data_dir();
  std::error_code ec;
  // A link at the data directory itself is resolved first, so the root is opened on the real
  // folder.
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) throw CommandError("无法定位应用数据目录: " + ec.message());
  if (int err = root.open(canonical)) {
    throw CommandError("无法定位应用数据目录: " + std::error_code(err, std::generic_category()).message());
  }
}

Fd open_data_folder(const DataRoot& root, std::string_view relative, std::string_view failure, int flags,
                    fs::path* path) {
  Fd out;
  if (int err = root.open_folder_at(relative, true, out, flags, path)) {
    throw CommandError(std::string(failure) +
                       (err == kLeadsOutside ? std::string(kFolderLinkedOut) : boundary_error(err).message()));
  }
  return out;
}

int locate_data_file(const DataRoot& root, const fs::path& path, Resolved& out) {
  ResolveOptions options;
  options.create_folders = true;
  if (int err = root.resolve_path(path, options, out)) return err;
  // A path with no file name left, or one that names an existing folder, is refused before
  // anything tries to replace it.
  if (out.name.empty() || (out.exists && S_ISDIR(out.st.st_mode))) return EISDIR;
  // Under its own name a key file is its owner's; under any other it is nobody's to replace.
  const bool own_name = out.path.parent_path() == root.path() && out.path.filename() == path.filename() &&
                        is_key_file_name(out.name);
  // `own_name` needs three things: the file lies directly in the root, resolving kept the name
  // asked for, and that name is a key file's. A link "a.json" that leads to a key file fails the
  // second and gets kKeyFile.
  if (!own_name && root.is_key_place(out.folder.get(), out.name)) return kKeyFile;
  return 0;
}

std::error_code write_data_file(const fs::path& path, std::string_view bytes) {
  DataRoot root;
  try {
    open_data_root(root);
  } catch (const CommandError&) {
    // The exception's text does not fit an error code, so an unreachable data directory is told as
    // a missing file.
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  Resolved where;
  if (int err = locate_data_file(root, path, where)) return boundary_error(err);
  AtomicWriteOptions options;
  options.clean_fixed_temp = true;
  auto err = write_file_atomic_at(where.folder.get(), where.name,
                                  [&](const PieceWriter& write) { return write(bytes); }, options);
  return err ? err->ec : std::error_code();
}

void sweep_stale_temporaries() {
  // A data directory not made yet holds nothing, and is not made here.
  DataRoot root;
  std::error_code ec;
  const fs::path canonical = fs::canonical(app_data_dir_path(), ec);
  if (ec || root.open(canonical) != 0) return;
  // The root's own temporaries go first, then those one level down; deeper folders are not
  // entered.
  remove_stale_temporaries(root.fd());
  std::vector<FolderEntry> entries;
  if (list_folder(root.fd(), entries) != 0) return;
  for (const FolderEntry& e : entries) {
    const std::string& name = e.name;
    if (name == "library") continue;
    Fd folder;
    // Entries are not sorted by type beforehand: for a plain file or a link the open fails and the
    // entry is skipped.
    if (open_folder_below(root.fd(), name, false, folder) == 0) remove_stale_temporaries(folder.get());
  }
}

std::optional<std::string> read_text_at(int dir_fd, const std::string& name, struct stat* st_out) {
  Fd fd;
  struct stat st {};
  if (int err = open_regular_at(dir_fd, name.c_str(), fd, &st)) {
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    throw CommandError(boundary_error(err).message());
  }
  // Filled as soon as the file is open, so the caller has the status even if reading then throws;
  // when the file is missing it stays as it was.
  if (st_out != nullptr) *st_out = st;
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  if (int err = read_bounded(fd.get(), UINT64_MAX, out)) {
    throw CommandError(std::error_code(err, std::generic_category()).message());
  }
  if (!is_valid_utf8(out)) throw CommandError(std::make_error_code(std::errc::illegal_byte_sequence).message());
  return out;
}

}  // namespace lv
