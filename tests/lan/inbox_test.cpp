#include "lan/inbox.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/errors.hpp"
#include "lan/state.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"

namespace lv::lan {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(SanitizeFileName, CleansAsTheTableSays) {
  const std::string ext200 = "." + std::string(199, 'e');
  const struct {
    std::string offered;
    std::string cleaned;
  } cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"dir/", "file"},
      {"x:y*z?.txt", "x_y_z_.txt"},
      {"\"<>|q", "____q"},
      {std::string("t\x01\x1f\x7f", 4) + "\xc2\x80\xc2\x9f.bin", "t_____.bin"},
      {"  . name .txt . ", "name .txt"},
      {"\xe3\x80\x80wide\xe2\x80\x83", "wide"},  // ideographic and em spaces
      {"a..b", "a_b"},
      {"a...b", "a_.b"},
      {"....", "file"},
      {"", "file"},
      {"  /// ", "file"},
      {"..x..", "x"},
      {std::string(300, 'x') + ".jpg", std::string(176, 'x') + ".jpg"},
      {"ab" + ext200, "a" + ext200},
      {std::string(181, 'y'), std::string(180, 'y')},
      // The cut counts characters; what is still too long for the file
      // system is cut on a character boundary.
      {repeat("长", 100) + ".txt", repeat("长", 76) + ".txt"},
      {repeat("长", 60), repeat("长", 60)},
      {"s." + std::string(300, 'e'), "s." + std::string(231, 'e')},
      // Bidirectional controls read a name otherwise than it is.
      {"\u202Etxt.exe", "_txt.exe"},
      {"a\u200E\u200F\u061Cb.txt", "a___b.txt"},
      {"\u202A\u202B\u202C\u202D1.png", "____1.png"},
      {"\u2066\u2067\u2068\u2069x", "____x"},
      // Their neighbours are no controls: a joiner and a narrow blank stay.
      {"a\u200D\u202F\u2065b\u061B", "a\u200D\u202F\u2065b\u061B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.offered), c.cleaned) << c.offered;
    // Room for " (n)" and the part file's dot and ".part".
    EXPECT_LE(sanitize_file_name(c.offered).size() + 16 + 6, 255u) << c.offered;
  }
}

TEST(SplitName, SplitsAtTheLastDotAfterTheFirstCharacter) {
  const struct {
    std::string name, stem, ext;
  } cases[] = {
      {"a.tar.gz", "a.tar", ".gz"}, {".bashrc", ".bashrc", ""}, {"noext", "noext", ""},
      {"x.", "x", "."},             {"..a", ".", ".a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_name(c.name), std::make_pair(c.stem, c.ext)) << c.name;
  }
}

class InboxNames : public ::testing::Test {
 protected:
  test::TempDataDir data;
  fs::path dir = data.path() / "inbox";
  void SetUp() override { fs::create_directories(dir); }
  void touch(const std::string& name) { spit(dir / name, "x"); }
};

TEST_F(InboxNames, TakesTheFirstFreeNumberAndCountsPartFiles) {
  const struct {
    std::vector<std::string> present;
    std::string offered;
    std::string chosen;
  } cases[] = {
      {{}, "a.txt", "a.txt"},
      {{"a.txt"}, "a.txt", "a (2).txt"},
      {{"a.txt", "a (2).txt"}, "a.txt", "a (3).txt"},
      {{"a.txt", "a (3).txt"}, "a.txt", "a (2).txt"},
      {{".a.txt.part"}, "a.txt", "a (2).txt"},
      {{"a.txt.part"}, "a.txt", "a.txt"},  // a received file of that name
      {{"noext"}, "noext", "noext (2)"},
      {{"A.txt"}, "a.txt", "a.txt"},
      {{"c.txt"}, "x/y/c.txt", "c (2).txt"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& n : c.present) touch(n);
    EXPECT_EQ(unique_inbox_path(dir, c.offered), dir / c.chosen) << c.offered;
  }
}

TEST_F(InboxNames, AllNumbersTakenFallsBackToTheClock) {
  std::set<std::string> taken{"a.txt"};
  for (int n = 2; n <= 9999; ++n) taken.insert("a (" + std::to_string(n) + ").txt");
  EXPECT_EQ(free_name(dir, "a.txt", taken, 1'700'000'000'123), dir / "a (1700000000123).txt");
  taken.erase("a (9999).txt");
  EXPECT_EQ(free_name(dir, "a.txt", taken, 5), dir / "a (9999).txt");
}

TEST_F(InboxNames, ClaimsAreExclusiveAndTheMoveNeverReplaces) {
  ClaimedPart first = claim_inbox_name(dir, "same.txt");
  ClaimedPart second = claim_inbox_name(dir, "same.txt");
  EXPECT_EQ(first.final_path, dir / "same.txt");
  EXPECT_EQ(first.part_path, dir / ".same.txt.part");
  EXPECT_EQ(second.final_path, dir / "same (2).txt");
  ASSERT_EQ(::write(first.fd, "one", 3), 3);
  ASSERT_EQ(::write(second.fd, "two", 3), 3);
  ::close(first.fd);
  ::close(second.fd);
  // A file that took the name meanwhile stays; the part goes to the next free name.
  touch("same (2).txt");
  EXPECT_EQ(move_into_place(second, "same.txt"), dir / "same (3).txt");
  EXPECT_EQ(move_into_place(first, "same.txt"), dir / "same.txt");
  EXPECT_EQ(slurp(dir / "same (2).txt"), "x");
  EXPECT_EQ(slurp(dir / "same (3).txt"), "two");
  EXPECT_EQ(slurp(dir / "same.txt"), "one");
  EXPECT_FALSE(fs::exists(dir / ".same.txt.part"));
}

// A link at the inbox's or the outbox's place that leads back to the data
// directory itself is refused as one that leads out is: a received file
// named channel.json or credentials.json would land among the core's own.
// One to a folder inside is still followed.
TEST(LanFolders, ALinkToTheDataDirectoryItselfIsRefused) {
  test::TempDataDir data;
  const fs::path d = data.path();
  fs::create_directories(d / "library" / "in");
  const struct {
    const char* folder;
    std::function<fs::path()> open;
    const char* failure;
  } folders[] = {
      {"lan-inbox", [] { return inbox_dir(); }, "无法创建收件目录: "},
      {"lan-inbox", [] { return open_inbox().path; }, "无法创建收件目录: "},
      {"lan-outbox", [] { return outbox_dir(); }, "无法创建发件目录: "},
  };
  const std::string targets[] = {".", "./", d.string(), "library/..", "hop"};
  fs::create_directory_symlink(".", d / "hop");
  for (const auto& f : folders) {
    for (const std::string& target : targets) {
      SCOPED_TRACE(std::string(f.folder) + " -> " + target);
      fs::create_directory_symlink(target, d / f.folder);
      try {
        const fs::path got = f.open();
        ADD_FAILURE() << "opened " << got;
      } catch (const CommandError& e) {
        EXPECT_EQ(std::string(e.what()), std::string(f.failure) + "这个文件夹链到了应用数据目录之外");
      }
      fs::remove(d / f.folder);
    }
    fs::create_directory_symlink("library/in", d / f.folder);
    EXPECT_EQ(f.open(), fs::canonical(d / "library" / "in")) << "a link to a folder inside is followed";
    fs::remove(d / f.folder);
  }
}

// A receive writes through the inbox it opened: a link to the data
// directory put at the inbox's place meanwhile takes nothing there.
TEST(LanFolders, AReceiveWritesIntoTheInboxItOpened) {
  test::TempDataDir data;
  const fs::path d = data.path();
  const HeldFolder inbox = open_inbox();
  fs::rename(d / "lan-inbox", d / "was-inbox");
  fs::create_directory_symlink(".", d / "lan-inbox");
  ClaimedPart part = claim_inbox_name(inbox.fd, inbox.path, "channel.json");
  ASSERT_EQ(::write(part.fd, "{}", 2), 2);
  ::close(part.fd);
  EXPECT_TRUE(fs::exists(d / "was-inbox" / ".channel.json.part"));
  EXPECT_EQ(move_into_place(part, "channel.json").filename(), "channel.json");
  EXPECT_EQ(slurp(d / "was-inbox" / "channel.json"), "{}");
  EXPECT_FALSE(fs::exists(d / "channel.json")) << "nothing planted among the core's files";
  EXPECT_FALSE(fs::exists(d / ".channel.json.part"));
  ClaimedPart dropped = claim_inbox_name(inbox.fd, inbox.path, "library.json");
  ::close(dropped.fd);
  spit(d / ".library.json.part", "the data directory's own");
  remove_part(dropped);
  EXPECT_FALSE(fs::exists(d / "was-inbox" / ".library.json.part"));
  EXPECT_EQ(slurp(d / ".library.json.part"), "the data directory's own");
}

}  // namespace
}  // namespace lv::lan
