#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "core/atomic_file.hpp"
#include "store/files.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

using test::slurp;
using test::spit;
using test::names_in;

// A folder outside the data directory, removed afterwards.
struct OutsideDir {
  OutsideDir() {
    path = fs::temp_directory_path() / ("lumavesta-outside-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~OutsideDir() { fs::remove_all(path); }
  fs::path path;
  static inline int counter = 0;
};

class FilesTest : public ::testing::Test {
 protected:
  test::TempDataDir dir;
  test::CommandHarness h;
  OutsideDir outside;
};

// ---- save_local_file -------------------------------------------------------

TEST_F(FilesTest, SaveLocalFileWritesCleanedNamesIntoCheckedFolders) {
  // A name of this run's own beside the data directory, so nothing else on the
  // machine can stand where a refused "../" would have written.
  const std::string beside = dir.path().filename().string() + "-beside";
  struct Case {
    std::string args;        // without contentsBase64
    std::string relative;    // expected place, or empty for a refusal
    std::string error;
  } cases[] = {
      {R"("suggestedName":"a/b:c.png","subdirectory":"outputs")", "outputs/a_b_c.png", ""},
      {R"("suggestedName":"x*?\"<>|\\.txt","subdirectory":"My_Dir-2")", "My_Dir-2/x_______.txt", ""},
      {R"("suggestedName":" sp .png","subdirectory":"")", " sp .png", ""},
      {R"("suggestedName":"n.png","subdirectory":null)", "n.png", ""},
      {R"("suggestedName":"m.png")", "m.png", ""},
      {R"("suggestedName":"x.png","subdirectory":"../)" + beside + "\"", "", "非法的保存目录"},
      {R"("suggestedName":"x.png","subdirectory":"a/b")", "", "非法的保存目录"},
      {R"("suggestedName":"x.png","subdirectory":"dir.")", "", "非法的保存目录"},
  };
  const std::string bytes("\x89PNG\0\x01\xff", 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = h.call_raw("save_local_file",
                        "{" + c.args + R"(,"contentsBase64":")" + base64_encode(bytes) + "\"}");
    if (c.relative.empty()) {
      EXPECT_EQ(r.error, c.error);
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, (dir.path() / c.relative).string());
    EXPECT_EQ(slurp(dir.path() / c.relative), bytes);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / beside));

  // The same name again replaces the file.
  auto r = h.call("save_local_file", {{"suggestedName", "a/b:c.png"}, {"subdirectory", "outputs"},
                                      {"contentsBase64", base64_encode("v2")}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(slurp(dir.path() / "outputs/a_b_c.png"), "v2");
  EXPECT_EQ(names_in(dir.path() / "outputs"), std::vector<std::string>{"a_b_c.png"});

  for (const char* bad : {"Zg=", "Zh==", "@@@@", "Zm9v YmFy"}) {
    EXPECT_EQ(h.call("save_local_file", {{"suggestedName", "bad.png"}, {"contentsBase64", bad}}).error,
              "图片数据不是合法的 base64");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "bad.png"));
}

// A name the file system takes must be writable even when the name plus the
// writer's ".tmp" would pass the 255-byte limit.
TEST_F(FilesTest, NamesUpToTheLimitAreWrittenWithoutTemporariesLeft) {
  struct Case {
    std::size_t bytes;  // of the whole file name
    bool ok;
  } cases[] = {{251, true}, {252, true}, {254, true}, {255, true}, {256, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Three-byte characters, so a cut temporary name must keep them whole.
    std::string name;
    while (name.size() + 3 <= c.bytes - 4) name += "图";
    name += std::string(c.bytes - 4 - name.size(), 'n') + ".png";
    ASSERT_EQ(name.size(), c.bytes);
    const std::string bytes = "v" + std::to_string(c.bytes);

    auto saved = h.call("save_local_file", {{"suggestedName", name}, {"subdirectory", "outputs"},
                                            {"contentsBase64", base64_encode(bytes)}});
    fs::path user_target = outside.path / name;
    auto written = h.call("write_user_file", {{"path", user_target.string()}, {"contentsBase64", base64_encode(bytes)}});
    if (!c.ok) {
      EXPECT_EQ(saved.error, "写入文件失败: File name too long");
      EXPECT_EQ(written.error, "写入文件失败: File name too long");
      continue;
    }
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.value, (dir.path() / "outputs" / name).string());
    EXPECT_EQ(slurp(dir.path() / "outputs" / name), bytes);
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(slurp(user_target), bytes);
    // A second write replaces the first.
    ASSERT_TRUE(h.call("save_local_file", {{"suggestedName", name}, {"subdirectory", "outputs"},
                                           {"contentsBase64", base64_encode("again")}}).ok);
    EXPECT_EQ(slurp(dir.path() / "outputs" / name), "again");
  }
  for (const auto& d : {dir.path() / "outputs", outside.path}) {
    auto names = names_in(d);
    EXPECT_EQ(names.size(), 4u);
    for (const auto& n : names) EXPECT_FALSE(n.ends_with(".tmp")) << n;
  }
}

// ---- copy_into_app_data ------------------------------------------------------

TEST_F(FilesTest, CopyHonoursTheLimitToTheByte) {
  const std::uint64_t limit = 20971520;
  struct Case {
    std::uint64_t size;
    std::optional<std::uint64_t> max;
    std::string error;  // empty: copied
  } cases[] = {
      {limit, limit, ""},
      {limit + 1, limit, "文件超过 20MB"},
      {1, 0, "文件超过 0MB"},
      {0, 0, ""},
      {3 * 1048576 + 1, 2621440, "文件超过 3MB"},  // 2.5 MiB rounds half away from zero
      {5, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::path src = outside.path / ("src-" + std::to_string(c.size));
    {
      std::string bytes(c.size, '\0');
      for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
      spit(src, bytes);
    }
    json args = {{"src", src.string()}, {"subdirectory", "refs"}};
    if (c.max) args["maxBytes"] = *c.max;
    auto r = h.call("copy_into_app_data", args);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, c.error);
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.at("size"), c.size);
    EXPECT_EQ(r.value.at("name"), src.filename().string());
    fs::path copy = r.value.at("path").get<std::string>();
    EXPECT_EQ(copy.parent_path(), dir.path() / "refs");
    EXPECT_TRUE(slurp(copy) == slurp(src));
  }
  // Only finished copies, no temporaries.
  for (const auto& n : names_in(dir.path() / "refs")) EXPECT_FALSE(n.starts_with(".")) << n;
  EXPECT_EQ(names_in(dir.path() / "refs").size(), 3u);
}

TEST_F(FilesTest, CopyChecksTheSourceBeforeTheFolder) {
  spit(outside.path / "照片.png", "img");
  fs::create_symlink(outside.path / "照片.png", outside.path / "link.png");
  fs::create_directories(outside.path / "folder");
  struct Case {
    std::string src;
    std::string subdir;
    std::string error;
  } cases[] = {
      {(outside.path / "missing.png").string(), "Shelf", "源不是普通文件"},
      {(outside.path / "folder").string(), "shelf", "源不是普通文件"},
      {(outside.path / "照片.png").string(), "Shelf", "非法的保存目录"},
      {(outside.path / "照片.png").string(), "", "非法的保存目录"},
      {(outside.path / "照片.png").string(), "a/b", "非法的保存目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src + " " + c.subdir);
    EXPECT_EQ(h.call("copy_into_app_data", {{"src", c.src}, {"subdirectory", c.subdir}}).error, c.error);
  }

  auto r = h.call("copy_into_app_data",
                  {{"src", "  " + (outside.path / "照片.png").string() + " "}, {"subdirectory", "shelf"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("name"), "照片.png");
  std::string path = r.value.at("path");
  EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                               std::regex("[0-9a-f]+-[0-9a-f]{1,4}-照片\\.png")))
      << path;
  // A link is followed: the copy holds the target's contents, under the link's name.
  r = h.call("copy_into_app_data", {{"src", (outside.path / "link.png").string()}, {"subdirectory", "shelf"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("name"), "link.png");
  EXPECT_EQ(slurp(r.value.at("path").get<std::string>()), "img");
  EXPECT_FALSE(fs::is_symlink(r.value.at("path").get<std::string>()));

  // A source name at the limit: the copy's name is cut to leave room for a
  // later rewrite's temporary, and keeps its extension.
  const std::string longest = std::string(251, 'l') + ".png";
  spit(outside.path / longest, "long");
  r = h.call("copy_into_app_data", {{"src", (outside.path / longest).string()}, {"subdirectory", "shelf"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("name"), longest);
  std::string copied = fs::path(r.value.at("path").get<std::string>()).filename().string();
  EXPECT_EQ(copied.size(), kMadeNameMaxBytes);
  EXPECT_TRUE(copied.ends_with("l.png")) << copied;
  EXPECT_EQ(slurp(r.value.at("path").get<std::string>()), "long");
}

TEST(UniqueNames, FollowTheTimeAndFitTheNameLimit) {
  const std::int64_t ns = 1'700'000'000'000LL * 1'000'000 + 123'456;
  EXPECT_EQ(unique_file_name_at("a:b.png", ns), "18bcfe56800-cd01-a_b.png");
  EXPECT_EQ(unique_file_name_at("x", 0), "0-0-x");
  EXPECT_EQ(unique_file_name_at("<>|", -5), "0-0-___");

  std::string longname;
  for (int i = 0; i < 100; ++i) longname += "照";  // 300 bytes
  std::string u = unique_file_name_at(longname + ".png", ns);
  // Room is left for the ".tmp" of a later atomic rewrite; a three-byte
  // character is never split, so up to two bytes more may go.
  EXPECT_LE(u.size(), kMadeNameMaxBytes);
  EXPECT_GE(u.size(), kMadeNameMaxBytes - 2);
  EXPECT_TRUE(u.ends_with("照.png")) << u;
  EXPECT_TRUE(is_valid_utf8(u));
  // An "extension" too long to keep is cut with the rest.
  std::string odd = unique_file_name_at("a." + std::string(400, 'e'), ns);
  EXPECT_EQ(odd.size(), kMadeNameMaxBytes);
  EXPECT_TRUE(odd.starts_with("18bcfe56800-cd01-a.eee"));
}

TEST(AtomicFileTest, NoReplaceCommitNeverOverwritesAndCanRetarget) {
  OutsideDir d;
  spit(d.path / "taken", "old");
  AtomicFile f;
  ASSERT_FALSE(f.open_in(d.path));
  ASSERT_FALSE(f.write("new"));
  auto err = f.commit(d.path / "taken", /*no_replace=*/true);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->ec, std::errc::file_exists);
  EXPECT_EQ(slurp(d.path / "taken"), "old");
  ASSERT_FALSE(f.commit(d.path / "free", /*no_replace=*/true).has_value());
  EXPECT_EQ(slurp(d.path / "free"), "new");
  EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"free", "taken"}));

  // Not committed: nothing remains.
  {
    AtomicFile g;
    ASSERT_FALSE(g.open_in(d.path));
    ASSERT_FALSE(g.write("x"));
  }
  EXPECT_EQ(names_in(d.path).size(), 2u);
}

// ---- confinement: read, delete, exists ----------------------------------------

TEST_F(FilesTest, ReadIsConfinedByCanonicalPaths) {
  spit(dir.path() / "outputs/in.png", std::string("\x00\xffin", 4));
  spit(outside.path / "secret.txt", "secret");
  fs::create_symlink(outside.path / "secret.txt", dir.path() / "outputs/out-link.png");
  fs::create_symlink(dir.path() / "outputs/in.png", outside.path / "in-link.png");
  fs::path sibling = dir.path().string() + "-sibling";
  spit(sibling / "s.txt", "s");
  struct Case {
    std::string path;
    std::string result;  // base64, or the error
    bool ok;
  } cases[] = {
      {(dir.path() / "outputs/in.png").string(), base64_encode(std::string("\x00\xffin", 4)), true},
      {" " + (outside.path / "in-link.png").string() + "\t", base64_encode(std::string("\x00\xffin", 4)), true},
      {(dir.path() / "outputs/../outputs/in.png").string(), base64_encode(std::string("\x00\xffin", 4)), true},
      {(dir.path() / "outputs/out-link.png").string(), "只能读取应用数据目录内的文件", false},
      {(dir.path() / "outputs/../../").string() + outside.path.filename().string() + "/secret.txt",
       "只能读取应用数据目录内的文件", false},
      {(sibling / "s.txt").string(), "只能读取应用数据目录内的文件", false},
      {(dir.path() / "outputs/missing.png").string(), "文件不存在", false},
      {"", "文件不存在", false},
      {(dir.path() / "outputs").string(), "读文件失败: Is a directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = h.call("read_app_data_file", {{"path", c.path}});
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(c.ok ? r.value.get<std::string>() : r.error, c.result);
  }
  fs::remove_all(sibling);
}

TEST_F(FilesTest, DeleteIsConfinedAndMissingPathsAreFine) {
  spit(dir.path() / "outputs/a.png", "a");
  spit(dir.path() / "outputs/b.png", "b");
  spit(outside.path / "keep.txt", "keep");
  fs::create_symlink(outside.path / "keep.txt", dir.path() / "outputs/out-link");
  fs::create_symlink(dir.path() / "outputs/b.png", outside.path / "in-link");
  struct Case {
    std::string path;
    std::string error;  // empty: null reply
  } cases[] = {
      {(dir.path() / "outputs/none.png").string(), ""},
      {" \t ", "路径无效"},
      {dir.path().string(), "只能删除文件"},
      {(dir.path() / "outputs").string(), "只能删除文件"},
      {(dir.path() / "outputs/out-link").string(), "只能删除应用数据目录内的文件"},
      {(outside.path / "keep.txt").string(), "只能删除应用数据目录内的文件"},
      {(dir.path() / "outputs/a.png").string(), ""},
      // A link from outside that leads in removes the file inside, never the link.
      {(outside.path / "in-link").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = h.call("delete_app_data_file", {{"path", c.path}});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_TRUE(r.value.is_null());
    } else {
      EXPECT_EQ(r.error, c.error);
    }
  }
  EXPECT_EQ(names_in(dir.path() / "outputs"), std::vector<std::string>{"out-link"});
  EXPECT_EQ(slurp(outside.path / "keep.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(outside.path / "in-link"));
}

TEST_F(FilesTest, ExistsAnswersOnePerPath) {
  spit(dir.path() / "outputs/a.png", "a");
  spit(outside.path / "o.txt", "o");
  fs::create_symlink(outside.path / "o.txt", dir.path() / "outputs/link");
  auto r = h.call("app_data_files_exist",
                  {{"paths",
                    {"", "/etc/passwd", (dir.path() / "outputs/a.png").string(),
                     (dir.path() / "outputs").string(), (dir.path() / "outputs/link").string(),
                     " " + (dir.path() / "outputs/a.png").string() + " ",
                     (dir.path() / "outputs/none").string()}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, json({false, false, true, false, false, true, false}));
  EXPECT_EQ(h.call("app_data_files_exist", {{"paths", json::array()}}).value, json::array());
}

// ---- user files --------------------------------------------------------------------

TEST_F(FilesTest, WriteUserFileCreatesFoldersAndReplacesFiles) {
  fs::path target = outside.path / "new/deeper/pic.png";
  struct Case {
    std::string path;
    std::string contents;
    std::string error;
  } cases[] = {
      {"relative/pic.png", base64_encode("x"), "保存路径无效"},
      {"   ", base64_encode("x"), "保存路径无效"},
      {"relative/pic.png", "***", "保存路径无效"},  // the path is checked first
      {target.string(), "***", "图片数据不是合法的 base64"},
      {(outside.path / "file/sub.png").string(), base64_encode("x"), "无法创建保存目录: Not a directory"},
  };
  spit(outside.path / "file", "plain file");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(h.call("write_user_file", {{"path", c.path}, {"contentsBase64", c.contents}}).error, c.error);
  }
  EXPECT_FALSE(fs::exists(outside.path / "new"));
  for (std::string contents : {"first", "second"}) {
    auto r = h.call("write_user_file", {{"path", " " + target.string()}, {"contentsBase64", base64_encode(contents)}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(slurp(target), contents);
  }
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"pic.png"});
}

TEST_F(FilesTest, UniqueUserFileFindsAFreeName) {
  spit(outside.path / "cat.png", "");
  spit(outside.path / "cat (1).png", "");
  spit(outside.path / "env", "");
  spit(outside.path / "noext", "");
  struct Case {
    std::string file_name;
    std::string expected;
  } cases[] = {
      {"cat.png", "cat (2).png"},
      {"...", "image.png"},
      {"a\\b/c?.jpg", "c_.jpg"},
      {".env", "env (1)"},
      {"noext", "noext (1)"},
      {"  x:y.tar.gz  ", "x_y.tar.gz"},
      {"dir/", "image.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    auto r = h.call("unique_user_file", {{"dir", outside.path.string()}, {"fileName", c.file_name}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, (outside.path / c.expected).string());
  }
  // The folder is created; no file is.
  auto r = h.call("unique_user_file", {{"dir", (outside.path / "made").string()}, {"fileName", "a.png"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(fs::is_directory(outside.path / "made"));
  EXPECT_TRUE(fs::is_empty(outside.path / "made"));

  EXPECT_EQ(h.call("unique_user_file", {{"dir", "rel"}, {"fileName", "a.png"}}).error, "目录无效");
  EXPECT_EQ(h.call("unique_user_file", {{"dir", ""}, {"fileName", "a.png"}}).error, "目录无效");
  EXPECT_EQ(h.call("unique_user_file", {{"dir", (outside.path / "cat.png/x").string()}, {"fileName", "a"}}).error,
            "无法创建保存目录: Not a directory");

  // Long names stay within the file-name limit, numbered or not, leaving
  // room for the temporary of the write_user_file that follows.
  std::string longname(300, 'n');
  r = h.call("unique_user_file", {{"dir", outside.path.string()}, {"fileName", longname + ".png"}});
  ASSERT_TRUE(r.ok) << r.error;
  std::string first = fs::path(r.value.get<std::string>()).filename().string();
  EXPECT_EQ(first.size(), kMadeNameMaxBytes);
  EXPECT_TRUE(first.ends_with(".png"));
  ASSERT_TRUE(h.call("write_user_file", {{"path", r.value}, {"contentsBase64", base64_encode("1")}}).ok);
  r = h.call("unique_user_file", {{"dir", outside.path.string()}, {"fileName", longname + ".png"}});
  std::string second = fs::path(r.value.get<std::string>()).filename().string();
  EXPECT_EQ(second.size(), kMadeNameMaxBytes);
  EXPECT_TRUE(second.ends_with(" (1).png")) << second;
  ASSERT_TRUE(h.call("write_user_file", {{"path", r.value}, {"contentsBase64", base64_encode("2")}}).ok);
  EXPECT_EQ(slurp(outside.path / first), "1");
  EXPECT_EQ(slurp(outside.path / second), "2");
}

TEST_F(FilesTest, UniqueUserFileGivesUpAfterNineThousandNineHundredNinetyNine) {
  spit(outside.path / "c.png", "");
  for (int i = 1; i <= 9999; ++i) {
    std::ofstream(outside.path / ("c (" + std::to_string(i) + ").png"));
  }
  EXPECT_EQ(h.call("unique_user_file", {{"dir", outside.path.string()}, {"fileName", "c.png"}}).error,
            "目录里同名文件太多");
  fs::remove(outside.path / "c (9999).png");
  EXPECT_EQ(h.call("unique_user_file", {{"dir", outside.path.string()}, {"fileName", "c.png"}}).value,
            (outside.path / "c (9999).png").string());
}

TEST_F(FilesTest, SystemDownloadDirFollowsTheUserDirsFile) {
  test::ScopedEnv home("HOME", outside.path.string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (outside.path / "cfg").string());
  // Without an entry: ~/Downloads, neither checked nor created.
  spit(outside.path / "cfg/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/m\"\n");
  EXPECT_EQ(h.call("system_download_dir").value, (outside.path / "Downloads").string());
  EXPECT_FALSE(fs::exists(outside.path / "Downloads"));
  // The entry is read afresh on every call.
  spit(outside.path / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  EXPECT_EQ(h.call("system_download_dir").value, (outside.path / "下载").string());
}

// ---- opener --------------------------------------------------------------------------

TEST_F(FilesTest, OpenFoldersThroughTheSystemOpener) {
  fs::path bin = outside.path / "bin";
  fs::path log = outside.path / "opened.txt";
  spit(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + log.string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  spit(outside.path / "a file", "");
  fs::create_directories(outside.path / "目录 x");

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"rel/dir", "目录无效"},
      {"", "目录无效"},
      {(outside.path / "a file").string(), "目录不存在"},
      {(outside.path / "none").string(), "目录不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(h.call("open_user_dir", {{"path", c.path}}).error, c.error);
  }
  ASSERT_TRUE(h.call("open_user_dir", {{"path", " " + (outside.path / "目录 x").string()}}).ok);
  ASSERT_TRUE(h.call("open_data_dir").ok);
  const std::string expected = (outside.path / "目录 x").string() + "\n" + dir.path().string() + "\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto lines = [&] { std::string t = slurp(log); return std::count(t.begin(), t.end(), '\n'); };
  while (lines() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Both runs append; their order follows the calls unless the first is slow,
  // so compare as sets of lines.
  std::string got = slurp(log);
  EXPECT_TRUE(got == expected ||
              got == dir.path().string() + "\n" + (outside.path / "目录 x").string() + "\n")
      << got;

  test::ScopedEnv nothing("PATH", (outside.path / "empty").string());
  EXPECT_EQ(h.call("open_data_dir").error, "无法打开文件夹: No such file or directory");
}

// ---- texts that become paths ------------------------------------------------------

using test::snapshot;

// A NUL would cut the text the system acts on short of the text every check
// saw ("a.json\0/../x" is "a.json" to the system): refused, nothing touched.
TEST_F(FilesTest, TextsWithANulNeverBecomePaths) {
  const std::string nul("\0/../x", 6);
  spit(dir.path() / "a.json", "data");
  spit(dir.path() / "refs" / "r.png", "ref");
  spit(outside.path / "a.json", "outside");
  const auto data_before = snapshot(dir.path());
  const auto outside_before = snapshot(outside.path);
  const std::string in_data = (dir.path() / "a.json").string() + nul;
  const std::string in_outside = (outside.path / "a.json").string() + nul;
  const std::string b64 = base64_encode("new");
  struct Case {
    const char* command;
    json args;
    const char* key;
  } cases[] = {
      {"delete_app_data_file", {{"path", in_data}}, "path"},
      {"read_app_data_file", {{"path", in_data}}, "path"},
      {"app_data_files_exist", {{"paths", {"ok.json", in_data}}}, "paths"},
      {"write_user_file", {{"path", in_outside}, {"contentsBase64", b64}}, "path"},
      {"save_local_file", {{"suggestedName", "a.json" + nul}, {"contentsBase64", b64}}, "suggestedName"},
      {"save_local_file", {{"suggestedName", "n.png"}, {"subdirectory", "refs" + nul}, {"contentsBase64", b64}}, "subdirectory"},
      {"copy_into_app_data", {{"src", in_outside}, {"subdirectory", "refs"}}, "src"},
      {"copy_into_app_data", {{"src", (outside.path / "a.json").string()}, {"subdirectory", "refs" + nul}}, "subdirectory"},
      {"unique_user_file", {{"dir", outside.path.string() + nul}, {"fileName", "n.png"}}, "dir"},
      {"unique_user_file", {{"dir", outside.path.string()}, {"fileName", "n.png" + nul}}, "fileName"},
      {"open_user_dir", {{"path", outside.path.string() + nul}}, "path"},
      {"image_overwrite", {{"path", in_data}, {"contentsBase64", b64}}, "path"},
      {"download_to_local", {{"url", "http://127.0.0.1:9/x.png"}, {"suggestedName", "a.png" + nul}}, "suggestedName"},
      {"read_data_json", {{"fileName", "a.json" + nul}}, "fileName"},
      {"write_data_json", {{"fileName", "a.json" + nul}, {"value", 1}}, "fileName"},
      {"backup_data_file", {{"fileName", "a.json" + nul}}, "fileName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.key);
    auto r = h.call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, std::string("invalid args `") + c.key + "` for command `" + c.command +
                           "`: contains U+0000, which no path or file name can hold");
  }
  EXPECT_EQ(snapshot(dir.path()), data_before);
  EXPECT_EQ(snapshot(outside.path), outside_before);
}

// Key files are the credential store's: no command that takes a name or a
// path in the data directory reads, writes, deletes, copies or backs one up,
// whether it is named as itself, as one of its temporaries or backups, or
// reached as the same file under another name.
TEST_F(FilesTest, KeyFilesAreBehindEveryCommand) {
  const fs::path d = dir.path();
  spit(d / "credentials.json", R"({"deepseek":"sk-live"})");
  spit(d / "lan-state.json", R"({"keyPem":"-----BEGIN PRIVATE KEY-----"})");
  spit(d / "credentials.json.tmp", R"({"deepseek":"sk-stale"})");
  spit(d / "lan-state.broken-20240101-000000.json", R"({"keyPem":"old"})");
  fs::create_directories(d / "outputs");
  fs::create_hard_link(d / "lan-state.json", d / "outputs/k.png");
  fs::create_hard_link(d / "credentials.json", d / "linked.json");
  fs::create_hard_link(d / "credentials.json", outside.path / "innocent.png");
  const auto before = snapshot(d);
  const auto outside_before = snapshot(outside.path);

  const std::vector<std::string> store_names = {"credentials.json", "lan-state.json",
                                                "lan-state.broken-20240101-000000.json", "linked.json"};
  const std::vector<fs::path> paths = {d / "credentials.json", d / "lan-state.json", d / "credentials.json.tmp",
                                       d / "lan-state.broken-20240101-000000.json", d / "outputs/k.png"};
  const std::string png = base64_encode("\x89PNG\r\n\x1A\n-bytes");
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  std::vector<Case> cases;
  for (const auto& name : store_names) {
    cases.push_back({"read_data_json", {{"fileName", name}}, "密钥文件不能读取"});
    cases.push_back({"write_data_json", {{"fileName", name}, {"value", {{"deepseek", "sk-planted"}}}}, "密钥文件不能写入"});
    cases.push_back({"backup_data_file", {{"fileName", name}}, "密钥文件不能备份"});
  }
  for (const auto& p : paths) {
    cases.push_back({"read_app_data_file", {{"path", p.string()}}, "密钥文件不能读取"});
    cases.push_back({"delete_app_data_file", {{"path", p.string()}}, "密钥文件不能删除"});
    cases.push_back({"copy_into_app_data", {{"src", p.string()}, {"subdirectory", "refs"}}, "密钥文件不能拷贝"});
    cases.push_back({"write_user_file", {{"path", p.string()}, {"contentsBase64", png}}, "密钥文件不能写入"});
    cases.push_back({"image_overwrite", {{"path", p.string()}, {"contentsBase64", png}}, "密钥文件不能写入"});
  }
  cases.push_back({"copy_into_app_data", {{"src", (outside.path / "innocent.png").string()}, {"subdirectory", "refs"}},
                   "密钥文件不能拷贝"});
  for (const char* name : {"credentials.json", "lan-state.json", "credentials.json.tmp"}) {
    cases.push_back({"save_local_file", {{"suggestedName", name}, {"contentsBase64", png}}, "密钥文件不能写入"});
    cases.push_back({"save_local_file", {{"suggestedName", name}, {"contentsBase64", png}, {"subdirectory", ""}},
                     "密钥文件不能写入"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(h.call(c.command, c.args).error, c.error);
  }
  json listed = json::array();
  for (const auto& p : paths) listed.push_back(p.string());
  EXPECT_EQ(h.call("app_data_files_exist", {{"paths", listed}}).value, json(std::vector<bool>(paths.size(), false)));
  EXPECT_EQ(snapshot(d), before);
  EXPECT_EQ(snapshot(outside.path), outside_before);

  // A key file not written yet cannot be planted either.
  fs::remove(d / "credentials.json");
  fs::remove(d / "linked.json");
  fs::remove(outside.path / "innocent.png");
  EXPECT_EQ(h.call("write_data_json", {{"fileName", "credentials.json"}, {"value", json::object()}}).error,
            "密钥文件不能写入");
  EXPECT_EQ(h.call("write_user_file", {{"path", (d / "credentials.json").string()}, {"contentsBase64", png}}).error,
            "密钥文件不能写入");
  EXPECT_EQ(h.call("save_local_file", {{"suggestedName", "credentials.json"}, {"contentsBase64", png}}).error,
            "密钥文件不能写入");
  EXPECT_FALSE(fs::exists(d / "credentials.json"));
  // In a sub-directory the names are nobody's keys.
  EXPECT_TRUE(h.call("save_local_file", {{"suggestedName", "credentials.json"}, {"contentsBase64", png},
                                         {"subdirectory", "outputs"}}).ok);
}

// Another local process may plant a link or a FIFO where a store name or a
// sub-folder goes: nothing is read, written or backed up through a link that
// leads out of the data directory, and a FIFO is refused at once instead of
// being waited on.
TEST_F(FilesTest, PlantedLinksAndFifosAreNeitherFollowedNorWaitedOn) {
  const fs::path d = dir.path();
  spit(outside.path / "canary.json", R"({"canary":true})");
  spit(outside.path / "index.json", R"({"outside":true})");
  spit(outside.path / "src.png", "png");
  fs::create_symlink(outside.path / "canary.json", d / "x.json");
  fs::create_symlink(outside.path, d / "chats");
  fs::create_symlink(outside.path, d / "logs");
  fs::create_directories(d / "outputs");
  ASSERT_EQ(::mkfifo((d / "fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((d / "outputs/fifo.png").c_str(), 0600), 0);
  const auto outside_before = snapshot(outside.path);
  const std::string png = base64_encode("png");
  const std::string src = (outside.path / "src.png").string();
  struct Case {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"read_data_json", {{"fileName", "x.json"}}, "这个文件链到了应用数据目录之外"},
      {"write_data_json", {{"fileName", "x.json"}, {"value", 1}}, "这个文件链到了应用数据目录之外"},
      {"backup_data_file", {{"fileName", "x.json"}}, "这个文件链到了应用数据目录之外"},
      {"read_data_json", {{"fileName", "chats/index.json"}}, "这个文件夹链到了应用数据目录之外"},
      {"write_data_json", {{"fileName", "chats/index.json"}, {"value", 1}}, "这个文件夹链到了应用数据目录之外"},
      {"write_data_json", {{"fileName", "chats/new.json"}, {"value", 1}}, "这个文件夹链到了应用数据目录之外"},
      {"backup_data_file", {{"fileName", "chats/index.json"}}, "这个文件夹链到了应用数据目录之外"},
      {"save_local_file", {{"suggestedName", "a.png"}, {"contentsBase64", png}, {"subdirectory", "chats"}},
       "无法创建输出目录: 这个文件夹链到了应用数据目录之外"},
      {"copy_into_app_data", {{"src", src}, {"subdirectory", "chats"}}, "无法创建输出目录: 这个文件夹链到了应用数据目录之外"},
      {"read_data_json", {{"fileName", "fifo.json"}}, "不是普通文件，不能读取"},
      {"backup_data_file", {{"fileName", "fifo.json"}}, "要备份的文件不存在"},
      {"read_app_data_file", {{"path", (d / "fifo.json").string()}}, "不是普通文件，不能读取"},
      {"read_app_data_file", {{"path", (d / "outputs/fifo.png").string()}}, "不是普通文件，不能读取"},
      {"copy_into_app_data", {{"src", (d / "fifo.json").string()}, {"subdirectory", "refs"}}, "源不是普通文件"},
      {"append_log", {{"level", "info"}, {"message", "m"}}, "无法创建日志目录: 这个文件夹链到了应用数据目录之外"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // A read that waited on the FIFO would never reply.
    EXPECT_EQ(h.call(c.command, c.args, std::chrono::seconds(10)).error, c.error);
  }
  EXPECT_EQ(snapshot(outside.path), outside_before);
  EXPECT_TRUE(fs::is_symlink(d / "x.json"));
  EXPECT_TRUE(fs::is_symlink(d / "chats"));
  EXPECT_EQ(names_in(d), (std::vector<std::string>{"chats", "fifo.json", "logs", "outputs", "x.json"}));
}

TEST(DescribeIoError, NamesTheCommonCases) {
  EXPECT_EQ(describe_io_error(std::make_error_code(std::errc::no_such_file_or_directory)), "文件不在了");
  EXPECT_EQ(describe_io_error(std::make_error_code(std::errc::permission_denied)),
            "没有权限，文件可能只读或正被别的程序占用");
  EXPECT_EQ(describe_io_error(std::make_error_code(std::errc::operation_not_permitted)),
            "没有权限，文件可能只读或正被别的程序占用");
  EXPECT_EQ(describe_io_error(std::make_error_code(std::errc::no_space_on_device)),
            "No space left on device");
}

}  // namespace
}  // namespace lv
