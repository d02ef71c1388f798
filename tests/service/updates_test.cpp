/*
 * Checks that the update commands refuse to work on this system without disturbing the stored
 * state, and that clearing an error moves that state on correctly. The first test goes through the
 * command harness; the second builds an `UpdateStore` from a prepared state and watches the events
 * it sends.
 */
#include <gtest/gtest.h>

#include "account/account_fixture.hpp"
#include "service/updates.hpp"

namespace lv {
namespace {

const json kInitial = {{"phase", "idle"}, {"version", ""},  {"downloaded", 0},
                       {"total", nullptr}, {"error", ""}, {"seq", 0}};

using UpdatesTest = test::AccountTest;

TEST_F(UpdatesTest, UpdatesAreNotOfferedAndTheStateStaysIdle) {
  EXPECT_EQ(ok("update_state"), kInitial);
  const json before = ok("update_state");
  EXPECT_TRUE(before["total"].is_null()) << "no size reported is null, not 0";
  struct Mode {
    std::string base;
    std::string text;
  };
  for (const Mode& m : {Mode{" \n", "本地模式没有更新地址"}, Mode{fake_.base_url(), "当前系统暂不支持自动更新"},
                        Mode{"ftp://x", "当前系统暂不支持自动更新"}}) {
    test::ScopedEnv base("LUMAVESTA_SERVICE_URL", m.base);
    for (const char* name : {"update_check", "update_download", "update_install_now", "update_cancel"}) {
      EXPECT_EQ(err(name), m.text) << name << " with " << m.base;
      EXPECT_EQ(ok("update_state"), kInitial) << name;
    }
  }
  EXPECT_EQ(ok("update_clear_error"), json(nullptr));
  EXPECT_EQ(ok("update_state"), kInitial) << "nothing to clear: seq stays";
  EXPECT_TRUE(h_.events().events().empty());
  // Requests other than HEAD would mean that an update command had reached the network.
  for (const auto& r : fake_.requests()) EXPECT_EQ(r.method, "HEAD") << r.path << ": no update request";
}

TEST(UpdateStore, ClearingAnErrorGoesBackToIdleAndTellsThePage) {
  UpdateState failed;
  failed.phase = "error";
  failed.version = "0.2.0";
  failed.downloaded = 512;
  failed.total = 2048;
  failed.error = "签名不对";
  failed.seq = 7;
  UpdateStore store(failed);
  test::RecordingEvents events;
  clear_update_error(store, events);
  // Only the phase, the error and `seq` change, the last from 7 to 8; version and sizes stay as
  // they were.
  const json cleared = {{"phase", "idle"}, {"version", "0.2.0"}, {"downloaded", 512},
                        {"total", 2048},   {"error", ""},       {"seq", 8}};
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].first, "update-progress");
  EXPECT_EQ(events.events()[0].second, cleared);
  EXPECT_EQ(json(store.snapshot().to_json()), cleared);

  clear_update_error(store, events);
  EXPECT_EQ(events.events().size(), 1u) << "idle: nothing changes, nothing is sent";
  EXPECT_EQ(store.snapshot().seq, 8u);

  UpdateState downloading;
  downloading.phase = "downloading";
  downloading.seq = 3;
  UpdateStore busy(downloading);
  // A phase other than "error" is left alone, so clearing cannot interrupt a running download.
  clear_update_error(busy, events);
  EXPECT_EQ(busy.snapshot().to_json()["phase"], "downloading");
  EXPECT_EQ(events.events().size(), 1u);
}

}  // namespace
}  // namespace lv
