// A folder's listing in parts: library_open_paged and library_listing_page.
#include <sys/stat.h>

#include "library/config.hpp"
#include "library_fixture.hpp"

namespace lv {
namespace fs = std::filesystem;
namespace {

using test::spit;
using Names = std::vector<std::string>;

class LibraryListingTest : public test::LibraryTest {
 protected:
  void SetUp() override { use_root(root); }

  json open(const std::string& relative, std::uint64_t count) {
    return ok("library_open_paged", {{"relative", relative}, {"count", count}});
  }
  json part(const json& opened, std::uint64_t offset, std::uint64_t count) {
    return ok("library_listing_page", {{"listing", opened["listing"]}, {"offset", offset}, {"count", count}})["nodes"];
  }
  // Every node of a listing, read in parts of `step`.
  json whole(const json& opened, std::size_t step) {
    json all = opened["nodes"];
    const std::size_t total = opened["folderCount"].get<std::size_t>() + opened["fileCount"].get<std::size_t>();
    for (std::size_t at = all.size(); at < total; at += step) {
      for (const auto& n : part(opened, at, step)) all.push_back(n);
    }
    return all;
  }
};

// The order of the page: folders, then files; in each, favourites first, then
// as Chinese collation orders names (the expected orders come from a
// browser's Intl.Collator("zh-CN")), not by code point as library_open does.
TEST_F(LibraryListingTest, EntriesComeInThePagesOrderAcrossParts) {
  const Names folders = {"文档", "Beta", "alpha", "爱好"};
  const Names files = {"照片.png", "阿姨.txt", "Zebra.png", "apple.txt",  "Apple.txt",  "安装.md",
                       "b10.png",  "b2.png",   "中文.txt", "_x.txt",    "éclair.txt", "eclair.txt"};
  fs::create_directories(root / "a");
  for (const auto& f : folders) fs::create_directories(root / "a" / f);
  for (const auto& f : files) spit(root / "a" / f, "x");
  ok("library_favorite", {{"relative", "a/中文.txt"}, {"on", true}});
  ok("library_favorite", {{"relative", "a/Beta"}, {"on", true}});

  const Names expected = {"Beta",      "爱好",     "文档",      "alpha",     "中文.txt",   "_x.txt",
                          "阿姨.txt",  "安装.md",  "照片.png",  "apple.txt", "Apple.txt",  "b10.png",
                          "b2.png",    "éclair.txt", "eclair.txt", "Zebra.png"};
  // In one part, and in parts that split the folders from the files and
  // the favourites from the rest.
  for (std::uint64_t first : {100, 0, 1, 5}) {
    for (std::size_t step : {1, 3, 100}) {
      json opened = open("a", first);
      EXPECT_EQ(opened["folderCount"], 4);
      EXPECT_EQ(opened["fileCount"], 12);
      EXPECT_EQ(opened["favorites"], (json{"a/Beta", "a/中文.txt"}));
      EXPECT_EQ(opened["nodes"].size(), std::min<std::size_t>(first, 16));
      EXPECT_EQ(names(whole(opened, step)), expected) << "first " << first << " step " << step;
    }
  }
  // A part past the end is empty; the folder was remembered as library_open does.
  json opened = open("a", 2);
  EXPECT_EQ(part(opened, 16, 5), json::array());
  EXPECT_EQ(part(opened, 1000, 5), json::array());
  EXPECT_EQ(part(opened, 14, 5).size(), 2u);
  EXPECT_NE(test::slurp(config_file()).find("\"lastRelative\": \"a\""), std::string::npos);
  open("", 1);
  EXPECT_EQ(test::slurp(config_file()).find("lastRelative"), std::string::npos);
}

// Names the collation finds equal (one letter composed, decomposed, or as
// another code point of the same letter; invisible marks) come as library_list orders them:
// by lower-cased bytes, then by bytes, whatever order the disk gives.
TEST_F(LibraryListingTest, NamesTheCollationFindsEqualComeInListOrder) {
  const Names expected = {"a.txt",       "a\u00AD.txt", "a\u200B.txt", "a\u200C.txt", "A\u030A.txt",
                          "\u00C5.txt",  "\u212B.txt",  "b.txt",        "e\u0301.txt", "\u00E9.txt"};
  fs::create_directories(root / "a");
  // Made in both orders: some file systems list in the order of making, some in reverse.
  for (const auto& f : expected) spit(root / "a" / f, "x");
  fs::create_directories(root / "b");
  for (auto f = expected.rbegin(); f != expected.rend(); ++f) spit(root / "b" / *f, "x");
  EXPECT_EQ(names(whole(open("b", 2), 2)), expected);
  EXPECT_EQ(names(whole(open("a", 2), 2)), expected);
  EXPECT_EQ(names(ok("library_list", {{"relative", "a"}})["files"]),
            (Names{"a.txt", "a\u00AD.txt", "A\u030A.txt", "a\u200B.txt", "a\u200C.txt", "b.txt", "e\u0301.txt",
                   "\u00C5.txt", "\u212B.txt", "\u00E9.txt"}));
}

// Each node is the one library_list gives for the entry: links as their
// targets, links leading out or nowhere left out.
TEST_F(LibraryListingTest, NodesAreThoseOfTheWholeListing) {
  fs::create_directories(root / "a" / "inner");
  spit(root / "a" / "Photo.JPG", std::string(1234, 'x'));
  spit(root / "a" / "note.md", "n");
  fs::create_directory_symlink(root / "a" / "inner", root / "a" / "to-inner");
  fs::create_directory_symlink(outside, root / "a" / "to-outside");
  fs::create_symlink(outside / "gone.png", root / "a" / "dangling.png");
  ::mkfifo((root / "a" / "pipe").c_str(), 0644);

  json listed = ok("library_list", {{"relative", "a"}});
  json expected = json::array();
  for (const auto& n : listed["folders"]) expected.push_back(n);
  for (const auto& n : listed["files"]) expected.push_back(n);
  json opened = open("a", 2);
  EXPECT_EQ(opened["folderCount"], 2);
  EXPECT_EQ(opened["fileCount"], 3);
  json all = whole(opened, 2);
  ASSERT_EQ(all.size(), expected.size());
  for (const auto& n : expected) {
    EXPECT_NE(std::find(all.begin(), all.end(), n), all.end()) << n.dump();
  }
}

TEST_F(LibraryListingTest, EntriesChangedAfterTheOpeningAreLeftOut) {
  fs::create_directories(root / "a");
  for (const char* f : {"1.png", "2.png", "3.png", "4.png"}) spit(root / "a" / f, "x");
  json opened = open("a", 1);
  fs::remove(root / "a" / "2.png");
  fs::remove(root / "a" / "3.png");
  fs::create_directory(root / "a" / "3.png");  // now a folder where a file was
  spit(root / "a" / "5.png", "new");           // comes with the next opening
  EXPECT_EQ(names(part(opened, 1, 3)), (Names{"4.png"}));
  EXPECT_EQ(names(open("a", 10)["nodes"]), (Names{"3.png", "1.png", "4.png", "5.png"}));

  // The folder itself gone: its parts fail with the system's text.
  json gone = open("a", 0);
  fs::remove_all(root / "a");
  EXPECT_EQ(fails("library_listing_page", {{"listing", gone["listing"]}, {"offset", 0}, {"count", 5}}),
            "No such file or directory (os error 2)");
}

TEST_F(LibraryListingTest, RefusesWhatItCannotList) {
  fs::create_directories(root / "a");
  spit(root / "a" / "f.txt", "x");
  const std::string expired = "这个列表已经过期，请重新打开文件夹";
  EXPECT_EQ(fails("library_open_paged", {{"relative", "a/f.txt"}, {"count", 5}}), "文件夹不存在");
  EXPECT_EQ(fails("library_open_paged", {{"relative", "../x"}, {"count", 5}}), "路径不能逃出素材库");
  EXPECT_NE(fails("library_open_paged", {{"relative", "a"}}).find("missing required key count"), std::string::npos);
  EXPECT_EQ(fails("library_listing_page", {{"listing", 123456789}, {"offset", 0}, {"count", 5}}), expired);

  // Only the few newest listings are kept.
  json first = open("a", 0);
  for (int i = 0; i < 3; ++i) open("a", 0);
  EXPECT_EQ(part(first, 0, 5).size(), 1u);
  open("a", 0);
  EXPECT_EQ(fails("library_listing_page", {{"listing", first["listing"]}, {"offset", 0}, {"count", 5}}), expired);

  // A listing of another root is not served once the root changed.
  json before = open("a", 0);
  use_root(outside);
  EXPECT_EQ(fails("library_listing_page", {{"listing", before["listing"]}, {"offset", 0}, {"count", 5}}), expired);
}

}  // namespace
}  // namespace lv
