#include "core/data_root.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <variant>

#include "support/file_util.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

using test::slurp;
using test::spit;

// What a file gave: its text, or the errno of the refusal.
using Read = std::variant<std::string, int>;

// A data directory and a folder beside it, both canonical, removed after.
class DataRootTest : public ::testing::Test {
 protected:
  DataRootTest() {
    char tmpl[] = "/tmp/lv-data-root-XXXXXX";
    base = fs::canonical(::mkdtemp(tmpl));
    data = base / "data";
    outside = base / "outside";
    fs::create_directories(data / "outputs");
    fs::create_directories(outside / "dir");
    spit(data / "outputs/a.png", "inside");
    spit(outside / "secret.txt", "outside");
    spit(data / "credentials.json", R"({"deepseek":"sk-live"})");
    spit(data / "lan-state.json", R"({"keyPem":"k"})");
    EXPECT_EQ(root.open(data), 0);
  }
  ~DataRootTest() override { fs::remove_all(base); }

  // The text open_file() gives for `relative`, or the errno.
  Read read(std::string_view relative) const {
    Fd fd;
    if (int err = root.open_file(relative, fd)) return err;
    std::string out;
    if (int err = read_bounded(fd.get(), 1 << 20, out)) return err;
    return out;
  }

  fs::path base, data, outside;
  DataRoot root;
};

// Where a path leads is judged by its canonical form: a link is followed
// where it stays inside, relative or absolute, written through the data
// directory's own path or another way in; leading out, by a link or by
// "..", is outside.
TEST_F(DataRootTest, LinksAreJudgedByWhereTheyLead) {
  fs::create_symlink("outputs", data / "rel-dir");
  fs::create_symlink(data / "outputs", data / "abs-dir");
  fs::create_symlink(base, base / "alias");  // another way to the same folders
  fs::create_symlink(base / "alias/data/outputs/a.png", data / "via-alias.png");
  fs::create_symlink("../data/outputs/a.png", data / "out-and-back.png");
  fs::create_symlink(outside / "secret.txt", data / "out.txt");
  fs::create_symlink("../outside", data / "out-dir");
  fs::create_symlink("../../outside/secret.txt", data / "outputs/up.txt");
  fs::create_symlink("loop-b", data / "loop-a");
  fs::create_symlink("loop-a", data / "loop-b");
  fs::create_symlink("outputs/none.png", data / "dangling.png");
  struct Case {
    const char* relative;
    Read read;
  } cases[] = {
      {"outputs/a.png", "inside"},
      {"rel-dir/a.png", "inside"},
      {"abs-dir/a.png", "inside"},
      {"via-alias.png", "inside"},
      {"out-and-back.png", "inside"},
      {"outputs/../outputs/a.png", "inside"},
      {"out.txt", kLeadsOutside},
      {"out-dir/secret.txt", kLeadsOutside},
      {"outputs/up.txt", kLeadsOutside},
      {"../outside/secret.txt", kLeadsOutside},
      {"loop-a", ELOOP},
      {"dangling.png", ENOENT},
      {"outputs", EISDIR},
      {"outputs/missing/x.png", ENOENT},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.relative), c.read) << c.relative;

  Resolved r;
  ASSERT_EQ(root.resolve("abs-dir/a.png", {}, r), 0);
  EXPECT_EQ(r.path, data / "outputs/a.png");
  // A dangling link inside is where its target would be made.
  ASSERT_EQ(root.resolve("dangling.png", {}, r), 0);
  EXPECT_FALSE(r.exists);
  EXPECT_EQ(r.path, data / "outputs/none.png");
  // Not followed at the end when asked: the link itself.
  ResolveOptions as_link;
  as_link.follow_last = false;
  ASSERT_EQ(root.resolve("out.txt", as_link, r), 0);
  EXPECT_TRUE(S_ISLNK(r.st.st_mode));
  // An absolute path written elsewhere that leads in is inside.
  ASSERT_EQ(root.resolve_path(base / "alias/data/rel-dir/a.png", {}, r), 0);
  EXPECT_EQ(r.path, data / "outputs/a.png");
  EXPECT_EQ(root.resolve_path(outside / "secret.txt", {}, r), kLeadsOutside);
  // "a/.." is the root itself; ".." alone leads out.
  ASSERT_EQ(root.resolve("outputs/..", {}, r), 0);
  EXPECT_TRUE(r.name.empty());
  EXPECT_EQ(r.path, data);
  EXPECT_EQ(root.resolve("..", {}, r), kLeadsOutside);
}

// Folders are made where the path leads (through a link inside), never
// through one that leads out.
TEST_F(DataRootTest, FoldersAreMadeWhereThePathLeads) {
  fs::create_directories(data / "real");
  fs::create_symlink("real", data / "linked");
  fs::create_symlink(outside / "dir", data / "away");
  Fd fd;
  fs::path where;
  ASSERT_EQ(root.open_folder_at("linked/new/deeper", true, fd, O_PATH, &where), 0);
  EXPECT_EQ(where, data / "real/new/deeper");
  EXPECT_TRUE(fs::is_directory(data / "real/new/deeper"));
  EXPECT_EQ(root.open_folder_at("away/new", true, fd), kLeadsOutside);
  EXPECT_EQ(root.open_folder_at("nothing/here", false, fd), ENOENT);
  EXPECT_FALSE(fs::exists(outside / "dir/new"));
  EXPECT_FALSE(fs::exists(data / "nothing"));
}

// A key file is known by its device and inode on the descriptor opened:
// under its own name, a temporary's or a backup's, through a link, as a
// hard link elsewhere. Only its owner reads it, under its own name.
TEST_F(DataRootTest, KeyFilesAreKnownByWhatIsOpened) {
  spit(data / "credentials.json.lv-0123456789ab.tmp", "stale keys");
  fs::create_hard_link(data / "credentials.json", data / "outputs/copy.png");
  fs::create_hard_link(data / "credentials.json.lv-0123456789ab.tmp", data / "outputs/temp.png");
  fs::create_hard_link(data / "lan-state.json", outside / "elsewhere.txt");
  fs::create_symlink("../lan-state.json", data / "outputs/link.png");
  for (const char* relative : {"credentials.json", "lan-state.json", "credentials.json.lv-0123456789ab.tmp",
                               "outputs/copy.png", "outputs/temp.png", "outputs/link.png"}) {
    EXPECT_EQ(read(relative), Read(kKeyFile)) << relative;
  }
  struct stat st {};
  ASSERT_EQ(::stat((outside / "elsewhere.txt").c_str(), &st), 0);
  EXPECT_TRUE(root.is_key(st));
  ASSERT_EQ(::stat((data / "outputs/a.png").c_str(), &st), 0);
  EXPECT_FALSE(root.is_key(st));

  Fd folder(::open(data.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(root.is_key_place(folder.get(), "credentials.json"));
  EXPECT_TRUE(root.is_key_place(folder.get(), "lan-state.json.lv-x.tmp"));  // not made yet
  EXPECT_FALSE(root.is_key_place(folder.get(), "settings.json"));
  Fd outputs(::open((data / "outputs").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(root.is_key_place(outputs.get(), "credentials.json"));
  EXPECT_TRUE(root.is_key_place(outputs.get(), "copy.png"));

  Fd fd;
  EXPECT_EQ(root.open_file_path(data / "lan-state.json", fd, nullptr, nullptr, /*own_name=*/true), 0);
  EXPECT_EQ(root.open_file_path(data / "outputs/link.png", fd, nullptr, nullptr, /*own_name=*/true), kKeyFile);
}

// A FIFO, a socket or a device is refused before anything waits on it.
TEST_F(DataRootTest, SpecialFilesAreRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo((data / "outputs/fifo.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", data / "outputs/zero.png");
  EXPECT_EQ(read("outputs/fifo.png"), Read(kNotRegularFile));
  EXPECT_EQ(read("outputs/zero.png"), Read(kLeadsOutside));
  Fd fd;
  EXPECT_EQ(open_regular_path(data / "outputs/fifo.png", fd), kNotRegularFile);
  EXPECT_EQ(open_regular_path("/dev/zero", fd), kNotRegularFile);
  EXPECT_EQ(open_regular_path(data / "outputs", fd), EISDIR);
}

// A second thread swaps a folder between a real one inside and a link out
// while folders and files are opened through it: whatever is opened lies
// inside, every time.
TEST_F(DataRootTest, ASwappedLinkNeverLeadsOut) {
  fs::create_directories(data / "real");
  spit(data / "real/a.png", "inside");
  fs::create_directories(outside / "dir");
  spit(outside / "dir/a.png", "outside");
  fs::create_symlink(outside / "dir", data / "link-out");
  fs::create_symlink("real", data / "link-in");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (bool out = false; !stop.load(); out = !out) {
      ::renameat(AT_FDCWD, (data / (out ? "link-out" : "link-in")).c_str(), AT_FDCWD, (data / "swap").c_str());
      fs::create_symlink(out ? outside / "dir" : fs::path("real"), data / (out ? "link-out" : "link-in"));
    }
  });
  int inside = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    Fd fd;
    if (root.open_folder_at("swap", false, fd) == 0) {
      char at[PATH_MAX];
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), at, sizeof at);
      ASSERT_GT(n, 0);
      EXPECT_EQ(fs::path(std::string(at, static_cast<std::size_t>(n))), data / "real");
      ++inside;
    }
    const auto text = read("swap/a.png");
    if (std::holds_alternative<std::string>(text)) EXPECT_EQ(std::get<std::string>(text), "inside");
  }
  stop = true;
  swapper.join();
  EXPECT_GT(inside, 0);
  EXPECT_EQ(slurp(outside / "dir/a.png"), "outside");
}

TEST(KeyFileNames, AKeyFilesStemAndADot) {
  for (const char* name : {"credentials.json", "lan-state.json", "credentials.json.tmp",
                           "lan-state.broken-20240101-000000.json", "credentials.x"}) {
    EXPECT_TRUE(is_key_file_name(name)) << name;
  }
  for (const char* name : {"credentials", "credentialsx.json", "lan-state2.json", ".credentials.json.lock", "x.json"}) {
    EXPECT_FALSE(is_key_file_name(name)) << name;
  }
}

}  // namespace
}  // namespace lv
