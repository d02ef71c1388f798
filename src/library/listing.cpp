/*
 * Reads a folder once into a compact, ordered snapshot and later turns slices of it into nodes for
 * the page. `read_listing` gathers the names into one text and has `page_order` arrange them;
 * `keep_listing` numbers the result and puts it in a short process-wide list, where `find_listing`
 * looks it up by id. `listing_nodes` then reads the current status of just the entries asked for.
 * Kept listings are const and shared, so a caller can go on using one without the lock even after
 * it has left the list.
 */
#include "library/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/text.hpp"
#include "core/errors.hpp"
#include "library/order.hpp"
#include "library/scan.hpp"
#include "store/paths.hpp"

namespace lv::library {

namespace {

// Enough for a page in each of a few windows; an older listing asked for
// again is refused and the page opens the folder anew.
constexpr std::size_t kListingsKept = 4;

// `mu` guards both other fields. Ids start at 1, so the 0 of a listing that was never kept matches
// nothing here.
struct Kept {
  std::mutex mu;
  std::deque<std::shared_ptr<const Listing>> listings;
  std::uint64_t next_id = 1;
};

Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

Listing read_listing(const RootDir& root, const fs::path& dir, const std::string& relative,
                     const std::vector<std::string>& favorites) {
  Listing out;
  out.root = root.path();
  out.dir = dir;
  out.relative = relative;
  out.display = display_path(dir);
  const std::unordered_set<std::string> favored(favorites.begin(), favorites.end());
  auto add_text = [&](std::string_view t) {
    // An offset is handed back, not a pointer, because the text moves in memory as it grows.
    const auto at = static_cast<std::uint32_t>(out.text.size());
    out.text.append(t);
    out.text.push_back('\0');
    return at;
  };

  std::vector<ListedEntry> read;
  std::vector<bool> favorite;
  std::string lossy;
  std::string entry_relative;
  FolderReader reader(root, dir, relative);
  ScannedEntry scanned;
  std::string_view raw;
  unsigned char type = DT_UNKNOWN;
  while (reader.next_raw(raw, type)) {
    ListedEntry e;
    std::string_view name = raw;
    bool linked = false;
    // The type from the directory is enough for plain files and folders. Only links and entries of
    // unknown type need the costlier look by `reader.entry`.
    if (type == DT_LNK || type == DT_UNKNOWN) {
      reader.entry(raw, type, scanned);
      if (scanned.passed_over) continue;
      e.folder = scanned.folder;
      linked = scanned.linked;
      name = scanned.name;
      if (linked) {
        e.target = static_cast<std::int32_t>(out.targets.size());
        out.targets.push_back(scanned.path);
      }
    } else {
      e.folder = type == DT_DIR;
      if (e.folder && reader.is_data_dir(raw)) continue;
      if (!is_valid_utf8(raw)) {
        lossy = to_utf8_lossy(raw);
        name = lossy;
      }
    }
    e.raw = add_text(raw);
    e.raw_size = static_cast<std::uint32_t>(raw.size());
    // Both names share one copy unless the shown name differs, as for a link's target or a name
    // that is not UTF-8.
    if (name == raw) {
      e.name = e.raw;
    } else {
      e.name = add_text(name);
    }
    e.name_size = static_cast<std::uint32_t>(name.size());

    bool favored_entry = false;
    if (!favored.empty()) {
      // A link is matched by its target's relative path, not by its own place in this folder.
      const std::string& rel = linked ? scanned.relative : (entry_relative = child_text(relative, name));
      favored_entry = favored.contains(rel);
      if (favored_entry) out.favorites.push_back(rel);
    }
    // Runs parallel to `read`: the same index means the same entry.
    favorite.push_back(favored_entry);
    read.push_back(e);
  }

  std::vector<PageKey> keys;
  keys.reserve(read.size());
  // The keys hold views into `out.text`, so nothing may be appended to it until `page_order` has
  // returned.
  for (std::size_t i = 0; i < read.size(); ++i) keys.push_back({read[i].folder, favorite[i], out.name_of(read[i])});
  const std::vector<std::uint32_t> order = page_order(keys);
  std::sort(out.favorites.begin(), out.favorites.end());
  out.entries.reserve(read.size());
  for (std::uint32_t i : order) {
    out.folders += read[i].folder ? 1 : 0;
    out.entries.push_back(read[i]);
  }
  return out;
}

ordered_json listing_nodes(const RootDir& root, const Listing& listing, std::size_t offset, std::size_t count) {
  ordered_json out = ordered_json::array();
  if (offset >= listing.entries.size()) return out;
  // The count is cut to what remains before it is added, so a huge count cannot overflow: with 100
  // entries, offset 90 and count 50, the end is 90 + 10 = 100.
  const std::size_t end = offset + std::min(count, listing.entries.size() - offset);
  Fd dir = root.folder(listing.dir);
  for (std::size_t i = offset; i < end; ++i) {
    const ListedEntry& e = listing.entries[i];
    const std::string_view name = listing.name_of(e);
    struct stat st {};
    std::string relative;
    std::string display;
    if (e.target >= 0) {
      const fs::path& target = listing.targets[static_cast<std::size_t>(e.target)];
      if (root.status(target, st) != 0) continue;
      relative = relative_of(listing.root, target);
      display = display_path(target);
    } else {
      // The name on disk is followed by a zero byte in the text.
      if (::fstatat(dir.get(), listing.raw_of(e).data(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
        continue;
      }
      relative = child_text(listing.relative, name);
      display = child_text(listing.display, name);
    }
    // Skipped entries leave no gap, so the array can be shorter than `count`.
    if (S_ISDIR(st.st_mode) != e.folder) continue;
    out.push_back(node_of(std::string(name), std::move(relative), std::move(display), st).to_json());
  }
  return out;
}

std::shared_ptr<const Listing> keep_listing(Listing listing) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  // Ids are not reused, so an old one finds nothing rather than another folder's listing.
  listing.id = k.next_id++;
  auto shared = std::make_shared<const Listing>(std::move(listing));
  k.listings.push_front(shared);
  // Drops only the list's own reference; a caller still holding the listing keeps it alive.
  if (k.listings.size() > kListingsKept) k.listings.pop_back();
  return shared;
}

std::shared_ptr<const Listing> find_listing(std::uint64_t id) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  for (const auto& l : k.listings) {
    if (l->id == id) return l;
  }
  return nullptr;
}

}  // namespace lv::library
