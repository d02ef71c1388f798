/*
 * Turns the relative path texts of the page into canonical paths under the library root, turns
 * paths back into text, and builds the entry records sent out as JSON. A text goes through
 * resolve_inside, which joins it to the root part by part, resolves links on disk, checks the
 * result against the root again and last compares its folders with the data directory by device
 * and inode. node_of works the other way: it joins a name, its texts and a status already taken
 * into one record. Refusals are thrown as CommandError. The one state kept between calls is the
 * case map of lower_full, one for each thread.
 */
#include "library/paths.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/text.hpp"
#include "core/errors.hpp"
#include "platform/data_dir.hpp"
#include "store/paths.hpp"

namespace lv::library {

namespace {

const char* const kEscape = "路径不能逃出素材库";

// The result points into `buf`, so `buf` must outlive it. "a.tar.GZ" gives "gz"; a name without a
// dot gives an empty view.
std::string_view ascii_lower_ext(std::string_view name, std::string& buf) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  buf.assign(name.substr(dot + 1));
  for (char& c : buf) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return buf;
}

// Takes an unsigned char on purpose: as a signed one, the bytes of a Chinese name would be
// negative, fall below 0x20 and be refused as control characters.
bool is_forbidden(unsigned char c) {
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

}  // namespace

std::string os_error_text(int err) {
  char buf[256];
  // This strerror_r answers a pointer that need not be `buf`, so the text is read through the
  // pointer.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // The data directory's own refusals (a link out, a key file) say so in words.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return ec.message();
  // Both categories left here hold errno numbers on this platform, so the value can be described
  // as one.
  return os_error_text(ec.value());
}

void throw_os_error(int err) { throw CommandError(os_error_text(err)); }

FolderId folder_id(const fs::path& path) {
  struct stat st {};
  // A failed look and an entry that is no folder both answer an unknown id, which FolderId::is
  // matches with nothing.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return {st.st_dev, st.st_ino, true};
}

FolderId data_dir_id() { return folder_id(app_data_dir_path()); }

// With root /lib and path /lib/a/b, /lib/a is looked at and then /lib/a/b; the root itself is not
// compared. An unknown id answers false at once.
bool lies_in(const fs::path& root, const fs::path& path, const FolderId& id) {
  if (!id.known || !is_within(root, path)) return false;
  auto p = path.begin();
  // Only steps `p` past as many components as the root has; is_within has already shown that they
  // agree.
  for (auto r = root.begin(); r != root.end() && p != path.end(); ++r, ++p) {
  }
  fs::path at = root;
  for (; p != path.end(); ++p) {
    // A trailing slash yields an empty component. Appended, it would end the path in "/", and
    // lstat would then follow a link.
    if (p->empty()) continue;
    at /= *p;
    struct stat st {};
    // A missing entry (one about to be made) or a link swapped in ends it:
    // the change itself never goes through a link.
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (id.is(st)) return true;
  }
  return false;
}

namespace {

// "a\./b" becomes root/a/b: both slashes separate, and empty and "." parts drop out. An empty text
// therefore maps to the root itself.
fs::path mapped_inside(const fs::path& root, std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (!t.empty() && t.front() == '/') throw CommandError(kEscape);
  fs::path joined = root;
  std::size_t start = 0;
  // `<=` gives an empty text one pass too; after the last part `start` is size + 1, which ends the
  // loop.
  while (start <= t.size()) {
    std::size_t end = t.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = t.size();
    std::string_view part = t.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." is refused wherever it stands, even in "a/../b", which would stay inside.
    if (part == ".." || part.find(':') != std::string_view::npos) throw CommandError(kEscape);
    joined /= std::string(part);
  }
  if (!is_within(root, joined)) throw CommandError(kEscape);

  struct stat st {};
  if (::stat(joined.c_str(), &st) == 0) {
    std::error_code ec;
    fs::path canonical = fs::canonical(joined, ec);
    if (ec) throw CommandError(os_error_text(ec));
    // The joined path was inside by its text alone; a link on the way may still lead out, so the
    // resolved path is checked once more.
    if (!is_within(root, canonical)) throw CommandError(kEscape);
    return canonical;
  }
  // canonical() fails on a missing entry, so only its folder is resolved and the last name is put
  // back unresolved.
  fs::path parent = joined.parent_path();
  if (parent == joined) return joined;
  // With the folder missing as well there is nothing to resolve: the joined path is answered as it
  // is, and making the entry is left to fail or succeed at the caller.
  if (::stat(parent.c_str(), &st) != 0) return joined;
  std::error_code ec;
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) throw CommandError(os_error_text(ec));
  if (!is_within(root, canonical_parent)) throw CommandError(kEscape);
  return joined.has_filename() ? canonical_parent / joined.filename() : joined;
}

}  // namespace

fs::path resolve_inside(const fs::path& root, std::string_view text) {
  fs::path path = mapped_inside(root, text);
  // Comes after the mapping because lies_in compares canonical paths. The data directory's id is
  // taken anew at each call.
  if (lies_in(root, path, data_dir_id())) throw CommandError(kDataDirEntry);
  return path;
}

std::string relative_of(const fs::path& root, const fs::path& path) {
  // Skips the root's components by count, without comparing them, so `path` must lie inside: /lib
  // and /lib/a/b give "a/b".
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end() && p != path.end(); ++r, ++p) {
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out += '/';
    out += to_utf8_lossy(p->native());
  }
  return out;
}

std::string display_path(const fs::path& path) {
  std::string text = to_utf8_lossy(path.native());
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

bool paths_same(const fs::path& a, const fs::path& b) {
  std::string x = display_path(a);
  std::string y = display_path(b);
  // Lower-casing ASCII letters keeps the byte length, so texts of different sizes cannot match.
  if (x.size() != y.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (lower(x[i]) != lower(y[i])) return false;
  }
  return true;
}

std::string normal_form(std::string_view relative) {
  std::string_view t = trim_unicode(relative);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  std::string out(t);
  // Runs after the slashes are trimmed, so "/a\b/" gives "a/b", while a leading "\" stays as a
  // leading "/".
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// "photo.JPG" gives "jpg" and so "image". A name ending in a dot has an empty extension, which is
// in no list.
std::string kind_of(std::string_view name) {
  std::string buf;
  std::string_view ext = ascii_lower_ext(name, buf);
  if (name.find('.') == std::string_view::npos) return "other";
  static const char* const kImage[] = {"png", "jpg", "jpeg", "gif", "bmp", "webp", "avif"};
  static const char* const kVideo[] = {"mp4", "mov", "mkv", "avi", "m4v", "webm"};
  static const char* const kText[] = {"md", "txt", "csv", "log", "tsv", "json"};
  auto in = [&](const auto& list) {
    return std::any_of(std::begin(list), std::end(list), [&](const char* e) { return ext == e; });
  };
  if (in(kImage)) return "image";
  if (in(kVideo)) return "video";
  if (in(kText)) return "text";
  return "other";
}

std::string validate_name(std::string_view name) {
  std::string_view t = trim_unicode(name);
  // Tested after trimming, so a name of blanks alone counts as empty. "." and ".." would name the
  // folder itself and its parent.
  if (t.empty() || t == "." || t == "..") throw CommandError("名字不能为空");
  for (std::size_t i = 0; i < t.size(); ++i) {
    auto c = static_cast<unsigned char>(t[i]);
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    bool c1 = c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) <= 0x9F &&
              static_cast<unsigned char>(t[i + 1]) >= 0x80;
    if (is_forbidden(c) || c1) throw CommandError("名字里不能有 \\ / : * ? \" < > |");
  }
  return std::string(t);
}

std::string lower_full(std::string_view text) {
  // Pure ASCII text needs no case map and keeps its length, so it is lowered in place.
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // The root locale: no language's special rules (Turkish dotted i, say).
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &err));
  }();
  if (!map) return std::string(text);
  // Lower-casing can lengthen a text: "İ" has two bytes, its lower-case form three. The 16 spare
  // bytes cover a few of these.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU answers the length it needs, so the second attempt has room.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    // Any other failure answers the text unchanged, as does a case map that could not be opened;
    // callers get no error.
    if (U_FAILURE(err)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

ordered_json LibraryNode::to_json() const {
  ordered_json o = ordered_json::object();
  o["name"] = name;
  o["relative"] = relative;
  o["path"] = path;
  o["kind"] = kind;
  o["bytes"] = bytes;
  o["modifiedAt"] = modified_at;
  return o;
}

LibraryNode node_of(std::string name, std::string relative, std::string display, const struct stat& st) {
  LibraryNode n;
  // Must come before `name` is moved from, two lines below.
  n.kind = S_ISDIR(st.st_mode) ? "folder" : kind_of(name);
  n.name = std::move(name);
  n.relative = std::move(relative);
  n.path = std::move(display);
  n.bytes = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::int64_t sec = st.st_mtim.tv_sec;
  // Leaves room for the multiplication by 1000 and the added milliseconds, so a far-off time
  // cannot overflow.
  constexpr std::int64_t kMaxSec = INT64_MAX / 1000 - 1;
  // 1 s and 500,000,000 ns give 1500. Times before 1970 become 0.
  n.modified_at = sec < 0 ? 0 : std::min(sec, kMaxSec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return n;
}

std::string child_text(const std::string& parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out = parent;
  // A parent that ends in "/" gets no second one: "/" and "a" give "/a".
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

ordered_json nodes_json(const std::vector<LibraryNode>& nodes) {
  // Starts as an array so that no nodes give [] and not null.
  ordered_json out = ordered_json::array();
  for (const auto& n : nodes) out.push_back(n.to_json());
  return out;
}

}  // namespace lv::library
