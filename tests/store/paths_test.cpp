/*
 * Checks how raw data file names are trimmed or refused, where the data directory lies and with
 * which modes it is made, and how a path is judged against a root directory. The tests that touch
 * the disk work under a TempDataDir, which points LUMAVESTA_DATA_DIR at a fresh directory and
 * restores the old value when the test ends. The environment and the umask belong to the whole
 * process, so code running beside these tests would see their changes.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/errors.hpp"
#include "store/paths.hpp"
#include "support/command_harness.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

TEST(StoreNames, AcceptedAndRefused) {
  // An accepted name comes back trimmed, so `expected` differs from `raw` only in the rows with
  // outer spaces. No accepted name is empty, which leaves the empty string free to mark a refusal.
  struct Case {
    std::string raw;
    std::string expected;  // empty: refused
  } cases[] = {
      {"tasks.json", "tasks.json"},
      {"chats/index.json", "chats/index.json"},
      {"chat-files/a_b.c.json", "chat-files/a_b.c.json"},
      {"-/x.json", "-/x.json"},
      {"  tasks.json \t", "tasks.json"},
      {"\xE3\x80\x80tasks.json\xC2\xA0", "tasks.json"},  // ideographic and no-break spaces
      {".hidden.json", ".hidden.json"},
      {"x.json.json", "x.json.json"},
      {".json", ""},
      {"x.JSON", ""},
      {"a..b.json", ""},
      {"../x.json", ""},
      {"Chats/x.json", ""},
      {"chats/sub/x.json", ""},
      {"/x.json", ""},
      {"chats\\x.json", ""},
      {"x y.json", ""},
      {"\xE6\x96\x87.json", ""},
      {"x.txt", ""},
      {"chats/.json", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    if (c.expected.empty()) {
      try {
        safe_data_file_name(c.raw);
        // Reached only when no exception was thrown. The failure is recorded without leaving the
        // loop, so the remaining rows still run.
        ADD_FAILURE() << "accepted: " << c.raw;
      } catch (const CommandError& e) {
        EXPECT_STREQ(e.what(), "非法的数据文件名") << c.raw;
      }
    } else {
      EXPECT_EQ(safe_data_file_name(c.raw), c.expected) << c.raw;
    }
  }
}

TEST(AppDataDir, CreatedOnceUnderTheOverrideOrXdgDataHome) {
  // Declared first, so its destructor undoes the changes made to LUMAVESTA_DATA_DIR below.
  test::TempDataDir tmp;
  fs::path nested = tmp.path() / "a" / "b";
  ::setenv("LUMAVESTA_DATA_DIR", nested.c_str(), 1);
  // Neither "a" nor "b" exists yet, so this call has to make both levels. The repeat below meets
  // the finished directory and must give the same path.
  EXPECT_EQ(app_data_dir(), nested);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(app_data_dir(), nested);

  ::unsetenv("LUMAVESTA_DATA_DIR");
  ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(app_data_dir(), tmp.path() / "com.lumavesta.desktop");
  ::unsetenv("XDG_DATA_HOME");

  // The directory holds key files: made for the user alone; its parents and
  // a directory that already existed keep their modes.
  const mode_t old_mask = ::umask(022);
  // Masking with perms::all keeps the nine rwx bits and drops set-group-ID and the like, which a
  // new directory can inherit from its parent.
  auto mode_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode_of(nested), fs::perms::owner_all);
  EXPECT_EQ(mode_of(tmp.path() / "com.lumavesta.desktop"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(tmp.path() / "a"), fs::perms(0755));
  fs::create_directories(tmp.path() / "open");
  // Set explicitly because create_directories is subject to the umask. The empty last component in
  // the next line gives the override a trailing slash, and since "open/" and "open" compare
  // unequal as paths, the result must come back without it.
  fs::permissions(tmp.path() / "open", fs::perms(0755));
  ::setenv("LUMAVESTA_DATA_DIR", (tmp.path() / "open" / "").c_str(), 1);
  EXPECT_EQ(app_data_dir(), tmp.path() / "open");
  EXPECT_EQ(mode_of(tmp.path() / "open"), fs::perms(0755));
  ::umask(old_mask);

  // A file where the directory should be: the creation text.
  std::ofstream(tmp.path() / "blocker") << "x";
  ::setenv("LUMAVESTA_DATA_DIR", (tmp.path() / "blocker" / "data").c_str(), 1);
  try {
    app_data_dir();
    ADD_FAILURE() << "no error";
  } catch (const CommandError& e) {
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // system's own error text open.
    EXPECT_EQ(std::string(e.what()).rfind("无法创建应用数据目录: ", 0), 0u) << e.what();
  }
}

TEST(Confinement, WholeComponentsOfCanonicalPaths) {
  test::TempDataDir tmp;
  fs::path root = tmp.path() / "com.lumavesta.desktop";
  // As plain text the root's path is a prefix of this one, so a string comparison would wrongly
  // take b.png for a file inside the root.
  fs::path sibling = tmp.path() / "com.lumavesta.desktop2";
  fs::path outside = tmp.path() / "outside";
  fs::create_directories(root / "outputs");
  fs::create_directories(sibling);
  fs::create_directories(outside);
  std::ofstream(root / "outputs" / "a.png") << "a";
  std::ofstream(sibling / "b.png") << "b";
  std::ofstream(outside / "secret.txt") << "s";
  // The two links cross the border in opposite directions: what counts is where the target lies,
  // not where the link is.
  fs::create_symlink(outside / "secret.txt", root / "link-out.txt");
  fs::create_symlink(root / "outputs", outside / "link-in");

  struct Case {
    fs::path path;
    Confinement expected;
  } cases[] = {
      {root / "outputs" / "a.png", Confinement::Inside},
      {root, Confinement::Inside},
      {root / "outputs" / ".." / "outputs" / "a.png", Confinement::Inside},
      {root / "link-out.txt", Confinement::Outside},         // in → out
      {outside / "link-in" / "a.png", Confinement::Inside},  // out → in
      {sibling / "b.png", Confinement::Outside},             // shares a prefix, not a component
      {root / ".." / "outside" / "secret.txt", Confinement::Outside},
      {root / "missing.png", Confinement::Missing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(confine_to(root, c.path.string()).state, c.expected) << c.path;
  }
  // Outer spaces are dropped before the path is resolved; kept, they would name a file that does
  // not exist.
  EXPECT_EQ(confine_to(root, "  " + (root / "outputs" / "a.png").string() + " ").state, Confinement::Inside);
}

}  // namespace
}  // namespace lv
