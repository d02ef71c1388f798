// The LAN commands that work without the service running.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/command_harness.hpp"
#include "support/file_util.hpp"
#include "support/scoped_env.hpp"

namespace lv {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

TEST(LanOpenInbox, CreatesTheInboxAndHandsItToTheOpenerOrSaysWhy) {
  test::TempDataDir data;
  test::CommandHarness h;
  const fs::path bin = data.path() / "bin";
  const fs::path log = data.path() / "opened.txt";
  test::stand_in_program(bin, "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + log.string() + "\"\n");

  {
    test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    const test::CallResult r = h.call("lan_open_inbox");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_TRUE(fs::is_directory(data.path() / "lan-inbox"));
    // The opener runs on its own: wait for its whole line, not only the file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string opened;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(log) && (opened = slurp(log)).ends_with('\n')) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(opened, (data.path() / "lan-inbox").string() + "\n");
  }
  {
    // This directory was never created, so no opener can be found. Only the fixed start of the
    // message is compared, because the reason after it may vary.
    test::ScopedEnv path("PATH", (data.path() / "nowhere").string());
    const test::CallResult r = h.call("lan_open_inbox");
    EXPECT_EQ(r.error.rfind("无法打开文件夹: ", 0), 0u) << r.error;
  }
  // The first call left a real folder here. It has to go before a plain file can take its name and
  // block the creation of the inbox.
  fs::remove_all(data.path() / "lan-inbox");
  spit(data.path() / "lan-inbox", "a file where the folder goes");
  const test::CallResult r = h.call("lan_open_inbox");
  EXPECT_EQ(r.error.rfind("无法创建收件目录: ", 0), 0u) << r.error;
}

TEST(LanWorkCommands, NeedTheServiceAndReadTheirArguments) {
  test::TempDataDir data;
  test::CommandHarness h;
  const json clone = {{"peerId", "p"}, {"kind", "grid-row"}, {"remoteId", "r"}, {"mode", "copy"}};
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"lan_work_refresh", json::object()}, {"lan_work_catalog", json::object()}, {"lan_work_clone", clone}}) {
    const test::CallResult r = h.call(name, args);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.error, "邻座还没启动") << name;
  }
  // The service is still not running, yet the error names the missing field. The arguments are
  // therefore read before the service is looked for.
  json without_mode = clone;
  without_mode.erase("mode");
  const test::CallResult r = h.call("lan_work_clone", without_mode);
  EXPECT_NE(r.error.find("mode"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace lv
