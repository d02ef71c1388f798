/*
 * Exercises the application log through its two entrances, the write_app_log function and the
 * append_log command, which both end in logs/app.log under the data directory. Tests write
 * messages, read the whole file back and split it into lines to check the time stamp, level,
 * masking and line ends. Failure cases put an obstacle in place first, then require both entrances
 * to give the same text. The last test has many threads append at once and accounts for every
 * line.
 */
#include "store/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/command_harness.hpp"
#include "support/file_limit.hpp"
#include "support/file_util.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file that cannot be opened reads as empty text, so a missing log shows up as a wrong line
// count in the caller.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Marks an unterminated last line so that exact comparisons fail on it: "a\nb" gives "a" and "b<no
// line feed>", while "a\n" gives just "a".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back(text.substr(pos) + "<no line feed>");
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

class AppLogTest : public ::testing::Test {
 protected:
  // Runs after both members are built, so the harness's dispatcher already exists when the log
  // commands are added to it.
  AppLogTest() { register_log_commands(harness.dispatcher()); }
  fs::path log_file() const { return harness_dir().path() / "logs" / "app.log"; }
  const test::TempDataDir& harness_dir() const { return dir; }

  test::TempDataDir dir;
  test::CommandHarness harness{true};
};

TEST_F(AppLogTest, AppendLogWritesOneMaskedLinePerMessage) {
  struct Case {
    const char* level;
    std::string message;
    std::string expected_tail;  // after "{seconds} "
  };
  // Masking keeps the recognisable part and replaces the rest: sk-Abc_123-x becomes sk-***, and
  // the hook address loses just its last segment. Several secrets in one message are all masked.
  // The level is free text, written as given even with a blank in it.
  const std::vector<Case> cases = {
      {"debug", "hello", "[debug] hello"},
      {"info", "relay key sk-Abc_123-x in use", "[info] relay key sk-*** in use"},
      {"warn", "Authorization: Bearer tok.en-1 and sk-two sk-three",
       "[warn] Authorization: Bearer *** and sk-*** sk-***"},
      {"error", "hook https://open.feishu.cn/open-apis/bot/v2/hook/abc-123 failed",
       "[error] hook https://open.feishu.cn/open-apis/bot/v2/hook/*** failed"},
      {"info", "", "[info] "},
      {"Custom Level", "中文消息", "[Custom Level] 中文消息"},
  };
  // The folder does not exist yet, so the first append has to create it.
  ASSERT_FALSE(fs::exists(log_file().parent_path()));
  const long long before = now_seconds();
  for (const Case& c : cases) {
    const auto r = harness.call("append_log", {{"level", c.level}, {"message", c.message}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
  }
  const long long after = now_seconds();

  const auto lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Splits at the first blank alone, since the level and the message may hold blanks of their
    // own.
    const auto blank = lines[i].find(' ');
    ASSERT_NE(blank, std::string::npos) << lines[i];
    const std::string secs = lines[i].substr(0, blank);
    ASSERT_TRUE(std::regex_match(secs, std::regex("[0-9]+"))) << lines[i];
    // Stamps are whole seconds, so both bounds are inclusive: a fast run can have all three values
    // equal.
    EXPECT_GE(std::stoll(secs), before);
    EXPECT_LE(std::stoll(secs), after);
    EXPECT_EQ(lines[i].substr(blank + 1), cases[i].expected_tail);
  }
}

TEST_F(AppLogTest, LineBreaksInAMessageAreWrittenAsTheyAre) {
  ASSERT_EQ(write_app_log("info", "first\nsecond"), std::nullopt);
  const auto lines = lines_of(read_file(log_file()));
  // One message can span several lines, and the second has no stamp or level; a reader of the log
  // cannot expect a stamp on each line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" [info] first"));
  EXPECT_EQ(lines[1], "second");
}

TEST_F(AppLogTest, EarlierLinesAreKept) {
  ASSERT_EQ(write_app_log("info", "one"), std::nullopt);
  ASSERT_EQ(write_app_log("info", "two"), std::nullopt);
  const auto lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("] one"));
  EXPECT_TRUE(lines[1].ends_with("] two"));
}

TEST_F(AppLogTest, MissingArgumentIsRejectedAndNothingIsWritten) {
  const auto r = harness.call("append_log", {{"level", "info"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("invalid args `message` for command `append_log`", 0), 0u) << r.error;
  // The arguments are checked before the log is touched, so not even an empty file appears.
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(AppLogTest, FailuresGiveTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& data)> setup;
    std::string prefix;
    rlim_t limit = 0;  // the size past which writes fail, 0 for none
  };
  const std::vector<Case> cases = {
      {"logs is a file",
       [](const fs::path& d) { std::ofstream(d / "logs") << "x"; },
       "无法创建日志目录: "},
      {"app.log is a directory",
       [](const fs::path& d) { fs::create_directories(d / "logs" / "app.log"); },
       "打开日志失败: "},
      {"the disk is full",
       [](const fs::path& d) { test::spit(d / "logs" / "app.log", std::string(4096, 'x')); },
       "写入日志失败: ", 4096},
      {"app.log is a planted link",
       [](const fs::path& d) {
         // /dev/full can be opened but fails on writing. Expecting the opening error therefore
         // shows that the link is refused rather than followed.
         fs::create_directories(d / "logs");
         fs::create_symlink("/dev/full", d / "logs" / "app.log");
       },
       "打开日志失败: "},
  };
  for (const Case& c : cases) {
    // A fresh directory per case keeps one obstacle from affecting the next; the writes below must
    // land here, not in the fixture's directory.
    test::TempDataDir data;
    // The data directory's clean-up touches modes; never let it reach /dev/full.
    struct DropLink {
      // Declared after the data directory, so it is destroyed first and the link is gone before
      // that clean-up starts. The error_code overloads keep the destructor from throwing.
      fs::path link;
      ~DropLink() {
        std::error_code ec;
        if (fs::is_symlink(link, ec)) fs::remove(link, ec);
      }
    } drop{data.path() / "logs" / "app.log"};
    c.setup(data.path());
    std::unique_ptr<test::ScopedFileSizeLimit> full;
    // The planted file already holds 4096 bytes, so with that limit opening works and the first
    // appended byte fails. The limit lasts until the end of the iteration and so covers the
    // command call too.
    if (c.limit != 0) full = std::make_unique<test::ScopedFileSizeLimit>(c.limit);
    const auto err = write_app_log("info", "x");
    ASSERT_TRUE(err.has_value()) << c.what;
    EXPECT_EQ(err->rfind(c.prefix, 0), 0u) << c.what << ": " << *err;
    EXPECT_GT(err->size(), c.prefix.size()) << c.what << ": the system's text is missing";
    const auto r = harness.call("append_log", {{"level", "info"}, {"message", "x"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, *err) << c.what;
  }
}

TEST_F(AppLogTest, UnresolvableDataDirectoryGivesItsText) {
  // All three variables are overridden together, because one left usable could still lead to a
  // data directory.
  test::ScopedEnv no_data_dir("LUMAVESTA_DATA_DIR", "");
  test::ScopedEnv no_xdg("XDG_DATA_HOME", "");
  test::ScopedEnv no_home("HOME", "");
  const auto err = write_app_log("info", "x");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("无法定位应用数据目录", 0), 0u) << *err;
}

TEST_F(AppLogTest, ConcurrentAppendsStayWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  // Long enough that a torn write would show.
  const std::string pad(200, 'p');
  std::vector<std::thread> threads;
  // Threads only count failures here; the assertion waits until they are joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The other captures are
    // references, which stay valid because the threads are joined within this function.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (write_app_log("info", "t" + std::to_string(t) + " n" + std::to_string(i) + " " + pad)) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  const auto lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // The pattern takes one digit for the thread, so more than ten threads would need a wider one;
  // p{200} must match the length of pad.
  const std::regex whole("[0-9]+ \\[info\\] (t[0-9] n[0-9]+) p{200}");
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    seen.insert(m[1]);
  }
  // With 8 x 1000 lines in the file and as many distinct thread and message numbers, no message
  // was lost or written twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace lv
