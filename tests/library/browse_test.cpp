// Listing, search and favourites.
#include <sys/stat.h>

#include "library/config.hpp"
#include "library_fixture.hpp"

namespace lv {
namespace fs = std::filesystem;
namespace {

using test::spit;

class LibraryBrowseTest : public test::LibraryTest {
 protected:
  // Each test starts with the root already chosen, so the commands below can work with relative
  // paths at once.
  void SetUp() override { use_root(root); }
};

// One folder holds every kind of entry the listing treats differently. Links are shown as what
// they lead to, and links that leave the root or lead to nothing are left out without an error.
TEST_F(LibraryBrowseTest, ListingShowsEntriesAsTheirCanonicalTargets) {
  fs::create_directories(root / "a" / "inner");
  fs::create_directories(root / "a" / "pics.png");  // a folder, whatever its name
  spit(root / "a" / ".hidden", "h");
  spit(root / "a" / "Photo.JPG", std::string(1234, 'x'));
  fs::create_directory_symlink(root / "a" / "inner", root / "a" / "to-inner");
  fs::create_directory_symlink(outside, root / "a" / "to-outside");
  fs::create_symlink(outside / "gone.png", root / "a" / "dangling.png");
  ::mkfifo((root / "a" / "pipe").c_str(), 0644);
  // Before 1970.
  spit(root / "a" / "old.txt", "o");
  // utimensat takes the access time first and the modification time second. Both are set to one
  // day before 1970, after the file is written, because writing would renew the time.
  timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "a" / "old.txt").c_str(), times, 0), 0);

  json list = ok("library_list", {{"relative", "a"}});
  // The inner folder twice: by itself and through the link, both as itself.
  EXPECT_EQ(names(list["folders"]), (std::vector<std::string>{"inner", "inner", "pics.png"}));
  // The relative path is that of the target: a/to-inner shows up as a/inner and can be used in
  // later commands like the folder itself.
  EXPECT_EQ(relatives(list["folders"]), (std::vector<std::string>{"a/inner", "a/inner", "a/pics.png"}));
  // The order ignores case, as byte order would put Photo.JPG before old.txt. The checks below
  // rely on these positions: 1 is old.txt, 2 the photo and 3 the pipe.
  EXPECT_EQ(names(list["files"]), (std::vector<std::string>{".hidden", "old.txt", "Photo.JPG", "pipe"}));

  const json& photo = list["files"][2];
  struct stat st {};
  ASSERT_EQ(::stat((root / "a" / "Photo.JPG").c_str(), &st), 0);
  // The whole object is compared, so a key added to the answer fails here. The time is in
  // milliseconds, with the nanoseconds divided by 1000000 and cut off, not rounded.
  EXPECT_EQ(photo, (json{{"name", "Photo.JPG"},
                         {"relative", "a/Photo.JPG"},
                         {"path", (root / "a" / "Photo.JPG").string()},
                         {"kind", "image"},
                         {"bytes", 1234},
                         {"modifiedAt", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                                            st.st_mtim.tv_nsec / 1000000}}));
  // The stored time is -86400 seconds; a time before 1970 is given as 0 and not as a negative
  // number.
  EXPECT_EQ(list["files"][1]["modifiedAt"], 0);
  EXPECT_EQ(list["files"][3]["bytes"], 0);  // not a regular file
  // The name ends in .png, but being a folder decides the kind before the extension does.
  EXPECT_EQ(list["folders"][2]["kind"], "folder");
  EXPECT_EQ(list["folders"][2]["bytes"], 0);

  // The tree asks for folders only: the same folders, no files.
  json folders = ok("library_list", {{"relative", "a"}, {"foldersOnly", true}});
  EXPECT_EQ(folders["folders"], list["folders"]);
  EXPECT_EQ(folders["files"], json::array());
  EXPECT_EQ(ok("library_list", {{"relative", "a"}, {"foldersOnly", false}})["files"], list["files"]);

  EXPECT_EQ(ok("library_list", {{"relative", ""}})["folders"][0]["relative"], "a");
  // A file and a missing path get the same answer, while a link that leads out of the root gets
  // its own text.
  EXPECT_EQ(fails("library_list", {{"relative", "a/Photo.JPG"}}), "文件夹不存在");
  EXPECT_EQ(fails("library_list", {{"relative", "nope"}}), "文件夹不存在");
  EXPECT_EQ(fails("library_list", {{"relative", "a/to-outside"}}), "路径不能逃出素材库");
}

// The error of the system has to reach the caller unchanged, and a refused command must leave the
// folder as it was.
TEST_F(LibraryBrowseTest, RefusedAccessGivesTheSystemText) {
  fs::create_directories(root / "locked");
  fs::create_directories(root / "shut" / "inner");
  spit(root / "shut" / "f.txt", "x");
  // "locked" cannot even be read. "shut" can be listed and entered but not written to, so what
  // fails there is adding and removing entries.
  fs::permissions(root / "locked", fs::perms::none);
  fs::permissions(root / "shut", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  const std::string denied = "Permission denied (os error 13)";
  // Everything else open to the ordinary user, whatever the umask.
  for (const fs::path& p : {data.path(), scratch.path(), root}) fs::permissions(p, fs::perms::all);
  // Others may read the settings, which the commands need to find the root, but only the owner may
  // write them.
  fs::permissions(config_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  {
    // Permission bits do not stop the superuser, so these refusals can only be seen as an ordinary
    // user. The braces limit that to the commands and end it before the folders are checked and
    // reopened.
    test::ScopedOrdinaryUser user(h);
    // Listing the root needs no right on the folders in it, so "locked" still appears.
    EXPECT_EQ(names(ok("library_list", {{"relative", ""}})["folders"]),
              (std::vector<std::string>{"locked", "shut"}));
    EXPECT_EQ(fails("library_list", {{"relative", "locked"}}), denied);
    // The walk from the root meets "locked" on its way, and one folder it cannot read fails the
    // whole search instead of giving a partial result.
    EXPECT_EQ(fails("library_search", {{"relative", ""}, {"query", "zzz"}}), denied);
    EXPECT_EQ(fails("library_mkdir", {{"relative", "shut"}, {"name", "n"}}), denied);
    EXPECT_EQ(fails("library_import", {{"relative", "shut"}, {"fileName", "n"}, {"bytesBase64", "AAAA"}}), denied);
    // Removing an entry needs write permission on the folder that holds it, so f.txt stays
    // whatever its own mode is.
    EXPECT_EQ(fails("library_delete", {{"relative", "shut/f.txt"}}), denied);
    EXPECT_EQ(fails("library_delete", {{"relative", "shut/inner"}}), denied);
  }
  // The refused import and mkdir must leave nothing behind either, not even a partly written file.
  EXPECT_EQ(test::names_in(root / "shut"), (std::vector<std::string>{"f.txt", "inner"}));
  // The rights are given back so that the temporary folder can be cleaned up even when the tests
  // do not run as the superuser.
  fs::permissions(root / "locked", fs::perms::owner_all);
  fs::permissions(root / "shut", fs::perms::owner_all);
}

// The folder is remembered under its real path, so the setting does not depend on the link it was
// opened through.
TEST_F(LibraryBrowseTest, OpenRemembersTheCanonicalFolder) {
  fs::create_directories(root / "a" / "b");
  fs::create_directory_symlink(root / "a", root / "toa");
  // The backslash works as a separator and toa is a link to a, so "toa\b" is stored as "a/b".
  json list = ok("library_open", {{"relative", "toa\\b"}});
  EXPECT_TRUE(list["folders"].empty());
  EXPECT_EQ(stored_json()["lastRelative"], "a/b");
  EXPECT_EQ(ok("library_root")["lastRelative"], "a/b");
  // Opening the root removes the key rather than storing an empty or "." path.
  ok("library_open", {{"relative", "."}});
  EXPECT_FALSE(stored_json().contains("lastRelative"));
  // The raw text is compared, so even a rewrite that changes only the layout of the settings would
  // be noticed after a failed open.
  const std::string before = stored();
  EXPECT_EQ(fails("library_open", {{"relative", "missing"}}), "文件夹不存在");
  EXPECT_EQ(stored(), before);
}

TEST_F(LibraryBrowseTest, SearchMatchesLowerCasedNamesBelowTheStart) {
  fs::create_directories(root / "Docs" / "deep" / "deeper");
  spit(root / "Docs" / "deep" / "deeper" / "REPORT-Ä.md", "");
  spit(root / "Docs" / "report.txt", "");
  spit(root / "report-top.png", "");
  fs::create_directories(root / "Docs" / "Reports");
  // The blanks around the query are cut and its case is ignored. The search starts in Docs, so
  // report-top.png next to it is not found.
  json r = ok("library_search", {{"relative", "Docs"}, {"query", "  rEpOrT "}});
  EXPECT_EQ(names(r["folders"]), (std::vector<std::string>{"Reports"}));
  EXPECT_EQ(names(r["files"]), (std::vector<std::string>{"REPORT-Ä.md", "report.txt"}));
  EXPECT_EQ(r["truncated"], false);
  // Lower-casing goes beyond ASCII: Ä in the file name has to match ä in the query.
  EXPECT_EQ(names(ok("library_search", {{"relative", ""}, {"query", "report-ä"}})["files"]),
            (std::vector<std::string>{"REPORT-Ä.md"}));
  // A blank query answers at once, whatever the folder.
  EXPECT_EQ(ok("library_search", {{"relative", "/etc"}, {"query", " \t"}}),
            (json{{"folders", json::array()}, {"files", json::array()}, {"truncated", false}}));
  EXPECT_EQ(fails("library_search", {{"relative", "report-top.png"}, {"query", "x"}}), "文件夹不存在");
}

TEST_F(LibraryBrowseTest, SearchStopsAtFiveHundredMatches) {
  // Makes n empty files, hit-0.png to hit-(n-1).png, which all match the query "hit".
  auto fill = [&](const fs::path& dir, int n) {
    fs::create_directories(dir);
    for (int i = 0; i < n; ++i) spit(dir / ("hit-" + std::to_string(i) + ".png"), "");
  };
  fill(root / "six", 600);
  json r = ok("library_search", {{"relative", "six"}, {"query", "HIT"}});
  // Folders and files count against one common limit, so their sizes are added up.
  EXPECT_EQ(r["folders"].size() + r["files"].size(), 500u);
  EXPECT_EQ(r["truncated"], true);

  // Exactly 500, the last of them the last entry walked: not truncated.
  fill(root / "five", 500);
  // The empty folder does not match and gives the walk one more place to look into where nothing
  // turns up. Reaching 500 matches is therefore not enough to report a cut.
  fs::create_directories(root / "five" / "zz-empty");
  r = ok("library_search", {{"relative", "five"}, {"query", "hit"}});
  EXPECT_EQ(r["files"].size(), 500u);
  EXPECT_EQ(r["truncated"], false);
  // One more entry turning up after the 500th match, even one that is
  // passed over: truncated.
  fs::create_symlink(outside / "gone", root / "five" / "zz-empty" / "dangling");
  r = ok("library_search", {{"relative", "five"}, {"query", "hit"}});
  EXPECT_EQ(r["files"].size(), 500u);
  EXPECT_EQ(r["truncated"], true);
}

// The links lead back to the start, to their own folder and above the start, so a walk that did
// not remember the folders it had visited would not end.
TEST_F(LibraryBrowseTest, SearchEndsOnLinkCyclesAndNeverListsItsStart) {
  fs::create_directories(root / "start" / "sub");
  spit(root / "start" / "sub" / "start-notes.txt", "");
  fs::create_directory_symlink(root / "start", root / "start" / "sub" / "up");
  fs::create_directory_symlink(root / "start" / "sub", root / "start" / "sub" / "self");
  // This link leads above the start but stays within the root, so it is followed.
  fs::create_directory_symlink(root, root / "start" / "top");
  spit(root / "startling.txt", "");
  json r = ok("library_search", {{"relative", "start"}, {"query", "start"}});
  // The start folder itself matches the query and can be reached through "up" and "top", yet it
  // must not be among the results.
  EXPECT_TRUE(r["folders"].empty()) << r.dump();
  // Through "top" the walk reaches the root and finds startling.txt; each
  // file is reported once however many ways lead to it.
  EXPECT_EQ(relatives(r["files"]), (std::vector<std::string>{"start/sub/start-notes.txt", "startling.txt"}));
  EXPECT_EQ(r["truncated"], false);
}

TEST_F(LibraryBrowseTest, FavouritesAddRemoveAndLimits) {
  fs::create_directories(root / "a" / "b");
  spit(root / "a" / "x.png", "");
  fs::create_directory_symlink(root / "a", root / "toa");
  fs::create_directory_symlink(root, root / "a" / "up");
  struct Case {
    std::string relative;
    bool on;
    // A braced list of strings becomes a JSON array, so {"a/x.png"} stands for a list with one
    // favourite.
    json answer;        // null: refused with `error`
    std::string error;
  } cases[] = {
      {"a/x.png", true, {"a/x.png"}, ""},
      {"a/x.png", true, {"a/x.png"}, ""},  // stored once
      {" toa\\b/ ", true, {"a/x.png", "a/b"}, ""},  // appended, canonical
      {"toa", false, {"a/x.png", "a/b"}, ""},  // not a favourite: nothing changes
      {"a/x.png", false, {"a/b"}, ""},
      {"/", true, nullptr, "不能收藏素材库根目录"},
      {"  ", true, nullptr, "不能收藏素材库根目录"},
      {"a/up", true, nullptr, "不能收藏素材库根目录"},
      {"\\", true, nullptr, "路径不能逃出素材库"},
      {"a/missing", true, nullptr, "文件不存在"},
      {"a/missing", false, nullptr, "文件不存在"},
  };
  // The cases build on each other: each one finds the favourites left by those before it, so their
  // order matters. A refusal has to leave the settings text exactly as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const std::string before = stored();
    auto r = h.call("library_favorite", {{"relative", c.relative}, {"on", c.on}});
    if (c.answer.is_null()) {
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(stored(), before);
    } else {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.value, c.answer);
      // The answer is the full new list, and it must agree with what was written to the settings.
      EXPECT_EQ(stored_json()["favorites"], c.answer);
    }
  }

  // 200 stored: a new one is refused, a stored one is fine.
  json many = json::array();
  // These 199 names and a/x.png fill the list to 200. No f0 to f198 exists on disk, but they still
  // take up places, since adding a favourite does not prune the list.
  for (int i = 0; i < 199; ++i) many.push_back("f" + std::to_string(i));
  many.push_back("a/x.png");
  // The settings are written directly, which reaches the limit without 200 commands.
  spit(config_file(), json{{"version", 2}, {"root", root.string()}, {"favorites", many}}.dump());
  EXPECT_EQ(fails("library_favorite", {{"relative", "a/b"}, {"on", true}}), "收藏最多 200 个");
  // The limit applies only when the list would grow, so adding a stored favourite again succeeds
  // with all 200 intact.
  EXPECT_EQ(ok("library_favorite", {{"relative", "a/x.png"}, {"on", true}}).size(), 200u);
}

TEST_F(LibraryBrowseTest, FavouritesListPrunesWhatIsGone) {
  fs::create_directories(root / "z" / "b");
  fs::create_directories(root / "a");
  spit(root / "a" / "k.png", "");
  // Three spellings fall away as duplicates or blanks: "a\k.png" is a/k.png, "z/b/" is z/b, and ""
  // names nothing. "a/../x" and "gone" are dropped as well, which leaves two favourites.
  spit(config_file(), json{{"version", 2},
                           {"root", root.string()},
                           {"favorites", {"z/b", "a/k.png", "a\\k.png", "z/b/", "", "a/../x", "gone"}}}
                          .dump());
  json r = ok("library_favorites");
  EXPECT_EQ(relatives(r["folders"]), (std::vector<std::string>{"z/b"}));
  EXPECT_EQ(relatives(r["files"]), (std::vector<std::string>{"a/k.png"}));
  EXPECT_EQ(r["truncated"], false);
  // Pruning is written back, in sorted order: z/b came first in the file and is now second.
  EXPECT_EQ(stored_json()["favorites"], (json{"a/k.png", "z/b"}));

  fs::remove_all(root / "z");
  // Asking for the root prunes the favourites as well, so a folder deleted outside the library
  // vanishes from both answers.
  EXPECT_EQ(ok("library_root")["favorites"], (json{"a/k.png"}));
  EXPECT_EQ(stored_json()["favorites"], (json{"a/k.png"}));
  EXPECT_EQ(stored_json()["version"], 2);
  // Nothing changed: nothing written.
  const auto before = fs::last_write_time(config_file());
  const std::string text = stored();
  ok("library_favorites");
  EXPECT_EQ(stored(), text);
  // Equal text alone would not show a rewrite with the same content; the unchanged write time
  // does.
  EXPECT_EQ(fs::last_write_time(config_file()), before);
}

// A favourite is touched when it is the old path or lies below it. Comparing whole segments keeps
// a/bc out of a change to a/b, although the letters match.
TEST(RewriteFavorites, MovesAndDropsByWholeSegments) {
  using library::rewrite_favorites;
  // Without a new_path the favourites at and below old_path are dropped; with one, that part of
  // the path is replaced. Moving a/b to c/b turns a/b/x into c/b/x. An old path that is empty once
  // normalised, such as "//", leaves the list alone. Otherwise the list comes out normalised,
  // sorted and free of blanks and duplicates even when nothing matched, as the last case shows.
  struct Case {
    std::vector<std::string> in;
    std::string old_path;
    std::optional<std::string> new_path;
    std::vector<std::string> out;
  } cases[] = {
      {{"a/b", "a/b/x", "a/bc"}, "a/b", "c/b", {"a/bc", "c/b", "c/b/x"}},
      {{"a/b", "a/b/x", "a/bc"}, "a/b", std::nullopt, {"a/bc"}},
      {{"a/b/", " a\\b\\x ", "q"}, "/a/b/", " c ", {"c", "c/x", "q"}},
      {{"z", "y", "A/b"}, "a/b", "c", {"A/b", "y", "z"}},  // case counts
      {{"z", "y", ""}, "", "c", {"z", "y", ""}},            // untouched, not even sorted
      {{"z", "y"}, "//", std::nullopt, {"z", "y"}},
      {{"m", "", "m"}, "x", "y", {"m"}},
  };
  for (const auto& c : cases) {
    // The list is edited in place, so the function gets a copy and the case stays as written.
    std::vector<std::string> favs = c.in;
    rewrite_favorites(favs, c.old_path, c.new_path);
    EXPECT_EQ(favs, c.out) << c.old_path;
  }
}

}  // namespace
}  // namespace lv
