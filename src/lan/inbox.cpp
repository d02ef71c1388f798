/*
 * Turns an offered file name into one that can be created, reserves it in the inbox folder through
 * a hidden part file, and later renames that part file to its final name. A claim lists the
 * folder, picks a free name and creates the part file exclusively; move_into_place or remove_part
 * then ends the claim. A listing may be out of date as soon as it is taken, so the exclusive
 * create and the no-replace rename decide who gets a name, and losing either means a fresh listing
 * and another try.
 */
#include "lan/inbox.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/beneath.hpp"

namespace lv::lan {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCutBytes = 180;
// 255 bytes less what a part file adds (a dot and ".part") and the longest
// " (n)": the milliseconds of the clock, 13 digits.
constexpr std::size_t kFitBytes = 255 - 6 - 16;
constexpr int kClaimTries = 64;

bool forbidden_ascii(unsigned char c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return c <= 0x1F || c == 0x7F;
  }
}

// The length of the bidirectional control at `i` (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069), else 0: they make a name read otherwise
// than it is ("\u202Etxt.exe" shows as "exe.txt").
std::size_t bidi_control_at(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (at(0) == 0xD8 && i + 1 < s.size() && at(1) == 0x9C) return 2;
  // The other controls are three bytes starting with E2: 80 8E is U+200E, 80 AA..AE is
  // U+202A..U+202E, 81 A6..A9 is U+2066..U+2069. The size check keeps at(1) and at(2) inside a
  // name that ends mid-character.
  if (at(0) != 0xE2 || i + 2 >= s.size()) return 0;
  const unsigned char b1 = at(1), b2 = at(2);
  if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) return 3;
  if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return 3;
  return 0;
}

// Trimming dots can expose blanks and the reverse, so passes repeat until one removes nothing: "a.
// ." loses a dot, then the blank and the other dot.
std::string trim_blanks_and_dots(std::string_view s) {
  for (;;) {
    const std::size_t before = s.size();
    s = trim_unicode(s);
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    if (s.size() == before) return std::string(s);
  }
}

// Cut further on character boundaries so the name fits kFitBytes: the
// stem first, then an overlong extension (one character of stem stays).
std::string fit_name(std::string name) {
  if (name.size() <= kFitBytes) return name;
  auto [stem, ext] = split_name(name);
  // At least one byte must remain for the stem; with ".txt" it gets 229. If its first character is
  // wider than the room left, the cut is empty and the extension is shortened below instead.
  if (ext.size() + 1 <= kFitBytes) {
    std::string cut(cut_utf8(stem, kFitBytes - ext.size()));
    if (!cut.empty()) return cut + ext;
  }
  std::string first(first_scalars(stem, 1));
  return first + std::string(cut_utf8(ext, kFitBytes - first.size()));
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  // Has to precede the replacing of forbidden characters, which would turn the separators into "_"
  // and keep the whole path as a name.
  if (const std::size_t slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);

  std::string cleaned;
  cleaned.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 && forbidden_ascii(c)) {
      cleaned += '_';
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      cleaned += '_';  // U+0080..U+009F
      ++i;
    } else if (const std::size_t n = bidi_control_at(s, i)) {
      cleaned += '_';
      i += n - 1;
    } else {
      cleaned += s[i];
    }
  }

  std::string t = trim_blanks_and_dots(cleaned);
  std::string joined;
  for (std::size_t i = 0; i < t.size();) {
    // Pairs are taken from the left, so "a...b" becomes "a_.b".
    if (t.compare(i, 2, "..") == 0) {
      joined += '_';
      i += 2;
    } else {
      joined += t[i++];
    }
  }
  std::string out = trim_blanks_and_dots(joined);
  if (out.empty()) return "file";
  if (out.size() > kCutBytes) {
    auto [stem, ext] = split_name(out);
    // n counts characters, not bytes. For 100 three-byte characters and ".txt" (304 bytes) n is
    // 176 and nothing is cut here; fit_name then brings the stem down to 76 characters, 228 bytes.
    const std::size_t n = ext.size() < kCutBytes ? kCutBytes - ext.size() : 1;
    out = std::string(first_scalars(stem, n)) + ext;
  }
  return fit_name(std::move(out));
}

std::pair<std::string, std::string> split_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::string()};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::set<std::string> taken_names_at(int folder_fd) {
  std::set<std::string> names;
  std::vector<FolderEntry> entries;
  list_folder(folder_fd, entries);  // what could be read of it
  for (FolderEntry& e : entries) {
    // Drops the dot and the five bytes of ".part", so ".a.txt.part" also takes "a.txt". Must run
    // before e.name is moved from.
    if (is_part_name(e.name)) names.insert(e.name.substr(1, e.name.size() - 6));
    names.insert(std::move(e.name));
  }
  return names;
}

std::set<std::string> taken_names(const fs::path& folder) {
  const Fd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened counts as one with nothing taken.
  return fd ? taken_names_at(fd.get()) : std::set<std::string>();
}

// Free only as far as `taken` tells; nothing is reserved. With "a.txt" and "a (2).txt" taken the
// result is "a (3).txt".
fs::path free_name(const fs::path& folder, std::string_view name, const std::set<std::string>& taken,
                   std::uint64_t now_ms) {
  const std::string cleaned = sanitize_file_name(name);
  if (!taken.contains(cleaned)) return folder / cleaned;
  const auto [stem, ext] = split_name(cleaned);
  for (int n = 2; n <= 9999; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!taken.contains(candidate)) return folder / candidate;
  }
  return folder / (stem + " (" + std::to_string(now_ms) + ")" + ext);
}

fs::path unique_inbox_path(const fs::path& folder, std::string_view name) {
  return free_name(folder, name, taken_names(folder), now_ms_u64());
}

bool is_part_name(std::string_view name) {
  // More than 6 bytes leaves at least one for the name between the dot and ".part".
  return name.size() > 6 && name.front() == '.' && ends_with(name, kPartSuffix);
}

fs::path part_path_of(const fs::path& final_path) {
  return final_path.parent_path() / ("." + to_utf8_lossy(final_path.filename().string()) + kPartSuffix);
}

// The caller must close the returned descriptor, a plain int that ClaimedPart does not close
// itself. The claim shares ownership of the folder's descriptor, so that one stays open for the
// later rename or removal.
ClaimedPart claim_inbox_name(std::shared_ptr<const Fd> folder, const fs::path& folder_path, std::string_view name) {
  int err = EEXIST;
  for (int i = 0; i < kClaimTries; ++i) {
    ClaimedPart c;
    c.folder = folder;
    c.final_path = free_name(folder_path, name, taken_names_at(folder->get()), now_ms_u64());
    c.part_path = part_path_of(c.final_path);
    c.fd = ::openat(folder->get(), c.part_path.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (c.fd >= 0) return c;
    err = errno;
    // Only a lost race is worth another try: the next listing shows the winner's part file, which
    // takes its final name too. Other errors would just repeat.
    if (err != EEXIST) break;
  }
  throw std::system_error(err, std::generic_category());
}

ClaimedPart claim_inbox_name(const fs::path& folder, std::string_view name) {
  // O_PATH needs no read permission on the folder and is enough for openat and unlinkat.
  auto fd = std::make_shared<const Fd>(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!*fd) throw std::system_error(errno, std::generic_category());
  return claim_inbox_name(std::move(fd), folder, name);
}

// The part file keeps its name through all tries; only the target changes. If "a.txt" appeared
// since the claim, the file goes to "a (2).txt" when that is free. On a throw the part file is
// still there, and removing it is left to the caller.
fs::path move_into_place(const ClaimedPart& claimed, std::string_view name) {
  const int folder = claimed.folder->get();
  const fs::path folder_path = claimed.final_path.parent_path();
  const std::string part = claimed.part_path.filename().string();
  fs::path target = claimed.final_path;
  int err = EEXIST;
  for (int i = 0; i < kClaimTries; ++i) {
    err = rename_no_replace(folder, part.c_str(), folder, target.filename().c_str());
    if (err == 0) return target;
    if (err != EEXIST) break;
    target = free_name(folder_path, name, taken_names_at(folder), now_ms_u64());
  }
  throw std::system_error(err, std::generic_category());
}

void remove_part(const ClaimedPart& claimed) {
  // A default-made claim has no folder, and nothing is done for it.
  if (claimed.folder) ::unlinkat(claimed.folder->get(), claimed.part_path.filename().c_str(), 0);
}

}  // namespace lv::lan
