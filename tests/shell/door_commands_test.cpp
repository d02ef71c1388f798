/*
 * Checks how the shell describes a single path and how it sorts a batch of dropped ones. Each
 * filesystem test builds its own tree in a temporary directory, passes absolute paths into it and
 * compares the whole result. The dispatcher test goes through the command handler instead and
 * reads the outcome from a reply object that records what it was given.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "shell/common/door_commands.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"

namespace lv {
namespace {

namespace fs = std::filesystem;

// Both members stay empty until the handler answers, so a test can tell a result, an error and no
// answer apart.
class CapturedReply : public Reply {
 public:
  void resolve(const json& v) override { value = v; }
  void reject(const std::string& t) override { error = t; }
  std::optional<json> value;
  std::optional<std::string> error;
};

TEST(PathInfo, TellsThePromptWhatStandsAtAPathAndWhetherItsFolderExists) {
  test::TempDataDir tmp;
  const fs::path root = tmp.path();
  test::spit(root / "out" / "cat.png", "x");
  fs::create_directory_symlink(root / "out", root / "link");
  const std::string r = root.string();
  // `parent_is_dir` is independent of `kind`: a new name in an existing folder gives "none" and
  // true, while a name below the regular file cat.png gives "none" and false. Relative and `~`
  // paths give "none" and false.
  struct Case {
    std::string path;
    std::string shown;
    bool absolute;
    std::string kind;
    bool parent_is_dir;
  } cases[] = {
      {"  " + r + "/out/cat.png \n", r + "/out/cat.png", true, "file", true},
      {r + "/out/new.png", r + "/out/new.png", true, "none", true},
      {r + "/missing/new.png", r + "/missing/new.png", true, "none", false},
      {r + "/out", r + "/out", true, "dir", true},
      {r + "/out/", r + "/out/", true, "dir", true},
      {r + "/link/cat.png", r + "/link/cat.png", true, "file", true},
      {r + "/out/cat.png/x.png", r + "/out/cat.png/x.png", true, "none", false},
      {"/dev/null", "/dev/null", true, "other", true},
      {"/", "/", true, "dir", true},
      {"out/cat.png", "out/cat.png", false, "none", false},
      {"~/cat.png", "~/cat.png", false, "none", false},
      {"   ", "", false, "none", false},
  };
  for (const auto& c : cases) {
    json info = shell::path_info(c.path);
    EXPECT_EQ(info, json({{"path", c.shown},
                          {"absolute", c.absolute},
                          {"kind", c.kind},
                          {"parentIsDir", c.parent_is_dir}}))
        << c.path;
  }
  // The explicit length 8 keeps the NUL and the "b" after it; built from the bare literal, the
  // string would end at "/tmp/a" and test nothing.
  EXPECT_THROW(shell::path_info(std::string("/tmp/a\0b", 8)), CommandError);
}

TEST(PathInfo, AnswersAsADoorCommandWithTheDispatchersArgumentTexts) {
  CapturedReply ok, bad, other;
  EXPECT_TRUE(shell::handle_common_door_command("path_info", {{"path", "rel.png"}}, ok));
  ASSERT_TRUE(ok.value);
  EXPECT_EQ((*ok.value)["absolute"], false);
  // A rejected argument still returns true, because the command was recognised; false is for names
  // this handler does not know, and then the reply stays untouched.
  EXPECT_TRUE(shell::handle_common_door_command("path_info", {{"path", 3}}, bad));
  EXPECT_EQ(bad.error, "invalid args `path` for command `path_info`: invalid type: integer `3`, expected a string");
  EXPECT_FALSE(shell::handle_common_door_command("dialog_save", json::object(), other));
  EXPECT_FALSE(other.value || other.error);
}

TEST(SortDroppedPaths, KeepsRegularFilesInOrderAndRefusesWhatCouldNotBeReadAsOne) {
  test::TempDataDir tmp;
  const fs::path root = tmp.path();
  test::spit(root / "b.png", "x");
  test::spit(root / "a.txt", "y");
  fs::create_directory(root / "photos");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::create_symlink(root / "a.txt", root / "to-a");
  fs::create_symlink(root / "gone.png", root / "dangling");
  fs::create_symlink(root / "photos", root / "to-photos");
  fs::create_symlink(root / "pipe", root / "to-pipe");
  // The byte E9 followed by "." is not valid UTF-8, so the reported name carries U+FFFD in its
  // place. No such file is created, hence the reason "missing".
  const std::string bad_name("caf\xe9.png", 8);
  const std::string r = root.string();
  shell::DroppedPaths sorted = shell::sort_dropped_paths({
      r + "/b.png",
      r + "/photos",
      r + "/photos/",
      r + "/pipe",
      r + "/to-a",
      r + "/dangling",
      r + "/to-photos",
      r + "/to-pipe",
      "/dev/null",
      r + "/" + bad_name,
      r + "/a.txt",
  });
  // An accepted link keeps its own path, `to-a`, rather than its target's.
  EXPECT_EQ(sorted.files, (std::vector<std::string>{r + "/b.png", r + "/to-a", r + "/a.txt"}));
  EXPECT_EQ(sorted.refused, json::parse(R"([
    {"name": "photos", "reason": "folder"},
    {"name": "photos", "reason": "folder"},
    {"name": "pipe", "reason": "special"},
    {"name": "dangling", "reason": "missing"},
    {"name": "to-photos", "reason": "folder"},
    {"name": "to-pipe", "reason": "special"},
    {"name": "null", "reason": "special"},
    {"name": "caf\uFFFD.png", "reason": "missing"}
  ])"));
}

}  // namespace
}  // namespace lv
