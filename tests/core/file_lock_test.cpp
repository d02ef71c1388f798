#include "core/file_lock.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/command_harness.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

// The window's lock tells "another process holds it" (no error: a window is open) from
// "there is no lock to be had" (an error: the window opens without it). flock locks
// belong to an open file, so a second open in this process stands for another process.
TEST(FileLockTest, TryTakeTellsHeldFromUnavailable) {
  test::TempDataDir dir;
  const fs::path target = dir.path() / "window";

  std::error_code error;
  auto first = FileLock::try_take(target, &error);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(error);
  EXPECT_TRUE(fs::exists(dir.path() / ".window.lock"));

  auto second = FileLock::try_take(target, &error);
  EXPECT_EQ(second, nullptr);
  EXPECT_FALSE(error) << error.message();

  first.reset();
  auto again = FileLock::try_take(target, &error);
  EXPECT_NE(again, nullptr);
  EXPECT_FALSE(error);

  auto nowhere = FileLock::try_take(dir.path() / "missing-folder" / "window", &error);
  EXPECT_EQ(nowhere, nullptr);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace lv
