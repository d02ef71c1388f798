// Several processes of the app on one data directory: `lumavesta invoke`
// beside the open window.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "support/child_process.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

using test::names_in;
using test::slurp;

class ProcessesTest : public ::testing::Test {
 protected:
  test::RunResult invoke(const std::string& name, const json& args) {
    return test::run_to_end({test::lumavesta_bin(), "invoke", name, args.dump()},
                            {"LUMAVESTA_DATA_DIR=" + dir.path().string()});
  }
  test::TempDataDir dir;
};

// Writers never share a temporary, so none fails, and a reader sees either
// the old file or a new one, never an empty or torn one.
TEST_F(ProcessesTest, ConcurrentWritersOfOneFile) {
  constexpr int kWrites = 200;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  auto writer = [&](int who) {
    for (int i = 0; i < kWrites; ++i) {
      auto r = invoke("write_data_json", {{"fileName", "shared.json"}, {"value", {{"who", who}, {"i", i}}}});
      if (r.exit_code != 0) {
        ++failures;
        ADD_FAILURE() << r.out;
      }
    }
  };
  std::vector<std::string> bad_reads;
  std::thread reader([&] {
    const fs::path file = dir.path() / "shared.json";
    while (!done) {
      std::this_thread::yield();
      std::error_code ec;
      if (!fs::exists(file, ec)) continue;
      std::string text = slurp(file);
      try {
        json v = json::parse(text);
        if (!v.contains("who")) bad_reads.push_back(text);
      } catch (const std::exception&) {
        bad_reads.push_back(text);
      }
    }
  });
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(bad_reads.empty()) << bad_reads.size() << " bad reads, first: \"" << bad_reads.front() << "\"";
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.json"});
}

// Appends from two processes each keep every acknowledged entry: the
// read-modify-write holds a lock across processes.
TEST_F(ProcessesTest, ConcurrentHistoryAppendsKeepEveryAcknowledgedEntry) {
  constexpr int kAppends = 100;  // two of them fill the 200 the history keeps
  std::mutex mu;
  std::set<std::string> acknowledged;
  auto appender = [&](int who) {
    for (int i = 0; i < kAppends; ++i) {
      std::string id = "p" + std::to_string(who) + "-" + std::to_string(i);
      auto r = invoke("append_history", {{"entry", {{"id", id}, {"kind", "image"}, {"title", "t"}, {"createdAt", i}}}});
      if (r.exit_code == 0) {
        std::lock_guard lock(mu);
        acknowledged.insert(id);
      } else {
        ADD_FAILURE() << r.out;
      }
    }
  };
  std::thread a(appender, 1), b(appender, 2);
  a.join();
  b.join();
  json history = json::parse(slurp(dir.path() / "history.json"));
  std::set<std::string> stored;
  for (const auto& e : history) stored.insert(e["id"].get<std::string>());
  EXPECT_EQ(stored, acknowledged);
  EXPECT_EQ(acknowledged.size(), 2u * kAppends);
  // Nothing was ever read half-written, so nothing was backed up as broken.
  for (const auto& n : names_in(dir.path())) EXPECT_EQ(n.find(".broken-"), std::string::npos) << n;

  // One more from each: the cap keeps the newest 200.
  ASSERT_EQ(invoke("append_history", {{"entry", {{"id", "last-1"}, {"kind", "image"}, {"title", "t"}, {"createdAt", 1}}}}).exit_code, 0);
  ASSERT_EQ(invoke("append_history", {{"entry", {{"id", "last-2"}, {"kind", "image"}, {"title", "t"}, {"createdAt", 1}}}}).exit_code, 0);
  history = json::parse(slurp(dir.path() / "history.json"));
  ASSERT_EQ(history.size(), 200u);
  EXPECT_EQ(history[0]["id"], "last-2");
  EXPECT_EQ(history[1]["id"], "last-1");
}

}  // namespace
}  // namespace lv
