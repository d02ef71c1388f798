// The atomic writer's order of system calls: the temporary is flushed to the
// disk before it is renamed over the target, and the folder after. A crash
// test on an unbroken disk cannot see a missing flush, so this executable
// puts its own fsync, fdatasync and rename calls in front of the C library's
// (the core is linked into it statically) and notes each one.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "support/command_harness.hpp"

namespace {

namespace fs = std::filesystem;

// Guards the flag and the list, since the replaced calls serve the whole process and may come from
// any thread.
std::mutex g_mu;
bool g_recording = false;
std::vector<std::string> g_calls;

// Asks the kernel for the path behind a descriptor through its link in /proc. AT_FDCWD is a marker
// with no such link, so it is answered apart. A failed read gives an empty path.
std::string fd_path(int fd) {
  if (fd == AT_FDCWD) return fs::current_path().string();
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Follows the rule of the *at calls: an absolute name ignores the folder, a relative one is joined
// to it. With a descriptor for /tmp/d, "state.json" becomes /tmp/d/state.json. The cleanup is
// purely lexical, so the name need not exist yet.
std::string at_path(int dir_fd, const char* name) {
  if (name[0] == '/') return name;
  return (fs::path(fd_path(dir_fd)) / name).lexically_normal().string();
}

void note(std::string call) {
  std::lock_guard lock(g_mu);
  if (g_recording) g_calls.push_back(std::move(call));
}

// RTLD_NEXT looks past this executable to the next definition, the C library's. Calling the
// function by name would come straight back to the replacement.
template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// Noted before the real call, so the list shows the order in which calls were made, whatever they
// return.
int fsync(int fd) {
  note("fsync " + fd_path(fd));
  static auto f = real<int (*)(int)>("fsync");
  return f(fd);
}

// Keeps its own label, so a writer that used it in place of fsync would fail the comparison.
int fdatasync(int fd) {
  note("fdatasync " + fd_path(fd));
  static auto f = real<int (*)(int)>("fdatasync");
  return f(fd);
}

int rename(const char* from, const char* to) {
  note("rename " + at_path(AT_FDCWD, from) + " -> " + at_path(AT_FDCWD, to));
  static auto f = real<int (*)(const char*, const char*)>("rename");
  return f(from, to);
}

// Writes the same label and full paths as `rename`, so the test does not depend on which variant
// the writer picks.
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  note("rename " + at_path(from_dir, from) + " -> " + at_path(to_dir, to));
  static auto f = real<int (*)(int, const char*, int, const char*)>("renameat");
  return f(from_dir, from, to_dir, to);
}

// The flags are passed on but not noted: a rename that must not replace reads like any other.
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  note("rename " + at_path(from_dir, from) + " -> " + at_path(to_dir, to));
  static auto f = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return f(from_dir, from, to_dir, to, flags);
}

}  // extern "C"

namespace lv {
namespace {

// The list is global, so only one of these may be live at a time. `stop` returns a copy and can be
// called twice; the destructor covers a test that leaves early.
class Recording {
 public:
  Recording() {
    std::lock_guard lock(g_mu);
    g_calls.clear();
    g_recording = true;
  }
  ~Recording() { stop(); }
  std::vector<std::string> stop() {
    std::lock_guard lock(g_mu);
    g_recording = false;
    return g_calls;
  }
};

TEST(AtomicWriterSync, TheTemporaryIsFlushedBeforeItsRenameAndTheFolderAfter) {
  test::TempDataDir tmp;
  // Links in /proc give resolved paths, so the folder must be resolved too or the comparisons
  // would fail wherever the temporary folder is reached through a link.
  const fs::path dir = fs::canonical(tmp.path());
  const fs::path target = dir / "state.json";
  const struct {
    const char* name;
    // True means success: the writers return an error or nothing, hence the negations.
    std::function<bool()> write;
  } cases[] = {
      {"whole text", [&] { return !write_file_atomic_checked(target, "{}"); }},
      {"data file", [&] { return !write_data_file_atomic(target, "{}"); }},
      {"key file",
       [&] {
         AtomicWriteOptions secret;
         secret.secret = true;
         return !write_file_atomic_checked(target, "{}", secret);
       }},
      {"in a folder's descriptor",
       [&] {
         const Fd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
         return !write_file_atomic_at(d.get(), "state.json", [](const PieceWriter& w) { return w("{}"); });
       }},
      {"piece by piece",
       [&] {
         AtomicFile f;
         return !f.open_in(dir) && !f.write("{") && !f.write("}") && !f.commit(target);
       }},
      {"piece by piece, never replacing",
       [&] {
         // Earlier cases leave the target behind, and a commit that never replaces would fail on
         // it. Removing a file is not one of the noted calls.
         fs::remove(target);
         AtomicFile f;
         return !f.open_in(dir) && !f.write("{}") && !f.commit(target, true);
       }},
      {"piece by piece in a folder's descriptor",
       [&] {
         const Fd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
         AtomicFile f;
         return !f.open_at(d.get()) && !f.write("{}") && !f.commit_at("state.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recording rec;
    ASSERT_TRUE(c.write());
    const std::vector<std::string> calls = rec.stop();
    ASSERT_EQ(calls.size(), 3u) << testing::PrintToString(calls);
    // The temporary is the file the rename moves; it is beside the target.
    const std::string prefix = "rename ", arrow = " -> " + target.string();
    ASSERT_TRUE(calls[1].starts_with(prefix) && calls[1].ends_with(arrow)) << calls[1];
    // Cuts out what lies between the two: in "rename /tmp/d/x -> /tmp/d/state.json" that leaves
    // /tmp/d/x.
    const std::string temp = calls[1].substr(prefix.size(), calls[1].size() - prefix.size() - arrow.size());
    EXPECT_EQ(fs::path(temp).parent_path(), dir);
    EXPECT_NE(temp, target.string());
    EXPECT_EQ(calls[0], "fsync " + temp);
    EXPECT_EQ(calls[2], "fsync " + dir.string());
  }
}

}  // namespace
}  // namespace lv
