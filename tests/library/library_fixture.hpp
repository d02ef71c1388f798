#pragma once
// A data directory, a library root and a folder outside it, with the
// library's commands driven through the dispatcher.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/command_harness.hpp"
#include "support/file_util.hpp"

namespace lv::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) {
    path_ = fs::temp_directory_path() /
            ("lumavesta-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  static inline int counter_ = 0;
};

// Everything under `dir`, links not followed: each entry's relative path,
// type, link target or bytes. Equal texts mean nothing changed there.
inline std::string tree_state(const fs::path& dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path p = it->path();
    std::string line = fs::relative(p, dir).string();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      line += " -> " + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      line += "/";
    } else {
      line += " = " + slurp(p) + " mode " + std::to_string(st.st_mode & 07777);
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// File access of the main commands as an ordinary user, so that permissions
// bite also when the tests run as root.
class ScopedOrdinaryUser {
 public:
  explicit ScopedOrdinaryUser(CommandHarness& h) : h_(h) {
    if (::geteuid() == 0) {
      h_.on_main_executor([] {
        ::setfsgid(65534);
        ::setfsuid(65534);
      });
      active_ = true;
    }
  }
  ~ScopedOrdinaryUser() {
    if (active_) {
      h_.on_main_executor([] {
        ::setfsuid(0);
        ::setfsgid(0);
      });
    }
  }
  ScopedOrdinaryUser(const ScopedOrdinaryUser&) = delete;
  ScopedOrdinaryUser& operator=(const ScopedOrdinaryUser&) = delete;

 private:
  CommandHarness& h_;
  bool active_ = false;
};

// A mount where the main commands see it: in a mount namespace of their
// thread's own, so nothing leaks out and it goes with the thread.
struct PrivateMount {
  PrivateMount(CommandHarness& h, const fs::path& source, const fs::path& at, const char* type,
               unsigned long flags, const char* options = nullptr)
      : h(h), at(at) {
    fs::create_directories(at);
    h.on_main_executor([&] {
      mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount(source.c_str(), at.c_str(), type, flags, options) == 0;
    });
  }
  ~PrivateMount() {
    if (mounted) h.on_main_executor([&] { ::umount2(at.c_str(), MNT_DETACH); });
  }
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;
  CommandHarness& h;
  fs::path at;
  bool mounted = false;
};

class LibraryTest : public ::testing::Test {
 protected:
  TempDataDir data;
  CommandHarness h;
  ScratchDir scratch{"library"};
  fs::path root = scratch.path() / "root";
  fs::path outside = scratch.path() / "outside";

  LibraryTest() {
    fs::create_directories(root);
    fs::create_directories(outside);
  }

  fs::path config_file() const { return data.path() / "library.json"; }

  // Sets the root, failing the test when that fails.
  void use_root(const fs::path& dir) {
    auto r = h.call("library_set_root", {{"path", dir.string()}});
    ASSERT_TRUE(r.ok) << r.error;
  }

  // The command's answer; fails the test when it failed.
  json ok(const std::string& name, const json& args = json::object()) {
    auto r = h.call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args.dump() << ": " << r.error;
    return r.value;
  }

  // The command's error text; fails the test when it succeeded.
  std::string fails(const std::string& name, const json& args = json::object()) {
    auto r = h.call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args.dump() << " succeeded: " << r.value.dump();
    return r.error;
  }

  // The names of a list of nodes, in order.
  static std::vector<std::string> names(const json& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.at("name").get<std::string>());
    return out;
  }
  static std::vector<std::string> relatives(const json& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.at("relative").get<std::string>());
    return out;
  }

  std::string stored() const { return slurp(config_file()); }
  json stored_json() const { return json::parse(stored()); }
};

}  // namespace lv::test
