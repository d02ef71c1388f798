/*
 * Checks how the data in an old directory is brought into the current one: by a rename, or by a
 * copy when the rename fails, with the old path rewritten inside JSON files and a marker file
 * written to end the matter. Each MigrateTest case builds both directories under a temporary
 * XDG_DATA_HOME, runs the migration, then reads back the files, the marker and the log. Some tests
 * call migrate_data_dir() for its result, others migrate_at_start() for what it logs, and two run
 * the real executable. MigrateOptions lets a test replace the move or the copy with one that
 * fails. The last test covers the sweep of stale temporary files, which migrate_at_start() also
 * does.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>
#include <regex>

#include "core/json.hpp"
#include "migrate/migrate.hpp"
#include "support/child_process.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

using migrate::Outcome;
using test::names_in;
using test::slurp;
using test::spit;

// A fresh folder standing for $XDG_DATA_HOME, holding the old directory
// and the current one side by side.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override { use_root(make_temp("lv-migrate-")); }
  // Every folder from make_temp() goes, not just the latest root. Errors are ignored so that
  // cleaning up cannot fail a test.
  void TearDown() override {
    std::error_code ec;
    for (const fs::path& p : temps_) fs::remove_all(p, ec);
  }

  fs::path make_temp(const std::string& prefix) {
    // mkdtemp replaces the XXXXXX in this buffer with the name it chose, so tmpl holds the real
    // path only after the call.
    std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    temps_.push_back(tmpl);
    return tmpl;
  }
  // Points the environment and all three paths at another root, and may be called again within one
  // test. It creates neither directory, because whether they exist is part of what the cases
  // arrange.
  void use_root(const fs::path& root) {
    root_ = root;
    // The previous override is destroyed before the next is built, so two never overlap.
    xdg_.reset();
    xdg_.emplace("XDG_DATA_HOME", root_.string());
    old_ = root_ / "com.local.veltrano";
    current_ = root_ / "com.lumavesta.desktop";
  }

  // The old path as a stored JSON file holds it.
  std::string old_text() const { return old_.string(); }
  // The tests compare whole files byte for byte, so input and expectation both go through this one
  // two-space layout.
  static std::string stored(const json& v) { return v.dump(2); }

  std::string log() const { return slurp(current_ / "logs" / "app.log"); }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The folders beside the two directories that the migration put aside.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    for (const std::string& name : names_in(root_)) {
      // rfind with position 0 tests for a prefix. What follows it in the name is not known
      // beforehand, so tests find these folders by listing the root.
      if (name.rfind("com.lumavesta.desktop.pre-migrate-", 0) == 0) out.push_back(root_ / name);
    }
    return out;
  }
  json marker() const { return parse_json_tracking_duplicates(slurp(current_ / "migration.json")).value; }

  fs::path root_, old_, current_;
  std::vector<fs::path> temps_;
  std::optional<test::ScopedEnv> xdg_;
  // Covers whatever the tester's own environment holds: with a data directory named there, the
  // migration would be skipped.
  test::ScopedEnv no_override_{"LUMAVESTA_DATA_DIR", ""};
};

// One line of the log: "{seconds} [{level}] {message}".
::testing::AssertionResult logged(const std::string& line, const std::string& level, const std::string& message) {
  // regex_match needs the whole line to fit. For "1 [info] earlier" group 2 is "info" and group 3
  // is "earlier".
  static const std::regex form(R"(^(\d+) \[([a-z]+)\] (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, form)) return ::testing::AssertionFailure() << "not a log line: " << line;
  if (m[2] != level || m[3] != message) return ::testing::AssertionFailure() << line;
  return ::testing::AssertionSuccess();
}

// Each case gets a root of its own and goes through migrate_at_start(). What happened is judged by
// its traces: the log lines, the marker and which directories remain.
TEST_F(MigrateTest, TheDecisionAtStart) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Outcome outcome;
    std::vector<std::pair<std::string, std::string>> log;  // level, message ("" for a set-aside line)
    bool moved;
  };
  const std::string info = "已从老数据目录迁移 mode=rename";
  const std::vector<Case> cases = {
      {"no old directory", [] {}, Outcome::Skipped, {}, false},
      {"the old name is a file", [this] { spit(old_, "x"); }, Outcome::Skipped, {}, false},
      {"old only",
       [this] { spit(old_ / "history.json", "[]"); },
       Outcome::Migrated,
       {{"info", info}},
       true},
      {"an empty current directory",
       [this] {
         // An empty current directory gives way without a set-aside warning, unlike one that holds
         // a log.
         spit(old_ / "tasks.json", "{}");
         fs::create_directories(current_);
       },
       Outcome::Migrated,
       {{"info", info}},
       true},
      {"a current directory with only its logs",
       [this] {
         spit(old_ / "channel.json", "{}");
         // Logs alone do not count as data, so the move goes ahead, but they are put aside and not
         // lost. The empty message in the table stands for the warning that names that folder,
         // since its path is only known after the run.
         spit(current_ / "logs" / "app.log", "1 [info] earlier\n");
       },
       Outcome::Migrated,
       {{"info", info}, {"warn", ""}},
       true},
      {"a current directory with data",
       [this] {
         spit(old_ / "history.json", "[]");
         spit(current_ / "graphs.json", "{}");
       },
       Outcome::CurrentHasData,
       {{"warn", "新旧目录都有数据，未迁移"}},
       false},
      {"a marker file that is a link to one",
       [this] {
         spit(old_ / "history.json", "[]");
         spit(root_ / "elsewhere.json", "{}");
         fs::create_directories(current_);
         // The link is followed when looking for data: studio.json leading to a regular file is
         // enough to stop the migration.
         fs::create_symlink(root_ / "elsewhere.json", current_ / "studio.json");
       },
       Outcome::CurrentHasData,
       {{"warn", "新旧目录都有数据，未迁移"}},
       false},
      {"done before",
       [this] {
         spit(old_ / "history.json", "[]");
         // The marker decides before anything else is compared: the old directory still has data,
         // yet nothing is moved or logged.
         spit(current_ / "migration.json", "{}");
       },
       Outcome::Skipped,
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_root(make_temp("lv-migrate-case-"));
    c.arrange();
    const std::vector<std::string> before = names_in(old_);
    // Taken before the run, because a case that moves nothing must not create the current
    // directory either.
    const bool current_existed = fs::exists(current_);
    migrate::migrate_at_start();

    // With no log file there are no lines, which is what the silent cases expect.
    const std::vector<std::string> lines = fs::exists(current_ / "logs" / "app.log") ? log_lines() : std::vector<std::string>{};
    ASSERT_EQ(lines.size(), c.log.size()) << log();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.log[i].second.empty()) {
        ASSERT_EQ(set_aside().size(), 1u);
        EXPECT_TRUE(logged(lines[i], "warn", "迁移前新数据目录里原有的内容已移到 " + set_aside()[0].string()));
      } else {
        EXPECT_TRUE(logged(lines[i], c.log[i].first, c.log[i].second));
      }
    }
    if (c.moved) {
      EXPECT_FALSE(fs::exists(old_));
      for (const std::string& name : before) EXPECT_TRUE(fs::exists(current_ / name)) << name;
      EXPECT_EQ(marker()["mode"], "rename");
    } else {
      // Where nothing moved, the old directory must list the same names as before.
      EXPECT_EQ(names_in(old_), before);
      EXPECT_EQ(fs::exists(current_), current_existed) << "the current directory is not created";
    }
    if (c.outcome == Outcome::CurrentHasData) {
      // Neither directory changed sides, so a second start meets the same conflict: one line from
      // each run makes two.
      migrate::migrate_at_start();
      EXPECT_EQ(log_lines().size(), 2u) << "the warning comes at every start";
    }
  }
}

TEST_F(MigrateTest, AnythingInTheWayIsKeptAside) {
  spit(old_ / "history.json", "[]");
  spit(current_ / "logs" / "app.log", "1 [info] earlier\n");
  // A library folder alone is not data that blocks the move either. Its contents must survive in
  // the folder put aside.
  spit(current_ / "library" / "mine.txt", "the user's own");
  const migrate::MigrationResult r = migrate::migrate_data_dir();
  ASSERT_EQ(r.outcome, Outcome::Migrated) << r.error;
  ASSERT_EQ(r.set_aside.size(), 1u);
  EXPECT_EQ(r.set_aside, set_aside());
  EXPECT_EQ(slurp(r.set_aside[0] / "library" / "mine.txt"), "the user's own");
  EXPECT_EQ(slurp(r.set_aside[0] / "logs" / "app.log"), "1 [info] earlier\n");
  // No "logs" here: the old log went aside with the rest, and migrate_data_dir() writes none
  // itself. Logging is left to migrate_at_start().
  EXPECT_EQ(names_in(current_), (std::vector<std::string>{"history.json", "migration.json"}));
}

TEST_F(MigrateTest, PathsThroughTheOldDirectoryAreRewritten) {
  const std::string o = old_text();
  // The old path counts only when it ends the string or a slash follows. With the old directory at
  // /r/old, "/r/old" and "/r/old/x" are rewritten, but "/r/old2/b.png" and "/r/old.bak/c.png"
  // merely begin alike and must stay.
  spit(old_ / "history.json",
       stored({{"items",
                {{{"path", o + "/outputs/a.png"}},
                 {{"dir", o}},
                 {{"sibling", o + "2/b.png"}},
                 {{"longer", o + ".bak/c.png"}},
                 {{"nested", {o + "/x", o + "/y/z"}}}}}}));
  spit(old_ / "chats" / "c1.json", stored({{"file", o + "/chat-files/f.txt"}}));
  spit(old_ / "notes.txt", o + "/outputs/a.png");
  // The extension is compared with its case, so .JSON is passed over.
  spit(old_ / "upper.JSON", stored({{"p", o + "/a"}}));
  // For std::filesystem a name that is only a leading dot and letters has no extension, so ".json"
  // is not taken as a JSON file.
  spit(old_ / ".json", stored({{"p", o + "/a"}}));
  spit(old_ / "plain.json", stored({{"p", "/elsewhere"}}));
  // A lone 0xE9 byte followed by a quote is not valid UTF-8, though the old path before it would
  // match.
  spit(old_ / "latin1.json", "{\"p\": \"" + o + "/\xE9\"}");
  struct stat plain_before {};
  // The inode is noted so that the end of the test can tell a moved file from one replaced by a
  // new file.
  ASSERT_EQ(::stat((old_ / "plain.json").c_str(), &plain_before), 0);

  const migrate::MigrationResult r = migrate::migrate_data_dir();
  ASSERT_EQ(r.outcome, Outcome::Migrated) << r.error;
  EXPECT_TRUE(r.report.errors.empty());

  const std::string c = current_.string();
  EXPECT_EQ(slurp(current_ / "history.json"),
            stored({{"items",
                     {{{"path", c + "/outputs/a.png"}},
                      {{"dir", c}},
                      {{"sibling", o + "2/b.png"}},
                      {{"longer", o + ".bak/c.png"}},
                      {{"nested", {c + "/x", c + "/y/z"}}}}}}));
  EXPECT_EQ(slurp(current_ / "chats" / "c1.json"), stored({{"file", c + "/chat-files/f.txt"}}));
  EXPECT_EQ(slurp(current_ / "notes.txt"), o + "/outputs/a.png") << "only JSON files";
  EXPECT_EQ(slurp(current_ / "upper.JSON"), stored({{"p", o + "/a"}}));
  EXPECT_EQ(slurp(current_ / ".json"), stored({{"p", o + "/a"}}));
  EXPECT_EQ(slurp(current_ / "latin1.json"), "{\"p\": \"" + o + "/\xE9\"}") << "not UTF-8: left alone";

  struct stat plain_after {};
  ASSERT_EQ(::stat((current_ / "plain.json").c_str(), &plain_after), 0);
  EXPECT_EQ(plain_after.st_ino, plain_before.st_ino) << "moved by one rename, and not rewritten";

  const json m = marker();
  // The time differs in each run, so the expected text below borrows it from the marker.
  // Everything else, key order and indentation included, is fixed. The counts are 2 files and 5
  // paths: "path", "dir" and the two "nested" entries in history.json, and one in c1.json.
  ASSERT_TRUE(m["at"].is_number_unsigned());
  EXPECT_EQ(slurp(current_ / "migration.json"), "{\n  \"from\": \"" + o + "\",\n  \"at\": " + m["at"].dump() +
                                                    ",\n  \"mode\": \"rename\",\n  \"rewrittenFiles\": 2,\n"
                                                    "  \"rewrittenPaths\": 5\n}");
  EXPECT_EQ(migrate::migrate_data_dir().outcome, Outcome::Skipped) << "a second start";
}

TEST_F(MigrateTest, AQuoteOrBackslashInThePathIsMatchedEscaped) {
  // Only the parent comes from make_temp(), and removing that takes this folder with it.
  // use_root() creates nothing, hence the create_directories below.
  const fs::path odd = make_temp("lv-migrate-odd-") / "we\"ird\\dir";
  fs::create_directories(odd);
  use_root(odd);
  spit(old_ / "history.json", stored({{"p", old_text() + "/a.png"}}));
  // Guards the premise: on disk the path is written with its quote and backslash escaped, so a
  // search for the raw path would find nothing.
  ASSERT_NE(slurp(old_ / "history.json").find("we\\\"ird\\\\dir"), std::string::npos);
  ASSERT_EQ(migrate::migrate_data_dir().outcome, Outcome::Migrated);
  // Compared after parsing, which shows that the new path was escaped properly as well.
  EXPECT_EQ(parse_json_tracking_duplicates(slurp(current_ / "history.json")).value["p"],
            current_.string() + "/a.png");
  EXPECT_EQ(marker()["from"], old_text());
}

TEST_F(MigrateTest, AFileThatTheRewriteWouldBreakIsKeptAndLogged) {
  // Broken already; the rewrite cannot mend it. The file's name looks like
  // a key: the migration's own line is not masked.
  const std::string broken = "{\"p\": \"" + old_text() + "/x\"";
  // The string is closed but the object is not, so the text is still invalid JSON after the paths
  // are replaced.
  spit(old_ / "sk-abcdefghijklmnop.json", broken);
  spit(old_ / "history.json", stored({{"p", old_text() + "/a"}}));
  migrate::migrate_at_start();

  EXPECT_EQ(slurp(current_ / "sk-abcdefghijklmnop.json"), broken);
  // Only history.json counts; a skipped file is not reported as rewritten.
  EXPECT_EQ(marker()["rewrittenFiles"], 1);
  const std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 2u) << log();
  // Stricter than logged(): exactly 13 digits, the length of a present-day Unix time in
  // milliseconds.
  const std::regex ms_warn(R"(^\d{13} \[warn\] (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, ms_warn)) << lines[0];
  EXPECT_EQ(m[1], "改写后 JSON 无效，已跳过 " + (current_ / "sk-abcdefghijklmnop.json").string());
  EXPECT_TRUE(logged(lines[1], "info", "已从老数据目录迁移 mode=rename"));
}

// The old directory holds a link to itself, a link to a folder outside
// whose JSON names the old path, and a link to a JSON file out there.
class LinkedTree : public MigrateTest {
 protected:
  // The base runs first, because old_ is set there.
  void SetUp() override {
    MigrateTest::SetUp();
    outside_ = make_temp("lv-migrate-outside-");
    // This text names the old path, so a walk that followed a link out of the tree would change it
    // and be noticed.
    outside_json_ = stored({{"p", old_text() + "/a"}});
    spit(outside_ / "o.json", outside_json_);
    spit(old_ / "history.json", stored({{"p", old_text() + "/a"}}));
    // A walk that followed this link would come back to the same directory without end.
    fs::create_symlink(".", old_ / "loop");
    fs::create_symlink(outside_, old_ / "ext");
    fs::create_symlink(outside_ / "o.json", old_ / "f.json");
    fs::create_symlink(old_ / "nowhere", old_ / "dangling");
  }
  fs::path outside_;
  std::string outside_json_;
};

TEST_F(LinkedTree, RenameNeverWalksIntoLinks) {
  const migrate::MigrationResult r = migrate::migrate_data_dir();
  ASSERT_EQ(r.outcome, Outcome::Migrated) << r.error;
  // Just history.json. f.json has the right extension and its target names the old path, but it is
  // a link and is left as one.
  EXPECT_EQ(r.report.rewritten_files, 1u);
  EXPECT_EQ(slurp(outside_ / "o.json"), outside_json_) << "nothing outside is written";
  EXPECT_TRUE(fs::is_symlink(current_ / "f.json"));
}

TEST_F(LinkedTree, TheCopyTakesOverWhenTheRenameFails) {
  spit(old_ / "lan-state.json", "{}");
  fs::permissions(old_ / "lan-state.json", fs::perms::owner_read | fs::perms::owner_write);
  // Left by an attempt that was cut short.
  spit(root_ / "com.lumavesta.desktop.tmp-migrate" / "junk.json", "{}");
  const std::string old_history = slurp(old_ / "history.json");
  migrate::MigrateOptions options;
  // Answers as a rename between two file systems does, and moves nothing, so the copy has to take
  // over.
  options.move_old = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::cross_device_link); };

  const migrate::MigrationResult r = migrate::migrate_data_dir(options);
  ASSERT_EQ(r.outcome, Outcome::Migrated) << r.error;
  EXPECT_EQ(r.report.mode, "copy");
  EXPECT_EQ(marker()["mode"], "copy");
  EXPECT_FALSE(fs::exists(root_ / "com.lumavesta.desktop.tmp-migrate"));
  EXPECT_FALSE(fs::exists(current_ / "junk.json"));

  EXPECT_EQ(slurp(old_ / "history.json"), old_history) << "the old directory stays as it was";
  EXPECT_EQ(slurp(current_ / "history.json"), stored({{"p", current_.string() + "/a"}}));
  // Links to folders are made again with their target text unchanged, relative or absolute.
  EXPECT_EQ(fs::read_symlink(current_ / "loop"), ".");
  EXPECT_EQ(fs::read_symlink(current_ / "ext"), outside_);
  // The target still names the old directory: paths are rewritten in JSON text, not in links.
  EXPECT_EQ(fs::read_symlink(current_ / "dangling"), old_ / "nowhere");
  EXPECT_FALSE(fs::is_symlink(current_ / "f.json")) << "a link to a file is copied as a file";
  EXPECT_EQ(slurp(current_ / "f.json"), stored({{"p", current_.string() + "/a"}})) << "and the copy is rewritten";
  EXPECT_EQ(slurp(outside_ / "o.json"), outside_json_);
  // The mask keeps the permission bits alone, so the owner-only mode must have survived the copy.
  EXPECT_EQ(fs::status(current_ / "lan-state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // history.json and the file that f.json became. In the rename test the same tree gives 1.
  EXPECT_EQ(r.report.rewritten_files, 2u);

  // After a copy the old directory is still there with its data, so the marker is all that stops a
  // second migration.
  EXPECT_EQ(migrate::migrate_data_dir(options).outcome, Outcome::Skipped) << "the marker ends it";
}

// The logs have already been put aside when the copy fails, so this checks that every step is
// undone: the current directory returns, the half copy goes and the old data is untouched.
TEST_F(MigrateTest, AFailureBeforeTheMovePutsTheCurrentDirectoryBack) {
  spit(old_ / "history.json", "[]");
  spit(current_ / "logs" / "app.log", "1 [info] earlier\n");
  migrate::MigrateOptions options;
  options.move_old = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::cross_device_link); };
  options.copy_tree = [](const fs::path& from, const fs::path& to) {
    // Leaves something behind before failing, so that there is a partial copy to clean up.
    spit(to / "history.json", "[");  // half a copy, then the disk fails
    return std::make_error_code(std::errc::io_error);
  };
  const migrate::MigrationResult r = migrate::migrate_data_dir(options);
  EXPECT_EQ(r.outcome, Outcome::Failed);
  EXPECT_EQ(r.error, "复制老数据目录失败: " + std::make_error_code(std::errc::io_error).message());
  // Empty in the result as well as on disk, since the folder put aside was moved back.
  EXPECT_TRUE(r.set_aside.empty());
  EXPECT_TRUE(set_aside().empty());
  EXPECT_EQ(slurp(current_ / "logs" / "app.log"), "1 [info] earlier\n");
  EXPECT_FALSE(fs::exists(root_ / "com.lumavesta.desktop.tmp-migrate"));
  EXPECT_EQ(slurp(old_ / "history.json"), "[]");
}

TEST_F(MigrateTest, AMarkerThatCannotBeWrittenFailsAfterTheMove) {
  spit(old_ / "history.json", "[]");
  // The rename carries this folder along to the very path where the marker file must be written,
  // so that write fails.
  fs::create_directories(old_ / "migration.json");  // in the marker's way once moved
  migrate::migrate_at_start();
  EXPECT_EQ(slurp(current_ / "history.json"), "[]") << "the data has moved all the same";
  const std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 1u) << log();
  // Only the fixed beginning is looked for, because the system's own error text follows it.
  EXPECT_NE(lines[0].find(" [error] 数据目录迁移失败：写入 migration.json 失败: "), std::string::npos) << lines[0];
  // Not a second failure: without an old directory there is nothing left to migrate, marker or
  // not.
  EXPECT_EQ(migrate::migrate_data_dir().outcome, Outcome::Skipped) << "the old directory is gone";
}

TEST_F(MigrateTest, ANamedDataDirectoryIsNeverReplaced) {
  spit(old_ / "history.json", "[]");
  // The value equals the path that would be used anyway. Naming it is enough to turn the migration
  // off.
  test::ScopedEnv named("LUMAVESTA_DATA_DIR", current_.string());
  EXPECT_EQ(migrate::migrate_data_dir().outcome, Outcome::Skipped);
  EXPECT_TRUE(fs::exists(old_ / "history.json"));
}

TEST(JsonEscape, AsTheWriterEscapesStrings) {
  EXPECT_EQ(migrate::json_escape("/a\"b\\c\n\t\x01/é"), "/a\\\"b\\\\c\\n\\t\\u0001/é");
}

// The real executable migrates before it answers its command.
TEST_F(MigrateTest, TheHeadlessDoorMigratesFirst) {
  spit(old_ / "studio.json", stored({{"ref", old_text() + "/refs/r.png"}}));
  // A process of its own, given the test's root through its environment and not through this
  // process's variables.
  const test::RunResult run =
      test::run_to_end({test::lumavesta_bin(), "invoke", "read_data_json", R"({"fileName":"studio.json"})"},
                       {"XDG_DATA_HOME=" + root_.string(), "LUMAVESTA_DATA_DIR=", "HOME=" + root_.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // The answer already holds the new path, so the file was moved and rewritten before the command
  // read it.
  EXPECT_EQ(run.out, json({{"ref", current_.string() + "/refs/r.png"}}).dump() + "\n");
  const std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 1u) << log();
  EXPECT_TRUE(logged(lines[0], "info", "已从老数据目录迁移 mode=rename"));
  EXPECT_FALSE(fs::exists(old_));
}

TEST_F(MigrateTest, TheServeDoorMigratesBeforeItPrintsItsAddress) {
  spit(old_ / "history.json", "[]");
  // Port 0 lets the system pick a free port, so only the start of the address can be checked.
  test::ChildProcess serve({test::lumavesta_bin(), "serve", "--port", "0"},
                           {"XDG_DATA_HOME=" + root_.string(), "LUMAVESTA_DATA_DIR=", "HOME=" + root_.string()});
  // This line is the only synchronisation: once it has been read, the migration must be finished,
  // and the checks below do not wait.
  const std::optional<std::string> url = serve.read_line();
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->rfind("http://127.0.0.1:", 0), 0u) << *url;
  const std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 1u) << log();
  EXPECT_TRUE(logged(lines[0], "info", "已从老数据目录迁移 mode=rename"));
  EXPECT_EQ(slurp(current_ / "history.json"), "[]");
  serve.terminate();
}

// What killed writes left behind goes at start; what a write under way, a
// user's file or a link holds stays.
TEST(SetUpStep, SweepsTheStaleTemporariesOfTheDataDirectory) {
  test::TempDataDir data;
  test::TempDataDir elsewhere;  // the data directory is the first again below
  const fs::path outside = elsewhere.path();
  ::setenv("LUMAVESTA_DATA_DIR", data.path().c_str(), 1);
  const fs::path d = data.path();
  for (const char* dir : {"chats", "outputs", "library", "deep/er"}) fs::create_directories(d / dir);
  spit(outside / "x.json.lv-0123456789ab.tmp", "keep");
  // A folder reached through a link: the stale file behind it must not be swept.
  fs::create_directory_symlink(outside, d / "linked");
  // The ages lie on both sides of each limit: a .tmp file stays at 50 seconds and goes at 61, a
  // .part file stays at 1800 and goes at 3601. The last three names miss the pattern by upper-case
  // digits, a further extension, and 11 digits where 12 are needed.
  const struct {
    const char* name;
    std::int64_t age_s;
    bool gone;
  } cases[] = {
      {"tasks.json.lv-0123456789ab.tmp", 61, true},
      {"tasks.json.lv-0123456789ac.tmp", 50, false},  // a write may be under way
      {"chats/index.json.lv-a1b2c3d4e5f6.tmp", 3600, true},
      {"outputs/.lv-0123456789abcdef.part", 3601, true},
      {"outputs/.lv-0123456789abcdee.part", 1800, false},  // a download still writing
      {"library/notes.json.lv-0123456789ab.tmp", 3600, false},  // the user's folder
      {"deep/er/a.json.lv-0123456789ab.tmp", 3600, false},  // deeper than the stores go
      {"x.lv-0123456789AB.tmp", 3600, false},
      {"x.lv-0123456789ab.tmp.txt", 3600, false},
      {"x.lv-0123456789a.tmp", 3600, false},
  };
  // Sets both times to the given number of seconds ago. AT_SYMLINK_NOFOLLOW makes it age a link
  // itself and not its target.
  const auto age = [](const fs::path& p, std::int64_t age_s) {
    const timespec t{static_cast<time_t>(std::time(nullptr) - age_s), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  for (const auto& c : cases) {
    spit(d / c.name, "{}");
    // Must follow the write, which would set the modification time back to now.
    age(d / c.name, c.age_s);
  }
  // A link named like a temporary is no file the writer made.
  fs::create_symlink(outside / "x.json.lv-0123456789ab.tmp", d / "link.json.lv-0123456789ab.tmp");
  // Both the link and its target are made old enough to be swept, so age cannot be the reason that
  // they survive.
  age(d / "link.json.lv-0123456789ab.tmp", 3600);
  age(outside / "x.json.lv-0123456789ab.tmp", 3600);

  // The data directory is named by the environment here, which rules out a migration, yet the
  // sweep still runs.
  migrate::migrate_at_start();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(d / c.name), !c.gone) << c.name;
  EXPECT_TRUE(fs::is_symlink(d / "link.json.lv-0123456789ab.tmp"));
  EXPECT_EQ(slurp(outside / "x.json.lv-0123456789ab.tmp"), "keep") << "nothing through a link";
}

}  // namespace
}  // namespace lv
