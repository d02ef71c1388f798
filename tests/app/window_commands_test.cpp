#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/command_harness.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

// Puts a fake xdg-open first on PATH that writes its argv, one per line.
class FakeOpener {
 public:
  explicit FakeOpener(const fs::path& dir) : dir_(dir / "bin"), log_(dir / "argv.log") {
    fs::create_directories(dir_);
    std::ofstream script(dir_ / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << log_.string()
           << ".tmp'\nmv '" << log_.string() << ".tmp' '" << log_.string() << "'\n";
    script.close();
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeOpener() { ::setenv("PATH", old_path_.c_str(), 1); }

  // The argv of the last run, waiting for it to appear.
  std::vector<std::string> wait_argv() {
    for (int i = 0; i < 500 && !fs::exists(log_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(log_);
    return lines;
  }
  bool ran() const { return fs::exists(log_); }

 private:
  fs::path dir_, log_;
  std::string old_path_;
};

TEST(WindowCommands, OpenExternalUrlOnlyHttpAndNoShell) {
  test::TempDataDir tmp;
  test::CommandHarness h;
  FakeOpener opener(tmp.path());

  auto r = h.call("open_external_url", {{"url", "  https://example.com/a?b=1&c=$(touch x) \n"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(opener.wait_argv(), std::vector<std::string>{"https://example.com/a?b=1&c=$(touch x)"});

  ASSERT_TRUE(h.call("open_external_url", {{"url", "http://127.0.0.1:8080/"}}).ok);
  EXPECT_EQ(opener.wait_argv(), std::vector<std::string>{"http://127.0.0.1:8080/"});

  for (std::string url : {"HTTPS://example.com", "ftp://x", "file:///etc/passwd", "mailto:a@b.c",
                          "javascript:alert(1)", "", " http:/x"}) {
    r = h.call("open_external_url", {{"url", url}});
    EXPECT_FALSE(r.ok) << url;
    EXPECT_EQ(r.error, "只能打开 http(s) 链接") << url;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(opener.ran());
}

TEST(WindowCommands, OpenerThatCannotStartGivesTheSystemText) {
  test::TempDataDir tmp;
  test::CommandHarness h;
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (tmp.path() / "empty").c_str(), 1);
  auto r = h.call("open_external_url", {{"url", "https://example.com"}});
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "No such file or directory");
}

TEST(WindowCommands, TrayQuitAndShow) {
  test::TempDataDir tmp;
  test::CommandHarness h;
  for (int i = 0; i < 2; ++i) {
    auto r = h.call("app_hide_to_tray");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "当前系统没有托盘");
  }
  for (const char* name : {"app_quit_cancel", "tray_flash_stop", "app_show", "app_quit", "quit_app", "app_quit"}) {
    auto r = h.call(name);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    EXPECT_TRUE(r.value.is_null()) << name;
  }
  EXPECT_EQ(h.shell().focus_calls, 1);
  EXPECT_EQ(h.shell().exit_codes, (std::vector<int>{0, 0, 0}));
}

}  // namespace
}  // namespace lv
