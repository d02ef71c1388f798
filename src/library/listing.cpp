#include "library/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <numeric>

#include "base/text.hpp"
#include "core/errors.hpp"
#include "library/scan.hpp"
#include "store/paths.hpp"

namespace lv::library {

namespace {

// Enough for a page in each of a few windows; an older listing asked for
// again is refused and the page opens the folder anew.
constexpr std::size_t kListingsKept = 4;

struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};

std::string child_text(const std::string& parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out = parent;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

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

namespace {

// Appends the sort key of `name` in the page's collation (Chinese, as
// "zh-CN" compares names): equal keys mean names that collation finds equal.
void append_collation_key(std::string_view name, std::string& keys) {
  thread_local std::unique_ptr<UCollator, CollatorCloser> collator = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UCollator, CollatorCloser> c(ucol_open("zh-CN", &err));
    if (U_FAILURE(err)) c.reset();
    return c;
  }();
  thread_local std::u16string utf16;
  int32_t length = 0;
  UErrorCode err = U_ZERO_ERROR;
  utf16.resize(name.size() + 1);
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(utf16.data()), static_cast<int32_t>(utf16.size()), &length,
                       name.data(), static_cast<int32_t>(name.size()), 0xFFFD, nullptr, &err);
  if (!collator || U_FAILURE(err)) {
    keys.append(name);
    return;
  }
  const std::size_t at = keys.size();
  std::size_t room = std::max<std::size_t>(64, name.size() * 4);
  for (;;) {
    keys.resize(at + room);
    const int32_t n = ucol_getSortKey(collator.get(), reinterpret_cast<const UChar*>(utf16.data()), length,
                                      reinterpret_cast<uint8_t*>(keys.data() + at), static_cast<int32_t>(room));
    if (n <= static_cast<int32_t>(room)) {
      keys.resize(at + (n > 0 ? static_cast<std::size_t>(n) - 1 : 0));  // without its final zero byte
      return;
    }
    room = static_cast<std::size_t>(n);
  }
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
    const auto at = static_cast<std::uint32_t>(out.text.size());
    out.text.append(t);
    out.text.push_back('\0');
    return at;
  };

  struct Key {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
    bool favorite = false;
  };
  std::vector<ListedEntry> read;
  std::vector<Key> keys;
  std::string key_text;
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
      if (!is_valid_utf8(raw)) {
        lossy = to_utf8_lossy(raw);
        name = lossy;
      }
    }
    e.raw = add_text(raw);
    e.raw_size = static_cast<std::uint32_t>(raw.size());
    if (name == raw) {
      e.name = e.raw;
    } else {
      e.name = add_text(name);
    }
    e.name_size = static_cast<std::uint32_t>(name.size());

    Key k;
    if (!favored.empty()) {
      const std::string& rel = linked ? scanned.relative : (entry_relative = child_text(relative, name));
      k.favorite = favored.contains(rel);
      if (k.favorite) out.favorites.push_back(rel);
    }
    k.at = static_cast<std::uint32_t>(key_text.size());
    append_collation_key(name, key_text);
    k.size = static_cast<std::uint32_t>(key_text.size() - k.at);
    keys.push_back(k);
    read.push_back(e);
  }

  std::vector<std::uint32_t> order(read.size());
  std::iota(order.begin(), order.end(), 0);
  auto key_of = [&](std::uint32_t i) { return std::string_view(key_text.data() + keys[i].at, keys[i].size); };
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (read[a].folder != read[b].folder) return read[a].folder;
    if (keys[a].favorite != keys[b].favorite) return keys[a].favorite;
    if (int c = key_of(a).compare(key_of(b)); c != 0) return c < 0;
    // Names the collation finds equal keep the listing order of sort_nodes.
    const std::string_view x = out.name_of(read[a]);
    const std::string_view y = out.name_of(read[b]);
    const std::string lx = lower_full(x);
    const std::string ly = lower_full(y);
    if (lx != ly) return lx < ly;
    if (x != y) return x < y;
    return a < b;
  });
  std::sort(out.favorites.begin(), out.favorites.end());
  out.entries.reserve(read.size());
  for (std::uint32_t i : order) {
    out.folders += read[i].folder ? 1 : 0;
    out.entries.push_back(read[i]);
  }
  return out;
}

json listing_nodes(const RootDir& root, const Listing& listing, std::size_t offset, std::size_t count) {
  json out = json::array();
  if (offset >= listing.entries.size()) return out;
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
    if (S_ISDIR(st.st_mode) != e.folder) continue;
    out.push_back(node_of(std::string(name), std::move(relative), std::move(display), st).to_json());
  }
  return out;
}

std::shared_ptr<const Listing> keep_listing(Listing listing) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  listing.id = k.next_id++;
  auto shared = std::make_shared<const Listing>(std::move(listing));
  k.listings.push_front(shared);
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
