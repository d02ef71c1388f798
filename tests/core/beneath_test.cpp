#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/beneath.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"

namespace lv {
namespace {

namespace fs = std::filesystem;

// Where `fd` leads; empty when it cannot be read.
fs::path where(const Fd& fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
}

// A folder "top" with "a/b" below it, a file "a/f" and a link "a/out" to the
// folder above "top"; the tests open below "top" only.
class OpenFolderBelowTest : public ::testing::Test {
 protected:
  OpenFolderBelowTest() {
    fs::create_directories(top / "a" / "b");
    test::spit(top / "a" / "f", "x");
    fs::create_directory_symlink(tmp.path(), top / "a" / "out");
    top_fd = Fd(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  test::TempDataDir tmp;
  const fs::path top = fs::canonical(tmp.path()) / "top";
  Fd top_fd;
};

TEST_F(OpenFolderBelowTest, ReachesFoldersBelowAndNothingElse) {
  ASSERT_TRUE(top_fd);
  struct Case {
    const char* relative;
    bool create;
    int err;
    const char* leads_to;  // below `top`, when opened
  } cases[] = {
      {"", false, 0, ""},
      {".", false, 0, ""},
      {"a/b", false, 0, "a/b"},
      {"./a//b/", false, 0, "a/b"},
      {"a/new/deeper", true, 0, "a/new/deeper"},
      {"a/missing", false, ENOENT, nullptr},
      {"a/f", false, ENOTDIR, nullptr},
      {"a/out", false, ELOOP, nullptr},
      {"a/out/top", true, ELOOP, nullptr},
      // Never above the folder, however the ".." is placed, and nothing is made there.
      {"..", false, EINVAL, nullptr},
      {"../top", false, EINVAL, nullptr},
      {"a/../..", false, EINVAL, nullptr},
      {"a/b/../b", false, EINVAL, nullptr},
      {"../escaped", true, EINVAL, nullptr},
      {"a/../../escaped-too", true, EINVAL, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    Fd out;
    EXPECT_EQ(open_folder_below(top_fd.get(), c.relative, c.create, out), c.err) << std::strerror(c.err);
    if (c.leads_to != nullptr) {
      EXPECT_EQ(where(out), *c.leads_to == '\0' ? top : top / c.leads_to);
    } else {
      EXPECT_FALSE(out);
    }
  }
  EXPECT_EQ(test::names_in(tmp.path()), std::vector<std::string>{"top"});
  EXPECT_EQ(test::names_in(top / "a"), (std::vector<std::string>{"b", "f", "new", "out"}));
}

}  // namespace
}  // namespace lv
