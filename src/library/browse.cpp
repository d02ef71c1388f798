// Listing, search and favourites.
#include <sys/stat.h>

#include <set>
#include <unordered_set>

#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "core/errors.hpp"
#include "library/commands.hpp"
#include "library/config.hpp"
#include "library/listing.hpp"
#include "library/order.hpp"
#include "library/scan.hpp"

namespace lv::library {

namespace {

// Folders and files count together towards this limit.
constexpr std::size_t kSearchLimit = 500;
constexpr std::size_t kFavoritesLimit = 200;

// Follows links: a link to a folder is a folder, and a broken link is not.
bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An existing folder inside the root, or "文件夹不存在".
fs::path existing_folder(const fs::path& root, const std::string& relative) {
  fs::path dir = resolve_inside(root, relative);
  if (!is_folder(dir)) throw CommandError("文件夹不存在");
  return dir;
}

// Sorts the caller's vectors in place, which is why they are not const.
ordered_json folders_and_files(std::vector<LibraryNode>& folders, std::vector<LibraryNode>& files) {
  sort_nodes(folders);
  sort_nodes(files);
  ordered_json out = ordered_json::object();
  out["folders"] = nodes_json(folders);
  out["files"] = nodes_json(files);
  return out;
}

ordered_json search_answer(std::vector<LibraryNode>& folders, std::vector<LibraryNode>& files, bool truncated) {
  ordered_json out = folders_and_files(folders, files);
  out["truncated"] = truncated;
  return out;
}

// With `folders_only` (the tree's question) other entries are passed over
// before any status is taken, and `files` stays empty.
ordered_json list_dir(const fs::path& root, const std::string& relative, bool folders_only = false) {
  fs::path dir = existing_folder(root, relative);
  RootDir rd(root);
  FolderReader reader(rd, dir, relative_of(root, dir));
  std::vector<LibraryNode> folders, files;
  ScannedEntry e;
  std::string_view name;
  unsigned char type = DT_UNKNOWN;
  while (reader.next_raw(name, type)) {
    // A link may lead to a folder, and some file systems report no type at all, so both go on to
    // the status check below.
    if (folders_only && type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) continue;
    reader.entry(name, type, e);
    if (e.passed_over || !reader.status(e)) continue;
    if (folders_only && !e.folder) continue;
    (e.folder ? folders : files).push_back(reader.node(e));
  }
  return folders_and_files(folders, files);
}

// Unlike library_open, this only looks: the last visited folder in the config stays as it was.
ordered_json library_list(AppContext& ctx, const Args& args) {
  std::string relative = args.path("relative");
  const bool folders_only = args.opt_boolean("foldersOnly").value_or(false);
  LoadedRoot loaded = require_root(ctx);
  return list_dir(loaded.root, relative, folders_only);
}

// The favourites are copied inside the config update, so they match what was written and need no
// second read.
struct Opened {
  fs::path dir;
  std::string relative;  // canonical
  std::vector<std::string> favorites;
};

// The folder to open, remembered for the next visit.
Opened remember_open(const LoadedRoot& loaded, const std::string& relative) {
  Opened out;
  // Checked before the config is touched, so a failed open leaves the remembered folder alone.
  out.dir = existing_folder(loaded.root, relative);
  out.relative = relative_of(loaded.root, out.dir);
  update_config([&](LibraryConfig& c) {
    // The root itself is stored as no value; load_root reads an absent one and a blank one alike.
    c.last_relative = out.relative.empty() ? std::nullopt : std::optional<std::string>(out.relative);
    apply_open_version(c);
    out.favorites = c.favorites;
  });
  return out;
}

ordered_json library_open(AppContext& ctx, const Args& args) {
  std::string relative = args.path("relative");
  LoadedRoot loaded = require_root(ctx);
  return list_dir(loaded.root, remember_open(loaded, relative).relative);
}

// library_open in parts: the folder's first `count` entries in the page's
// order, and a listing whose further parts library_listing_page gives.
ordered_json library_open_paged(AppContext& ctx, const Args& args) {
  std::string relative = args.path("relative");
  const std::uint64_t count = args.u64("count");
  LoadedRoot loaded = require_root(ctx);
  Opened opened = remember_open(loaded, relative);
  RootDir rd(loaded.root);
  // The listing is kept under an id, which the page sends back to library_listing_page for the
  // further parts.
  auto listing = keep_listing(read_listing(rd, opened.dir, opened.relative, opened.favorites));
  ordered_json out = ordered_json::object();
  out["listing"] = listing->id;
  out["folderCount"] = listing->folders;
  // `entries` holds folders and files together: 120 entries with 20 folders make 100 files.
  out["fileCount"] = listing->entries.size() - listing->folders;
  out["favorites"] = listing->favorites;
  out["nodes"] = listing_nodes(rd, *listing, 0, count);
  return out;
}

ordered_json library_listing_page(AppContext& ctx, const Args& args) {
  const std::uint64_t id = args.u64("listing");
  const std::uint64_t offset = args.u64("offset");
  const std::uint64_t count = args.u64("count");
  LoadedRoot loaded = require_root(ctx);
  auto listing = find_listing(id);
  // The root may have been changed since the listing was made. Its entries belong to the old root
  // and must not be resolved against the new one.
  if (!listing || listing->root != loaded.root) throw CommandError("这个列表已经过期，请重新打开文件夹");
  RootDir rd(loaded.root);
  ordered_json out = ordered_json::object();
  // After a first part of 200 entries, offset 200 continues with the next ones.
  out["nodes"] = listing_nodes(rd, *listing, offset, count);
  return out;
}

// Walks depth first with a stack of its own instead of recursion, so deep trees do not use up the
// call stack. Matching is on the entry's name alone, lower-cased on both sides, not on its path.
ordered_json library_search(AppContext& ctx, const Args& args) {
  std::string relative = args.path("relative");
  std::string query = args.text("query");
  LoadedRoot loaded = require_root(ctx);
  std::vector<LibraryNode> folders, files;
  const std::string needle = lower_full(trim_unicode(query));
  // An empty needle would match every name. It gives an empty answer instead, and does so before
  // the start folder is looked at, so a missing folder is no error here.
  if (needle.empty()) return search_answer(folders, files, false);
  const fs::path start = existing_folder(loaded.root, relative);
  const std::string start_relative = relative_of(loaded.root, start);

  RootDir rd(loaded.root);
  // Each canonical folder is entered once and each entry reported once, so
  // links that lead back up end the walk instead of repeating it.
  std::unordered_set<std::string> entered{start_relative};
  std::set<std::string> reported;
  std::vector<std::pair<fs::path, std::string>> stack{{start, start_relative}};
  bool truncated = false;
  while (!stack.empty() && !truncated) {
    auto [dir, dir_relative] = std::move(stack.back());
    stack.pop_back();
    FolderReader reader(rd, dir, dir_relative);
    ScannedEntry e;
    while (reader.next(e)) {
      // Tested once a further entry has been read, matching or not. A walk that ends right after
      // its 500th hit is complete; one more entry of whatever kind marks the answer as truncated.
      if (folders.size() + files.size() >= kSearchLimit) {
        truncated = true;
        break;
      }
      if (e.passed_over) continue;
      // Only a match needs the entry's status; a folder is known by its type.
      const bool matches = lower_full(e.name).find(needle) != std::string::npos;
      if (!matches && !e.folder) continue;
      if (matches && !reader.status(e)) continue;
      // Done for matching folders too, so a hit does not hide the hits below it. The start folder
      // is in `entered` from the beginning and is not walked twice.
      if (e.folder && entered.insert(e.relative).second) stack.emplace_back(e.path, e.relative);
      // `entered` covers folders only, while a file can be reached through several links as well,
      // so hits have their own set. The start folder is not a hit of its own search.
      if (!matches || e.relative == start_relative || !reported.insert(e.relative).second) continue;
      (e.folder ? folders : files).push_back(reader.node(e));
    }
  }
  return search_answer(folders, files, truncated);
}

json library_favorite(AppContext& ctx, const Args& args) {
  std::string relative = args.path("relative");
  bool on = args.boolean("on");
  LoadedRoot loaded = require_root(ctx);
  const std::string form = normal_form(relative);
  const char* const kRoot = "不能收藏素材库根目录";
  if (form.empty()) throw CommandError(kRoot);
  fs::path path = resolve_inside(loaded.root, form);
  struct stat st {};
  // Applies to removing as well as adding. A favourite whose target is gone leaves the list
  // through prune_favorites instead.
  if (::stat(path.c_str(), &st) != 0) throw CommandError("文件不存在");
  const std::string text = relative_of(loaded.root, path);
  // "a/up" with up → .. names the root too; an empty favourite would stand
  // for nothing the page can show.
  if (text.empty()) throw CommandError(kRoot);
  std::vector<std::string> stored;
  update_config([&](LibraryConfig& c) {
    auto& favs = c.favorites;
    if (on) {
      // The duplicate test comes before the limit, so adding an existing favourite again succeeds
      // even when the list is full.
      if (std::find(favs.begin(), favs.end(), text) == favs.end()) {
        // Thrown inside the change, before update_config writes, so the stored config stays as it
        // was.
        if (favs.size() >= kFavoritesLimit) throw CommandError("收藏最多 200 个");
        favs.push_back(text);
      }
    } else {
      std::erase(favs, text);
    }
    // Has to follow the change to the list, since the version depends on whether favourites
    // remain.
    apply_favorites_version(c);
    stored = favs;
  });
  return stored;
}

ordered_json library_favorites(AppContext& ctx, const Args&) {
  LoadedRoot loaded = require_root(ctx);
  // Drops entries that no longer resolve and may rewrite the config, so this listing command can
  // write to disk.
  std::vector<std::string> favorites = prune_favorites(loaded.root);
  RootDir rd(loaded.root);
  std::vector<LibraryNode> folders, files;
  for (const auto& text : favorites) {
    // An entry can still vanish between the pruning and this lookup; it is left out and the others
    // are shown.
    try {
      fs::path path = resolve_inside(loaded.root, text);
      LibraryNode node = node_from(rd, path);
      (node.kind == "folder" ? folders : files).push_back(std::move(node));
    } catch (const CommandError&) {
    }
  }
  return search_answer(folders, files, false);
}

}  // namespace

void register_browse_commands(Dispatcher& d) {
  d.add_main("library_list", library_list);
  d.add_main("library_open", library_open);
  d.add_main("library_open_paged", library_open_paged);
  d.add_main("library_listing_page", library_listing_page);
  d.add_main("library_search", library_search);
  d.add_main("library_favorite", library_favorite);
  d.add_main("library_favorites", library_favorites);
}

}  // namespace lv::library
