/*
 * Turns a work and the files it names into a zip, and such a zip back into a work with its files
 * in this device's data directory. Going out, write_pack_file resets the run state, has pack_files
 * choose files and map paths to placeholders, rewrites the payload by that map and writes the
 * entries. Coming in, unpack_and_copy checks the archive's directory, extracts it, validates the
 * manifest, copies the files and runs the same rewrite from placeholders to new paths. The checks
 * must stay ahead of the steps that rely on them.
 */
#include "lan/work_pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/atomic_file.hpp"
#include "core/errors.hpp"
#include "core/fd.hpp"
#include "core/zip.hpp"
#include "store/files.hpp"
#include "store/json_store.hpp"
#include "store/paths.hpp"

namespace fs = std::filesystem;

namespace lv::lan {

namespace {

// In the order a path is tested against them.
constexpr std::array<const char*, 4> kPackFolders = {"grid-files", "canvas-files", "outputs", "refs"};

// Entries may inflate to these sizes at most.
constexpr std::uint64_t kPackJsonLimit = 64ULL << 20;
// manifest.json, payload.json and the most files a manifest may list.
constexpr std::size_t kPackMaxEntries = kPackMaxFiles + 2;
// Longer digit runs name no index a manifest can hold.
constexpr std::size_t kMaxIndexDigits = 19;


std::string lossy(const fs::path& p) { return to_utf8_lossy(p.string()); }

// The folder of `folders` whose "/name/" occurs in `text` first in their order.
std::optional<std::string> folder_in(std::string_view text) {
  // The order of the list decides, not the place in the text: "/refs/a/outputs/b" gives "outputs".
  // The slashes on both sides keep "/old-outputs/x" from matching, and a relative "outputs/x" does
  // not match either.
  for (const char* folder : kPackFolders) {
    if (text.find("/" + std::string(folder) + "/") != std::string_view::npos) return std::string(folder);
  }
  return std::nullopt;
}

bool is_pack_folder(std::string_view name) {
  for (const char* folder : kPackFolders) {
    if (name == folder) return true;
  }
  return false;
}

void collect_into(const json& v, std::vector<std::string>& out) {
  if (v.is_array()) {
    for (const json& e : v) collect_into(e, out);
  } else if (v.is_object()) {
    auto it = v.find("path");
    if (it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      out.push_back(it->get<std::string>());
    }
    for (const auto& [key, member] : v.items()) collect_into(member, out);
  }
}

// Clears what the receiving device must not take over: "path" texts that do
// not name one of `made`, and every text "dir".
void blank_foreign(json& v, const std::set<std::string>& made) {
  if (v.is_array()) {
    for (json& e : v) blank_foreign(e, made);
  } else if (v.is_object()) {
    for (auto& [key, member] : v.items()) {
      // Runs after the placeholders were replaced, so a "path" that is still a placeholder, or one
      // the sender made up, is not in `made` and goes.
      if (member.is_string() && ((key == "path" && !made.count(member.get_ref<const std::string&>())) || key == "dir")) {
        member = "";
      }
      blank_foreign(member, made);
    }
  }
}

// ---- reading a pack ---------------------------------------------------------------

enum class EntryRole { Manifest, Payload, File };

// Gives the part an entry plays, or nullopt for a name a pack may not hold. Demanding digits alone
// after "files/" keeps slashes and dots out of the name extract_entries later creates on disk.
std::optional<EntryRole> role_of(std::string_view name) {
  if (name == "manifest.json") return EntryRole::Manifest;
  if (name == "payload.json") return EntryRole::Payload;
  constexpr std::string_view prefix = "files/";
  if (!starts_with(name, prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > kMaxIndexDigits) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return EntryRole::File;
}

[[noreturn]] void bad_pack() { throw CommandError(kBadPackText); }
[[noreturn]] void too_big() { throw CommandError(kTooBigText); }

// Checks the whole directory before a byte is inflated: the count, the
// names, repeats, links and encryption, and the declared sizes.
void check_entries(const zip::Reader& reader) {
  const std::size_t count = reader.count();
  if (count > kPackMaxEntries) bad_pack();
  std::set<std::string> names;
  std::uint64_t files_total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const zip::EntryInfo entry = reader.info(i);
    const std::optional<EntryRole> role = role_of(entry.name);
    // insert reports a repeat, so a pack has at most one manifest and one payload. That both are
    // present is only found out in parse_pack_json.
    if (!role || !entry.readable || !names.insert(entry.name).second) bad_pack();
    if (*role == EntryRole::File) {
      // files_total never passes the limit, so the subtraction cannot wrap, and no sum has to be
      // formed that could. With 2,000,000,000 bytes counted, an entry of 147,483,648 still fits
      // and one byte more does not.
      if (entry.size > kPackFileLimit || entry.size > kPackFileLimit - files_total) too_big();
      files_total += entry.size;
    } else if (entry.size > kPackJsonLimit) {
      too_big();
    }
  }
}

json parse_pack_json(const std::optional<std::string>& text) {
  if (!text) bad_pack();
  try {
    return parse_json_tracking_duplicates(*text).value;
  } catch (const std::exception&) {
    bad_pack();
  }
}

struct Extracted {
  std::optional<std::string> manifest;
  std::optional<std::string> payload;
};

// Inflates every entry: the two JSON texts into memory, each file into a
// fresh file of `files_dir`. No entry inflates past its declared size,
// which check_entries has bounded.
Extracted extract_entries(const zip::Reader& reader, const fs::path& files_dir) {
  Extracted out;
  std::error_code ec;
  fs::create_directories(files_dir, ec);
  if (ec) throw CommandError(system_text(ec));
  for (std::size_t i = 0; i < reader.count(); ++i) {
    const zip::EntryInfo entry = reader.info(i);
    // Dereferenced without a test because check_entries refused the names that have no role; this
    // function must not run before it.
    const EntryRole role = *role_of(entry.name);
    try {
      if (role == EntryRole::File) {
        AtomicFile file;
        if ((ec = file.open_in(files_dir))) throw CommandError(system_text(ec));
        reader.read_into(i, entry.size, [&file](std::string_view piece) {
          if (std::error_code wec = file.write(piece)) throw CommandError(system_text(wec));
        });
        const std::string name = entry.name.substr(entry.name.find('/') + 1);
        if (auto err = file.commit(files_dir / name, /*no_replace=*/true)) throw CommandError(system_text(err->ec));
      } else {
        (role == EntryRole::Manifest ? out.manifest : out.payload) = reader.read(i, entry.size);
      }
    } catch (const zip::ZipError&) {
      bad_pack();
    }
  }
  return out;
}

// One manifest item on its way to a copy. With an empty source the folder and name stay empty too,
// and the placeholder ends as "".
struct CarriedFile {
  std::string placeholder;
  fs::path source;  // empty: not in the archive
  std::string dest_dir;
  std::string name;
};

// The manifest's files, checked whole before anything is copied.
std::vector<CarriedFile> carried_files(const json& manifest, const fs::path& files_dir) {
  std::vector<CarriedFile> out;
  auto listed = manifest.find("files");
  if (listed == manifest.end() || !listed->is_array()) return out;
  if (listed->size() > kPackMaxFiles) bad_pack();
  std::set<std::uint64_t> seen;
  for (const json& item : *listed) {
    // An item without an unsigned index counts as 9999. Two of them therefore collide below and
    // the pack is refused, while a single one just looks for an extracted file 9999.
    std::uint64_t index = 9999;
    const json* field = item.is_object() && item.contains("index") ? &item["index"] : nullptr;
    if (field != nullptr && field->is_number_unsigned()) index = field->get<std::uint64_t>();
    if (!seen.insert(index).second) bad_pack();
    CarriedFile f;
    f.placeholder = kPlaceholderPrefix + std::to_string(index);
    const fs::path source = files_dir / std::to_string(index);
    struct stat st {};
    // lstat looks at the name itself, so a link is not followed to its target. A file the archive
    // lacks is no error, and since the loop goes on here its destDir is not checked.
    if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      out.push_back(std::move(f));
      continue;
    }
    f.source = source;
    auto dir = item.is_object() ? item.find("destDir") : item.end();
    if (!item.is_object() || dir == item.end() || !dir->is_string() ||
        !is_pack_folder(dir->get_ref<const std::string&>())) {
      throw CommandError("非法的保存目录");
    }
    f.dest_dir = dir->get<std::string>();
    auto name = item.find("name");
    f.name = name != item.end() && name->is_string() ? name->get<std::string>() : "file";
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// ---- kinds and manifest -----------------------------------------------------------------

std::optional<WorkKind> parse_work_kind(std::string_view text) {
  if (text == "grid-row") return WorkKind::GridRow;
  if (text == "canvas-graph") return WorkKind::CanvasGraph;
  return std::nullopt;
}

// This, work_kind_key and parse_work_kind must change together: both texts fall to the canvas
// answer for whatever is not a grid row.
const char* work_kind_text(WorkKind kind) { return kind == WorkKind::GridRow ? "grid-row" : "canvas-graph"; }

const char* work_kind_key(WorkKind kind) { return kind == WorkKind::GridRow ? "row" : "graph"; }

ordered_json PackManifestFile::to_json() const {
  ordered_json o;
  o["index"] = index;
  o["destDir"] = dest_dir;
  o["name"] = name;
  return o;
}

ordered_json PackManifest::to_json() const {
  ordered_json o;
  o["version"] = 1;
  o["kind"] = work_kind_text(kind);
  o["originId"] = origin_id;
  o["originName"] = origin_name;
  o["originGroupName"] = origin_group_name;
  o["exportedAt"] = exported_at;
  ordered_json list = ordered_json::array();
  for (const PackManifestFile& f : files) list.push_back(f.to_json());
  o["files"] = std::move(list);
  return o;
}

// ---- paths and run state ------------------------------------------------------------------

std::vector<std::string> collect_path_strings(const json& value) {
  std::vector<std::string> out;
  collect_into(value, out);
  return out;
}

// Slashes are turned first so that both spellings of a prefix match, and the longer prefix is
// tested first because "//?/" begins it. "\\?\UNC\srv\a" gives "srv/a", and "\\?\C:\a" gives
// "C:/a".
std::string strip_unc(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (starts_with(s, "//?/UNC/")) return s.substr(8);
  if (starts_with(s, "//?/")) return s.substr(4);
  return s;
}

void idle_payload(json& value) {
  if (value.is_array()) {
    for (json& e : value) idle_payload(e);
    return;
  }
  if (!value.is_object()) return;
  auto data_url = value.find("dataUrl");
  if (data_url != value.end() && data_url->is_string() && !data_url->get_ref<const std::string&>().empty()) {
    *data_url = "";
  }
  // A row is known by having both keys. Erasing a key that is absent does nothing, so a row that
  // never ran passes too.
  if (value.contains("cells") && value.contains("status")) {
    value["status"] = "idle";
    for (const char* key : {"queueTaskId", "error", "activeAiIndex", "completedAiIndexes", "failedAiIndex"}) {
      value.erase(key);
    }
  }
  auto save = value.find("save");
  if (save != value.end() && save->is_object() && save->contains("dir")) (*save)["dir"] = "";
  for (auto& [key, member] : value.items()) idle_payload(member);
}

// Serves both ways: paths to placeholders when packing, placeholders to new paths when unpacking.
// Each value is looked up once, so a mapped text that is itself a key is not mapped again. Values
// with no entry stay as they are.
void rewrite_path_strings(json& value, const std::map<std::string, std::string>& map) {
  if (map.empty()) return;
  if (value.is_array()) {
    for (json& e : value) rewrite_path_strings(e, map);
    return;
  }
  if (!value.is_object()) return;
  auto path = value.find("path");
  if (path != value.end() && path->is_string()) {
    auto hit = map.find(path->get_ref<const std::string&>());
    if (hit != map.end()) *path = hit->second;
  }
  for (auto& [key, member] : value.items()) rewrite_path_strings(member, map);
}

std::variant<PackSelection, std::string> pack_files(const fs::path& root_dir, const json& work) {
  std::error_code ec;
  fs::path resolved_root = fs::canonical(root_dir, ec);
  if (ec) resolved_root = root_dir;
  std::string root = strip_unc(lossy(resolved_root));
  while (!root.empty() && root.back() == '/') root.pop_back();

  // Only what a path leads to inside the data directory, never a key file.
  DataRoot data;
  // When the directory cannot be opened this is no error here: the loop still runs and maps every
  // path to "".
  const bool have_data = data.open(resolved_root) == 0;
  PackSelection out;
  for (const std::string& p : collect_path_strings(work)) {
    // A path text met again shares the first mapping, so its file travels once.
    if (out.path_map.count(p)) continue;
    // Set before the tests, so each `continue` below leaves "" behind instead of the local path.
    out.path_map[p] = "";
    if (trim_unicode(p).empty() || !have_data) continue;
    Resolved where;
    if (data.resolve_path(p, {}, where) != 0 || !where.exists || where.name.empty()) continue;
    const struct stat st = where.st;
    if (!S_ISREG(st.st_mode) || data.is_key(st) || data.is_key_place(where.folder.get(), where.name)) continue;
    const std::string c = strip_unc(lossy(where.path));
    // The slash after the root matters: with root "/data", "/database/outputs/a" begins with the
    // same text but lies outside.
    if (!(c.size() > root.size() && starts_with(c, root) && c[root.size()] == '/')) continue;
    // The folders count below the data directory only, not in its own path.
    if (!folder_in(std::string_view(c).substr(root.size()))) continue;
    // The folder for the receiver comes from the path as written, which may name another of the
    // four than the resolved place does.
    const std::optional<std::string> dest = folder_in(strip_unc(p));
    if (!dest) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The total stays within the limit, so the difference cannot go below zero. The 81st file that
    // qualifies fails the whole selection, not just itself.
    if (size > kPackFileLimit || out.files.size() >= kPackMaxFiles || size > kPackFileLimit - out.total) {
      return std::string(kTooBigText);
    }
    out.total += size;
    PackManifestFile entry;
    entry.index = out.files.size();
    entry.dest_dir = *dest;
    entry.name = fs::path(p).filename().string();
    if (entry.name.empty() || !is_valid_utf8(entry.name)) entry.name = "file";
    out.path_map[p] = kPlaceholderPrefix + std::to_string(entry.index);
    out.files.push_back(PackedFile{p, std::move(entry)});
  }
  return out;
}

// ---- writing --------------------------------------------------------------------------

void write_pack_file(const fs::path& root, json work, WorkKind kind, const std::string& id,
                     const std::string& card_name, const std::string& card_group, const fs::path& target) {
  // `work` is a copy of its own, so the caller's stays unchanged. Run fields go before the choice,
  // so that a path inside an erased field brings no file along.
  idle_payload(work);
  auto chosen = pack_files(root, work);
  if (auto* err = std::get_if<std::string>(&chosen)) throw CommandError(*err);
  PackSelection& sel = std::get<PackSelection>(chosen);
  rewrite_path_strings(work, sel.path_map);

  PackManifest manifest;
  manifest.kind = kind;
  manifest.origin_id = id;
  manifest.origin_name = card_name;
  manifest.origin_group_name = card_group;
  // A negative time becomes 0, since the cast alone would turn it into a huge one.
  const std::int64_t now = now_ms_i64();
  manifest.exported_at = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  for (const PackedFile& f : sel.files) manifest.files.push_back(f.entry);

  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) throw CommandError(system_text(ec));
  // Here a root that does not open is an error, unlike in pack_files, even when no file was
  // chosen.
  DataRoot data;
  if (int err = data.open(fs::canonical(root, ec))) throw CommandError("读文件失败: " + system_text(boundary_error(err)));
  zip::FileWriter writer(target);
  // The replace handler swaps bytes that are not UTF-8 for U+FFFD, where the default would make
  // dump throw.
  writer.add("manifest.json", manifest.to_json().dump(-1, ' ', false, json::error_handler_t::replace));
  writer.add("payload.json", work.dump(-1, ' ', false, json::error_handler_t::replace));
  for (const PackedFile& f : sel.files) {
    // Opened again as it was chosen, and checked on the descriptor: what
    // changed since (a link swapped in, a key file, a FIFO) is refused.
    Fd fd;
    struct stat st {};
    if (int err = data.open_file_path(f.source, fd, &st)) {
      throw CommandError("读文件失败: " + system_text(boundary_error(err)));
    }
    // The size chosen above bounds the entry, whatever the file does meanwhile.
    const auto length = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kPackFileLimit);
    // Entry "files/3" is what "__lan/3" in the payload refers to.
    writer.add_file("files/" + std::to_string(f.entry.index), std::move(fd), length);
  }
  writer.finish();
}

// ---- reading ---------------------------------------------------------------------------

json unpack_and_copy(AppContext& app, const fs::path& clone_dir, const fs::path& pack, const std::string& peer_id,
                     const std::string& alias) {
  std::unique_ptr<zip::Reader> reader;
  try {
    reader = zip::Reader::open_file(pack);
    // Must pass before extract_entries, which relies on its roles and sizes.
    check_entries(*reader);
  } catch (const zip::ZipError&) {
    bad_pack();
  }
  const fs::path files_dir = clone_dir / "extract" / "files";
  const Extracted texts = extract_entries(*reader, files_dir);
  reader.reset();

  const json manifest = parse_pack_json(texts.manifest);
  json work = parse_pack_json(texts.payload);
  if (!manifest.is_object()) bad_pack();
  auto kind_field = manifest.find("kind");
  if (kind_field == manifest.end() || !kind_field->is_string()) bad_pack();
  const std::optional<WorkKind> kind = parse_work_kind(kind_field->get_ref<const std::string&>());
  if (!kind) bad_pack();
  auto origin_field = manifest.find("originId");
  const std::string origin_id =
      origin_field != manifest.end() && origin_field->is_string() ? origin_field->get<std::string>() : "";

  // Throws for a bad item before the first copy, so the clean-up below only has the copy loop to
  // cover.
  const std::vector<CarriedFile> carried = carried_files(manifest, files_dir);
  std::map<std::string, std::string> placeholders;
  std::set<std::string> made;
  std::vector<std::string> copies;
  try {
    for (const CarriedFile& f : carried) {
      if (f.source.empty()) {
        placeholders[f.placeholder] = "";
        continue;
      }
      CopiedFile copy = copy_file_into_app_data(app, f.source.string(), f.dest_dir, kPackFileLimit, f.name);
      // Noted at once, so that a failure in a later round can remove it. `made` holds the same
      // paths for blank_foreign.
      copies.push_back(copy.path);
      made.insert(copy.path);
      placeholders[f.placeholder] = copy.path;
    }
  } catch (...) {
    // Removal errors are dropped so that the first failure is the one the caller sees. The
    // extracted files stay in clone_dir, which is the caller's to remove.
    for (const std::string& path : copies) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    throw;
  }
  // This order is needed: blank_foreign keeps only paths in `made`, so run first it would clear
  // the placeholders before they were replaced.
  rewrite_path_strings(work, placeholders);
  blank_foreign(work, made);

  json origin = json::object();
  origin["peerId"] = peer_id;
  origin["remoteId"] = origin_id;
  origin["alias"] = alias;
  json out = json::object();
  out["kind"] = work_kind_text(*kind);
  out["origin"] = std::move(origin);
  out[work_kind_key(*kind)] = std::move(work);
  return out;
}

}  // namespace lv::lan
