#include "core/atomic_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "base/text.hpp"
#include "support/command_harness.hpp"
#include "support/file_limit.hpp"
#include "support/file_util.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

using test::mode_of;
using test::names_in;
using test::slurp;
using test::spit;

// Sets the last change of `p` (not following a link) `seconds` into the past.
void age(const fs::path& p, int seconds) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class AtomicWriterTest : public ::testing::Test {
 protected:
  test::TempDataDir dir;
  fs::path d() const { return dir.path(); }
};

TEST(TempNames, FitTheNameLimitAndKeepCharactersWhole) {
  const std::string unique(12, '0');
  std::string han;
  for (int i = 0; i < 83; ++i) han += "照";  // 249 bytes
  struct Case {
    std::string name;
    std::string prefix;
    std::string suffix;
    std::string expected;  // empty: only the size and the ends are checked
  } cases[] = {
      {"a.json", "", ".tmp", "a.json.lv-000000000000.tmp"},
      {"photo.png", ".", ".editing", ".photo.png.lv-000000000000.editing"},
      {std::string(235, 'x'), "", ".tmp", std::string(235, 'x') + ".lv-000000000000.tmp"},
      {std::string(236, 'x'), "", ".tmp", std::string(235, 'x') + ".lv-000000000000.tmp"},
      {std::string(255, 'x'), ".", ".editing", "." + std::string(230, 'x') + ".lv-000000000000.editing"},
      {han + ".png", "", ".tmp", ""},
      // Too long for the file system anyway: left whole, so the write fails at once.
      {std::string(256, 'z'), "", ".tmp", std::string(256, 'z') + ".lv-000000000000.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    std::string got = temp_name_for(c.name, c.prefix, c.suffix, unique);
    if (c.name.size() <= kMaxFileNameBytes) EXPECT_LE(got.size(), kMaxFileNameBytes);
    EXPECT_TRUE(got.starts_with(c.prefix) && got.ends_with(c.suffix)) << got;
    EXPECT_TRUE(is_valid_utf8(got)) << got;
    if (!c.expected.empty()) EXPECT_EQ(got, c.expected);
  }
}

// A temporary is never an existing file: a planted link or a file left by
// a crash is neither written through nor reused with its mode bits.
TEST_F(AtomicWriterTest, PlantedTemporariesAreNeverWrittenThrough) {
  const fs::path outside = d().parent_path() / ("victim-" + std::to_string(::getpid()));
  spit(outside, "outside");
  fs::create_symlink(outside, d() / "a.json.tmp");  // the fixed name older versions used
  spit(d() / "b.json.tmp", "stale");
  fs::permissions(d() / "b.json.tmp", fs::perms(0644));

  ASSERT_FALSE(write_file_atomic(d() / "a.json", "new a"));
  ASSERT_FALSE(write_file_atomic(d() / "b.json", "new b", 0600));
  EXPECT_EQ(slurp(outside), "outside");
  EXPECT_EQ(slurp(d() / "a.json"), "new a");
  EXPECT_EQ(slurp(d() / "b.json"), "new b");
  EXPECT_EQ(mode_of(d() / "b.json"), 0600u);
  fs::remove(outside);
}

TEST_F(AtomicWriterTest, ModesByKind) {
  const mode_t old_mask = ::umask(022);
  struct Case {
    const char* what;
    const char* file;
    int existing;  // -1: no file yet
    AtomicWriteOptions options;
    unsigned expected;
  } cases[] = {
      {"new file: the kind's mode less the umask", "n.json", -1, {.mode = 0666}, 0644},
      {"new private file", "p.json", -1, {.mode = 0600}, 0600},
      {"existing file keeps its bits", "e.json", 0640, {.mode = 0666}, 0640},
      {"read-only file is still replaced", "r.json", 0444, {.mode = 0666}, 0444},
      {"key file is 0600 whatever it was", "credentials.json", 0644, {.mode = 0666, .secret = true}, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.existing >= 0) {
      spit(d() / c.file, "old");
      fs::permissions(d() / c.file, fs::perms(c.existing));
    }
    ASSERT_FALSE(write_file_atomic_checked(d() / c.file, "new", c.options));
    EXPECT_EQ(slurp(d() / c.file), "new");
    EXPECT_EQ(mode_of(d() / c.file), c.expected);
  }
  ::umask(old_mask);
}

// Leftovers of a crash go at the next write to the same target once they are
// a minute old; a younger one may be another writer's, and other names,
// folders and other targets' temporaries are never touched.
TEST_F(AtomicWriterTest, StaleTemporariesOfTheTargetAreRemoved) {
  struct Entry {
    std::string name;
    int age_seconds;
    bool removed;
  } entries[] = {
      {"t.json.lv-0123456789ab.tmp", 120, true},
      {"t.json.lv-aaaaaaaaaaaa.tmp", 5, false},
      {"t.json.tmp", 120, true},  // the fixed name of earlier versions, data directory only
      {"u.json.lv-0123456789ab.tmp", 120, false},
      {"t.json.lv-0123456789AB.tmp", 120, false},  // not a name the writer makes
      {"t.json.lv-0123456789a.tmp", 120, false},
      {"t.json.backup", 120, false},
  };
  for (const auto& e : entries) {
    spit(d() / e.name, "x");
    age(d() / e.name, e.age_seconds);
  }
  fs::create_directory(d() / "t.json.lv-bbbbbbbbbbbb.tmp");
  age(d() / "t.json.lv-bbbbbbbbbbbb.tmp", 120);
  fs::create_symlink("/nonexistent", d() / "t.json.lv-cccccccccccc.tmp");
  age(d() / "t.json.lv-cccccccccccc.tmp", 120);
  // An entry with a second name is no temporary of ours, however it is
  // named (a key file's hard link, say).
  spit(d() / "kept.json", "another name");
  fs::create_hard_link(d() / "kept.json", d() / "t.json.lv-dddddddddddd.tmp");
  fs::create_hard_link(d() / "kept.json", d() / ".lv-00112233445566dd.part");
  age(d() / "kept.json", 3700);

  ASSERT_FALSE(write_data_file_atomic(d() / "t.json", "v"));
  for (const auto& e : entries) EXPECT_EQ(fs::exists(fs::symlink_status(d() / e.name)), !e.removed) << e.name;
  EXPECT_TRUE(fs::is_directory(d() / "t.json.lv-bbbbbbbbbbbb.tmp"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d() / "t.json.lv-cccccccccccc.tmp")));
  EXPECT_EQ(slurp(d() / "t.json.lv-dddddddddddd.tmp"), "another name");

  // A user's folder: a file that merely has the old fixed name is the user's.
  spit(d() / "u.png.tmp", "mine");
  age(d() / "u.png.tmp", 120);
  ASSERT_FALSE(write_file_atomic(d() / "u.png", "v"));
  EXPECT_EQ(slurp(d() / "u.png.tmp"), "mine");

  // Piecewise temporaries: an hour without a write.
  spit(d() / ".lv-00112233445566aa.part", "old");
  age(d() / ".lv-00112233445566aa.part", 3700);
  spit(d() / ".lv-00112233445566bb.part", "downloading");
  age(d() / ".lv-00112233445566bb.part", 600);
  AtomicFile f;
  ASSERT_FALSE(f.open_in(d()));
  EXPECT_FALSE(fs::exists(d() / ".lv-00112233445566aa.part"));
  EXPECT_TRUE(fs::exists(d() / ".lv-00112233445566bb.part"));
  EXPECT_EQ(slurp(d() / ".lv-00112233445566dd.part"), "another name");
}

TEST_F(AtomicWriterTest, AFullDiskKeepsTheOldFileAndLeavesNoTemporary) {
  spit(d() / "a.json", "old");
  std::optional<AtomicError> err;
  {
    test::ScopedFileSizeLimit full(2);
    err = write_file_atomic_checked(d() / "a.json", "new contents");
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err->step, AtomicStep::Temp);
  EXPECT_EQ(err->ec, std::errc::file_too_large);
  EXPECT_EQ(slurp(d() / "a.json"), "old");
  EXPECT_EQ(names_in(d()), std::vector<std::string>{"a.json"});
}

// A text produced while it is written: its pieces make the file, and a
// producer that stops (its own error or the disk's) leaves the old file.
TEST_F(AtomicWriterTest, ProducedPiecesMakeTheFileAndAStoppedProducerLeavesTheOldOne) {
  spit(d() / "a.json", "old");
  auto pieces = [](std::error_code stop) {
    return [stop](const PieceWriter& write) {
      for (std::string_view piece : {"one ", "two ", "three"}) {
        if (std::error_code ec = write(piece)) return ec;
      }
      return stop;
    };
  };
  EXPECT_FALSE(write_file_atomic_produced(d() / "a.json", pieces({})));
  EXPECT_EQ(slurp(d() / "a.json"), "one two three");

  std::optional<AtomicError> err =
      write_file_atomic_produced(d() / "a.json", pieces(std::make_error_code(std::errc::value_too_large)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->step, AtomicStep::Temp);
  EXPECT_EQ(err->ec, std::errc::value_too_large);
  {
    test::ScopedFileSizeLimit full(6);
    err = write_file_atomic_produced(d() / "a.json", pieces({}));
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err->ec, std::errc::file_too_large);
  EXPECT_EQ(slurp(d() / "a.json"), "one two three");
  EXPECT_EQ(names_in(d()), std::vector<std::string>{"a.json"});
}

TEST_F(AtomicWriterTest, AFolderHeldOpenKeepsItsFileThereAndNothingIsReplaced) {
  fs::create_directories(d() / "dir");
  spit(d() / "dir" / "taken", "mine");
  spit(d() / "source", std::string(10, 's'));
  auto open_dir = [](const fs::path& p) { return ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); };
  int dir_fd = open_dir(d() / "dir");
  AtomicFile f;
  ASSERT_FALSE(f.open_at(dir_fd));
  ::close(dir_fd);  // the writer holds its own
  // The folder moves and a link to elsewhere takes its path: the file still
  // lands in the folder itself.
  fs::rename(d() / "dir", d() / "moved");
  fs::create_directories(d() / "elsewhere");
  fs::create_directory_symlink(d() / "elsewhere", d() / "dir");
  int src = ::open((d() / "source").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_FALSE(f.write_from(src));
  ::close(src);
  ASSERT_FALSE(f.set_mode(0640));
  auto err = f.commit_at("taken", /*no_replace=*/true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->ec, std::errc::file_exists);
  ASSERT_FALSE(f.commit_at("new", /*no_replace=*/true));  // the temporary waited for another name
  EXPECT_EQ(slurp(d() / "moved" / "new"), std::string(10, 's'));
  EXPECT_EQ(mode_of(d() / "moved" / "new"), 0640u);
  EXPECT_EQ(slurp(d() / "moved" / "taken"), "mine");
  EXPECT_TRUE(names_in(d() / "elsewhere").empty());

  // A copy bounded below its source's size stops, and leaves nothing.
  AtomicFile g;
  dir_fd = open_dir(d() / "moved");
  ASSERT_FALSE(g.open_at(dir_fd));
  ::close(dir_fd);
  src = ::open((d() / "source").c_str(), O_RDONLY | O_CLOEXEC);
  bool past_max = false;
  EXPECT_EQ(g.write_from(src, 9, &past_max), std::errc::file_too_large);
  EXPECT_TRUE(past_max);
  ::close(src);
  g.abort();
  EXPECT_EQ(names_in(d() / "moved"), (std::vector<std::string>{"new", "taken"}));
}

}  // namespace
}  // namespace lv
