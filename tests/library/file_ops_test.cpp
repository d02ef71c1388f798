// mkdir, rename, move, delete, import and read text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "library_fixture.hpp"
#include "support/file_limit.hpp"

namespace lv {
namespace fs = std::filesystem;
namespace {

using test::names_in;
using test::slurp;
using test::spit;

// 50 * 1024 * 1024, the largest size still accepted; kLimit + 1 is the first one refused.
constexpr std::uint64_t kLimit = 52'428'800;

// Each test starts from a root holding a/b/x.png and f.txt. Favourites are planted by writing the
// config file directly, and checked by reading that file back.
class LibraryFileOpsTest : public test::LibraryTest {
 protected:
  void SetUp() override {
    use_root(root);
    fs::create_directories(root / "a" / "b");
    spit(root / "a" / "b" / "x.png", "png");
    spit(root / "f.txt", "text");
  }

  // Replaces the whole config file, so version and root have to go in again beside the favourites.
  // Writing it directly allows favourites for entries that do not exist on disk, such as a/bc in
  // the move test.
  void store_favorites(const json& favorites, const std::string& last = "") {
    json doc = {{"version", 2}, {"root", root.string()}, {"favorites", favorites}};
    if (!last.empty()) doc["lastRelative"] = last;
    spit(config_file(), doc.dump());
  }

  // A sparse file of `size` bytes.
  static void sized(const fs::path& p, std::uint64_t size) {
    // ftruncate extends the empty file without writing any data, so even a file just over 50 MiB
    // takes almost no time or disk space. It reads back as zeros.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
};

TEST_F(LibraryFileOpsTest, MkdirCreatesOneFolder) {
  json node = ok("library_mkdir", {{"relative", ""}, {"name", "  New  "}});
  EXPECT_EQ(node["name"], "New");
  EXPECT_EQ(node["relative"], "New");
  EXPECT_EQ(node["path"], (root / "New").string());
  EXPECT_EQ(node["kind"], "folder");
  EXPECT_TRUE(fs::is_directory(root / "New"));
  // A backslash in the folder's path is taken as a separator and comes back as a slash. An
  // extension in the name does not matter to a folder.
  EXPECT_EQ(ok("library_mkdir", {{"relative", "a\\b"}, {"name", "c.png"}})["relative"], "a/b/c.png");

  // outside/planted does not exist, so a check that follows links would find the name dang free.
  // Only a look at the link itself shows that it is taken.
  fs::create_symlink(outside / "planted", root / "dang");
  struct Case {
    std::string relative, name, error;
  } cases[] = {
      {"f.txt", "x", "文件夹不存在"},
      {"nope", "x", "文件夹不存在"},
      {"", "f.txt", "这里已经有同名文件"},
      {"", "dang", "这里已经有同名文件"},  // a link to nowhere is not written through
      {"", "a/b", "名字里不能有 \\ / : * ? \" < > |"},
      {"nope", " ", "名字不能为空"},  // the name is checked before the folder
      {"..", "x", "路径不能逃出素材库"},
  };
  // Covers the whole scratch folder, not just the root, so a folder made through dang at
  // outside/planted would show up too. Taken after the setup, so that only the refused calls can
  // make a difference.
  const std::string before = test::tree_state(scratch.path());
  for (const auto& c : cases) {
    EXPECT_EQ(fails("library_mkdir", {{"relative", c.relative}, {"name", c.name}}), c.error) << c.name;
  }
  EXPECT_EQ(test::tree_state(scratch.path()), before);
}

TEST_F(LibraryFileOpsTest, RenameKeepsFavouritesInStep) {
  // a/bc begins with the same text as the renamed folder a/b but is not inside it. Replacing a
  // bare text prefix would turn the favourite a/bc into a/cc; the match has to end at a slash or
  // at the end of the path.
  spit(root / "a" / "bc", "");
  store_favorites({"a/b", "a/b/x.png", "a/bc", "f.txt"}, "a/b");
  ok("library_rename", {{"relative", "a/b"}, {"name", " c "}});
  EXPECT_TRUE(fs::exists(root / "a" / "c" / "x.png"));
  json doc = stored_json();
  // The list comes back sorted: a/bc now stands before a/c, though it was planted after a/b. The
  // parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(doc["favorites"], (json{"a/bc", "a/c", "a/c/x.png", "f.txt"}));
  EXPECT_EQ(doc["lastRelative"], "a/b");  // rename leaves it alone
  // The stored a/b no longer exists after the rename, so the command answers with an empty text
  // while the file keeps the old value.
  EXPECT_EQ(ok("library_root")["lastRelative"], "");

  // Its own name: nothing happens, the file is not even rewritten.
  const std::string before = stored();
  // The target name is taken, but by the entry itself, so this succeeds where the cases below get
  // the same-name refusal.
  ok("library_rename", {{"relative", "f.txt"}, {"name", "f.txt"}});
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(fs::exists(root / "f.txt"));

  // Resolves to the root itself, so a rename through this link must be refused just like one of
  // the blank path.
  fs::create_directory_symlink(root, root / "a" / "up");
  fs::create_symlink(outside / "x", root / "dang");
  struct Case {
    std::string relative, name, error;
  } cases[] = {
      {"  ", "x", "不能改素材库根目录的名字"},
      {"a/up", "x", "不能改素材库根目录的名字"},
      {"f.txt", "a", "这里已经有同名文件"},
      {"f.txt", "dang", "这里已经有同名文件"},
      {"f.txt", "", "名字不能为空"},
      {"a/../f.txt", "", "路径不能逃出素材库"},  // the path before the name
      {"missing", "y", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fails("library_rename", {{"relative", c.relative}, {"name", c.name}}), c.error) << c.relative;
  }
}

TEST_F(LibraryFileOpsTest, MoveKeepsFavouritesInStep) {
  fs::create_directories(root / "dest");
  // The moved folder keeps its own name and only the part before it changes: a/b/x.png becomes
  // dest/b/x.png. The neighbour a/bc shares the text prefix and must stay as it is.
  store_favorites({"a/b", "a/b/x.png", "a/bc"});
  ok("library_move", {{"relative", "a/b"}, {"dest", "dest"}});
  EXPECT_TRUE(fs::exists(root / "dest" / "b" / "x.png"));
  EXPECT_EQ(stored_json()["favorites"], (json{"a/bc", "dest/b", "dest/b/x.png"}));
  // An empty dest means the root. Only the favourite of the moved file changes; dest/b stays a
  // favourite, since the folder itself remains.
  ok("library_move", {{"relative", "dest/b/x.png"}, {"dest", ""}});
  EXPECT_TRUE(fs::exists(root / "x.png"));
  EXPECT_EQ(stored_json()["favorites"], (json{"a/bc", "dest/b", "x.png"}));

  // Into the folder that already holds it: nothing moves, nothing is written.
  const std::string before = stored();
  // The blank dest is trimmed to the root, where x.png already lies. Comparing the raw text of the
  // config file shows even a rewrite that only changed its layout.
  ok("library_move", {{"relative", "x.png"}, {"dest", " "}});
  EXPECT_EQ(stored(), before);

  spit(root / "dest" / "f.txt", "other");
  // A real folder below a, so the move into a/sub is refused for being inside the source and not
  // because the target is missing.
  fs::create_directories(root / "a" / "sub");
  struct Case {
    std::string relative, dest, error;
  } cases[] = {
      {" ", "dest", "不能移动素材库根目录"},
      {"a", "a", "不能移到自己里面"},
      {"a", "a/sub", "不能移到自己里面"},
      {"dest", "dest/b", "不能移到自己里面"},
      {"f.txt", "dest", "这里已经有同名文件"},
      {"f.txt", "x.png", "目标文件夹不存在"},
      {"f.txt", "nowhere", "目标文件夹不存在"},
      {"f.txt", "../x", "路径不能逃出素材库"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fails("library_move", {{"relative", c.relative}, {"dest", c.dest}}), c.error) << c.relative;
  }
  // Four of the refused moves name f.txt; none of them may have moved it or overwritten it with
  // the other text from dest.
  EXPECT_EQ(slurp(root / "f.txt"), "text");
}

TEST_F(LibraryFileOpsTest, DeleteRemovesTreesAndForgetsThem) {
  // The neighbour with the shared text prefix again: deleting a/b must keep both the favourite
  // a/bc and a remembered folder of that name.
  spit(root / "a" / "bc" / "k.txt", "");
  spit(outside / "keep", "keep");
  // Both links lead out of the library from inside the tree to be deleted. The deletion has to
  // remove the links themselves; following them would take outside/keep along.
  fs::create_directory_symlink(outside, root / "a" / "b" / "to-outside");
  fs::create_symlink(outside / "keep", root / "a" / "b" / "keep-link");
  // The remembered folder is forgotten when it is the deleted one or lies below it. The neighbour
  // a/bc and the parent a still exist, so they stay remembered.
  struct Case {
    std::string last_before, last_after;  // "-": absent
  } cases[] = {{"a/b", "-"}, {"a/b/deeper", "-"}, {"a/bc", "a/bc"}, {"a", "a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_before);
    fs::create_directories(root / "a" / "b" / "deeper");
    // From the second round on, x.png is no longer on disk, as only the folders and one link are
    // made again. Its favourite must go all the same, so favourites are dropped by path and not by
    // what the deletion found.
    store_favorites({"a/b", "a/b/x.png", "a/bc", "f.txt"}, c.last_before);
    // The trailing slash must not matter: the favourite is stored as a/b and still has to match.
    ok("library_delete", {{"relative", "a/b/"}});
    EXPECT_FALSE(fs::exists(root / "a" / "b"));
    json doc = stored_json();
    EXPECT_EQ(doc["favorites"], (json{"a/bc", "f.txt"}));
    EXPECT_EQ(doc.contains("lastRelative") ? doc["lastRelative"].get<std::string>() : "-", c.last_after);
    // Puts the folder and its outward link back, so that each later round also deletes a tree with
    // a link leading out.
    fs::create_directories(root / "a" / "b");
    fs::create_directory_symlink(outside, root / "a" / "b" / "to-outside");
  }
  // What the links inside pointed to is untouched.
  EXPECT_EQ(slurp(outside / "keep"), "keep");
  ok("library_delete", {{"relative", "f.txt"}});
  EXPECT_FALSE(fs::exists(root / "f.txt"));

  // A link to nowhere counts as deleted already, and stays.
  fs::create_symlink(outside / "gone", root / "dang");
  ok("library_delete", {{"relative", "dang"}});
  EXPECT_TRUE(fs::is_symlink(root / "dang"));

  // A pipe is neither a regular file nor a folder, and is refused instead of removed. The other
  // refusals name the root in several spellings; the absolute path / counts as an escape, not as
  // the root.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  fs::create_directory_symlink(root, root / "a" / "up");
  struct Refusal {
    std::string relative, error;
  } refusals[] = {
      {"pipe", "无法删除"},
      {" ", "不能删除素材库根目录"},
      {"a/up", "不能删除素材库根目录"},
      {".", "不能删除素材库根目录"},
      {"/", "路径不能逃出素材库"},
  };
  for (const auto& r : refusals) EXPECT_EQ(fails("library_delete", {{"relative", r.relative}}), r.error);
  EXPECT_TRUE(fs::exists(root / "pipe"));
}

TEST_F(LibraryFileOpsTest, ImportFromBytes) {
  // The length must be given: without it the string would end at the zero byte and hold 4 bytes
  // instead of 6.
  const std::string bytes("\x89PNG\0\x01", 6);
  const std::string b64 = base64_encode(bytes);
  // White space around the name and around the data is trimmed. Inside the data it is an error, as
  // the first refused case below shows.
  json node = ok("library_import", {{"relative", "a"}, {"fileName", " new.png "}, {"bytesBase64", " \n" + b64 + "\r\n "}});
  EXPECT_EQ(node["relative"], "a/new.png");
  EXPECT_EQ(node["bytes"], 6);
  EXPECT_EQ(node["kind"], "image");
  EXPECT_EQ(slurp(root / "a" / "new.png"), bytes);

  // Bytes take precedence over a source path, whose file name is not used.
  spit(outside / "src.txt", "from disk");
  ok("library_import", {{"relative", ""}, {"fileName", "both.txt"}, {"bytesBase64", b64}, {"srcPath", (outside / "src.txt").string()}});
  EXPECT_EQ(slurp(root / "both.txt"), bytes);

  const std::string bad = "文件数据不是合法的 base64";
  fs::create_symlink(outside / "planted.png", root / "dang.png");
  // The first four cases break the strict form in turn: a line break inside, missing padding,
  // leftover bits, and a letter of the URL alphabet. For the leftover bits: before == the last
  // letter carries two data bits and four that must be zero; w is 110000 and passes, x is 110001
  // and does not.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"relative", ""}, {"fileName", "x"}, {"bytesBase64", "iVBO\nRw=="}}, bad},
      {{{"relative", ""}, {"fileName", "x"}, {"bytesBase64", "iVBORw"}}, bad},
      {{{"relative", ""}, {"fileName", "x"}, {"bytesBase64", "iVBORx=="}}, bad},  // unused bits set
      {{{"relative", ""}, {"fileName", "x"}, {"bytesBase64", "iVB_Rw=="}}, bad},
      {{{"relative", "nope"}, {"bytesBase64", "!!"}}, bad},  // the data is checked first
      {{{"relative", ""}, {"bytesBase64", b64}}, "名字不能为空"},
      {{{"relative", ""}, {"fileName", nullptr}, {"bytesBase64", b64}}, "名字不能为空"},
      {{{"relative", "nope"}, {"fileName", "x:y"}, {"bytesBase64", b64}}, "名字里不能有 \\ / : * ? \" < > |"},
      {{{"relative", "f.txt"}, {"fileName", "x"}, {"bytesBase64", b64}}, "文件夹不存在"},
      {{{"relative", ""}, {"fileName", "f.txt"}, {"bytesBase64", b64}}, "这里已经有同名文件"},
      {{{"relative", ""}, {"fileName", "dang.png"}, {"bytesBase64", b64}}, "这里已经有同名文件"},
      {{{"relative", ""}, {"bytesBase64", "   "}}, "没有可导入的文件"},  // blank bytes: the path mode
  };
  const std::string before = test::tree_state(scratch.path());
  for (const auto& c : cases) EXPECT_EQ(fails("library_import", c.args), c.error) << c.args.dump();
  EXPECT_EQ(test::tree_state(scratch.path()), before);
}

TEST_F(LibraryFileOpsTest, ImportFromAPathCopiesBytesAndPermissions) {
  spit(outside / "Source.TXT", "hello");
  ::chmod((outside / "Source.TXT").c_str(), 0741);
  // The import goes through this link, so the copy's name and content show whether the link was
  // resolved first.
  fs::create_symlink(outside / "Source.TXT", outside / "via-link");
  // With no bytes given, fileName is ignored: neither its name nor its image extension reaches the
  // new node. The spaces before the path are trimmed.
  json node = ok("library_import",
                 {{"relative", "a/b"}, {"fileName", "ignored.png"}, {"srcPath", "  " + (outside / "via-link").string()}});
  EXPECT_EQ(node["name"], "Source.TXT");  // the canonical source's own name
  EXPECT_EQ(node["kind"], "text");
  EXPECT_EQ(slurp(root / "a" / "b" / "Source.TXT"), "hello");
  struct stat st {};
  ASSERT_EQ(::stat((root / "a" / "b" / "Source.TXT").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. 0741 is an unlikely result of
  // default creation modes, so finding it means that it was copied from the source.
  EXPECT_EQ(st.st_mode & 07777, 0741u);
  EXPECT_EQ(slurp(outside / "Source.TXT"), "hello");

  // A source inside the library is fine.
  ok("library_import", {{"relative", ""}, {"srcPath", (root / "a" / "b" / "x.png").string()}});
  EXPECT_EQ(slurp(root / "x.png"), "png");

  // The file has to exist, or the case below would be refused as not being a regular file.
  spit(data.path() / "credentials.json", "{}");
  // A folder and a missing path get the same answer. The last case relies on the import above,
  // which already put Source.TXT into a/b.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"relative", ""}}, "没有可导入的文件"},
      {{{"relative", ""}, {"srcPath", "  "}}, "没有可导入的文件"},
      {{{"relative", ""}, {"srcPath", outside.string()}}, "源不是普通文件"},
      {{{"relative", ""}, {"srcPath", (outside / "missing").string()}}, "源不是普通文件"},
      {{{"relative", ""}, {"srcPath", (data.path() / "credentials.json").string()}}, "密钥文件不能拷贝"},
      {{{"relative", "nope"}, {"srcPath", (outside / "Source.TXT").string()}}, "文件夹不存在"},
      {{{"relative", "a/b"}, {"srcPath", (outside / "Source.TXT").string()}}, "这里已经有同名文件"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails("library_import", c.args), c.error) << c.args.dump();
}

TEST_F(LibraryFileOpsTest, ImportLimitIsFiftyMebibytesInBothModes) {
  sized(outside / "exact.bin", kLimit);
  sized(outside / "over.bin", kLimit + 1);
  EXPECT_EQ(ok("library_import", {{"relative", ""}, {"srcPath", (outside / "exact.bin").string()}})["bytes"], kLimit);
  EXPECT_EQ(fails("library_import", {{"relative", ""}, {"srcPath", (outside / "over.bin").string()}}), "超过 50MB");
  EXPECT_FALSE(fs::exists(root / "over.bin"));

  // Built in memory because this mode takes the content itself, so the limit has to hold for the
  // decoded bytes.
  const std::string zeros(kLimit, '\0');
  EXPECT_EQ(ok("library_import", {{"relative", "a"}, {"fileName", "exact.bin"}, {"bytesBase64", base64_encode(zeros)}})["bytes"],
            kLimit);
  EXPECT_EQ(fs::file_size(root / "a" / "exact.bin"), kLimit);
  // The encoded length cannot tell the two sizes apart: 52,428,800 bytes and 52,428,801 bytes both
  // give 69,905,068 characters, the first ending in one =. Only the decoded size shows that this
  // one is over.
  EXPECT_EQ(fails("library_import", {{"relative", "a"}, {"fileName", "over.bin"}, {"bytesBase64", base64_encode(zeros + '\0')}}),
            "超过 50MB");
  // The exact list also rules out a partial or temporary file under some other name.
  EXPECT_EQ(names_in(root / "a"), (std::vector<std::string>{"b", "exact.bin"}));
}

TEST_F(LibraryFileOpsTest, FailedImportLeavesNothingBehind) {
  // Made before the limit below applies, since ftruncate past a process's file size limit fails as
  // well. At 3 MiB it is far below the import limit, so the refusal must come from writing the
  // copy.
  sized(outside / "big.bin", 3 * 1024 * 1024);
  {
    test::ScopedFileSizeLimit limit(1024 * 1024);
    EXPECT_EQ(fails("library_import", {{"relative", "a"}, {"srcPath", (outside / "big.bin").string()}}),
              "File too large (os error 27)");
    EXPECT_EQ(fails("library_import", {{"relative", "a"}, {"fileName", "b64.bin"},
                                       {"bytesBase64", base64_encode(std::string(2 * 1024 * 1024, 'x'))}}),
              "File too large (os error 27)");
  }
  // Both imports fail while writing, so a target may already have been started. Listing the folder
  // catches leftovers under any name, not just big.bin and b64.bin.
  EXPECT_EQ(names_in(root / "a"), (std::vector<std::string>{"b"}));
}

TEST_F(LibraryFileOpsTest, ReadText) {
  // Neither byte can occur in UTF-8. Each becomes its own U+FFFD, and the text around them stays.
  spit(root / "bad.md", "ok\xff\xfe end");
  EXPECT_EQ(ok("library_read_text", {{"relative", "bad.md"}}), "ok\xEF\xBF\xBD\xEF\xBF\xBD end");
  spit(root / "bom.txt", "\xEF\xBB\xBFhi");
  // The byte order mark is part of the answer, not stripped.
  EXPECT_EQ(ok("library_read_text", {{"relative", "bom.txt"}}), "\xEF\xBB\xBFhi");

  std::string exact;
  // 200,000 characters but 400,000 bytes: half take one byte and half take three. That this text
  // passes and one more character fails shows that the limit counts characters.
  for (int i = 0; i < 200'000; ++i) exact += (i % 2) ? "字" : "a";
  spit(root / "exact.txt", exact);
  spit(root / "over.txt", exact + "字");
  EXPECT_EQ(ok("library_read_text", {{"relative", "exact.txt"}}), exact);
  EXPECT_EQ(fails("library_read_text", {{"relative", "over.txt"}}), "文本太长");
  // A bad byte is one character once replaced.
  spit(root / "bytes.txt", exact.substr(0, exact.size() - 3) + "\xff\xff");
  // Cutting 3 bytes removes the last character, leaving 199,999. The two bad bytes make it 200,001
  // characters, although the file is one byte shorter than the accepted one.
  EXPECT_EQ(fails("library_read_text", {{"relative", "bytes.txt"}}), "文本太长");

  // Too long as text as well, so the answer about 50MB shows that the file's size is checked
  // before its characters are counted.
  sized(root / "huge.log", kLimit + 1);
  spit(data.path() / "credentials.json", "{\"k\":1}");
  fs::create_symlink(outside / "gone.txt", root / "dang.txt");
  // x.png holds plain letters and is still refused as not text: the name's extension decides.
  // Folders, the root, missing files and links to nowhere share one answer.
  struct Case {
    std::string relative, error;
  } cases[] = {
      {"a/b/x.png", "不是文本"}, {"a", "不是文件"},        {"", "不是文件"},
      {"none.txt", "不是文件"},  {"dang.txt", "不是文件"}, {"huge.log", "超过 50MB"},
      {"../x.txt", "路径不能逃出素材库"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails("library_read_text", {{"relative", c.relative}}), c.error) << c.relative;

  // A library is never rooted at the data directory, and a key file reached
  // under another name in it (a hard link) is still not handed out.
  EXPECT_EQ(fails("library_set_root", {{"path", data.path().string()}}), "不能把应用数据目录当素材库");
  // A hard link has no target to resolve, and keys.txt looks like an ordinary text file by path
  // and extension. Only the identity of the file itself can give it away.
  fs::create_hard_link(data.path() / "credentials.json", root / "keys.txt");
  EXPECT_EQ(fails("library_read_text", {{"relative", "keys.txt"}}), "密钥文件不能读取");
}

TEST_F(LibraryFileOpsTest, MoveAcrossFileSystemsFailsWithoutCopying) {
  test::PrivateMount tmpfs(h, "tmpfs", root / "mnt", "tmpfs", 0, "size=1m");
  // Mounting needs privileges that many test environments lack; then the mount stays unset and the
  // test is skipped instead of failing.
  if (!tmpfs.mounted) GTEST_SKIP() << "cannot mount here";
  store_favorites({"f.txt"});
  // A rename cannot cross file systems. The system's error is passed on as it is, with no fallback
  // to copying and deleting.
  EXPECT_EQ(fails("library_move", {{"relative", "f.txt"}, {"dest", "mnt"}}), "Invalid cross-device link (os error 18)");
  EXPECT_EQ(slurp(root / "f.txt"), "text");
  EXPECT_TRUE(names_in(root / "mnt").empty());
  // The favourite still names the old place, so the list must not be rewritten for a move that
  // failed.
  EXPECT_EQ(stored_json()["favorites"], (json{"f.txt"}));
}

}  // namespace
}  // namespace lv
