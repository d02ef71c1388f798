// The root and library.json: states, choosing and resetting the root, the
// stored bytes and their version, and hand-written files.
#include "library_fixture.hpp"

#include "shell/common/asset_protocol.hpp"

namespace lv {
namespace fs = std::filesystem;
namespace {

using test::slurp;
using test::spit;

class LibraryRootTest : public test::LibraryTest {};

json info(const std::string& root, const std::string& last, bool missing, bool custom, bool configured,
          json favorites = json::array()) {
  return json{{"root", root},         {"lastRelative", last},     {"missing", missing},
              {"custom", custom},     {"configured", configured}, {"favorites", favorites}};
}

TEST_F(LibraryRootTest, TheThreeStates) {
  // Not configured: no file, and none is written.
  EXPECT_EQ(ok("library_root"), info("", "", false, false, false));
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(fails("library_list", {{"relative", ""}}), "请先选择素材库位置");

  struct Case {
    std::string file;
    json expected;
  } cases[] = {
      {R"({"version":1,"root":"   "})", info("", "", false, false, false)},
      {R"({"version":1,"root":null,"mine":[1,2],"favorites":["a"]})", info("", "", false, false, false)},
      {R"({"version":1,"favorites":["x"],"lastRelative":"x"})", info("", "", false, false, false)},
      // Missing: the stored text trimmed, all flags on, no favourites.
      {R"({"version":2,"root":"  /nowhere/at/all  ","favorites":["a"]})",
       info("/nowhere/at/all", "", true, true, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    spit(config_file(), c.file);
    EXPECT_EQ(ok("library_root"), c.expected);
    EXPECT_EQ(stored(), c.file);
  }
  EXPECT_EQ(fails("library_open", {{"relative", ""}}), "素材库位置不存在，请更换位置");

  // A root that names a file is missing too.
  spit(scratch.path() / "file", "x");
  spit(config_file(), R"({"version":1,"root":")" + (scratch.path() / "file").string() + R"("})");
  EXPECT_EQ(ok("library_root"), info((scratch.path() / "file").string(), "", true, true, true));

  // Ready, and missing again once the folder goes, ready once it is back.
  use_root(root);
  EXPECT_EQ(ok("library_root"), info(root.string(), "", false, true, true));
  fs::rename(root, scratch.path() / "away");
  EXPECT_EQ(ok("library_root"), info(root.string(), "", true, true, true));
  fs::rename(scratch.path() / "away", root);
  EXPECT_EQ(ok("library_root")["missing"], false);
}

TEST_F(LibraryRootTest, ChoosingARoot) {
  fs::create_directories(scratch.path() / "real");
  fs::create_directory_symlink(scratch.path() / "real", scratch.path() / "link");
  spit(scratch.path() / "file.txt", "x");
  struct Case {
    std::string path;
    std::string stored_root;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"  " + root.string() + "  ", root.string(), ""},
      {(scratch.path() / "link").string(), (scratch.path() / "real").string(), ""},
      {root.string() + "/./", root.string(), ""},
      {"/", "", "请选一个普通文件夹，不要选整盘"},
      {"/../", "", "请选一个普通文件夹，不要选整盘"},
      {(scratch.path() / "file.txt").string(), "", "请选择一个已有的文件夹"},
      {(scratch.path() / "nothing").string(), "", "请选择一个已有的文件夹"},
      {"", "", "请选择一个已有的文件夹"},
      {" \n ", "", "请选择一个已有的文件夹"},
      // Relative paths would resolve against the process's working directory.
      {".", "", "请选择一个已有的文件夹（要完整路径）"},
      {" .. ", "", "请选择一个已有的文件夹（要完整路径）"},
      {"./", "", "请选择一个已有的文件夹（要完整路径）"},
      {root.filename().string(), "", "请选择一个已有的文件夹（要完整路径）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A remembered folder and a favourite that choosing must forget.
    spit(config_file(), R"({"version":2,"root":")" + root.string() +
                            R"(","lastRelative":"a","favorites":["a"]})");
    const std::string before = stored();
    auto r = h.call("library_set_root", {{"path", c.path}});
    if (c.stored_root.empty()) {
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(stored(), before);
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(stored(), "{\n  \"version\": 1,\n  \"root\": \"" + c.stored_root + "\",\n  \"favorites\": []\n}");
    EXPECT_EQ(r.value, info(c.stored_root, "", false, true, true));
  }
}

TEST_F(LibraryRootTest, TheDefaultRootIsNotCustom) {
  const fs::path def = data.path() / "library";
  EXPECT_FALSE(fs::exists(def));
  json r = ok("library_reset_root");
  EXPECT_TRUE(fs::is_directory(def));
  EXPECT_EQ(r, info(fs::canonical(def).string(), "", false, false, true));
  EXPECT_EQ(stored(), "{\n  \"version\": 1,\n  \"root\": \"" + fs::canonical(def).string() +
                          "\",\n  \"favorites\": []\n}");
  EXPECT_EQ(ok("library_set_root", {{"path", def.string()}})["custom"], false);

  // A stored root that differs from the default only in ASCII case is the
  // default (as on a volume that ignores case).
  std::string upper = fs::canonical(def).string();
  upper.replace(upper.size() - 7, 7, "LIBRARY");
  spit(config_file(), R"({"version":1,"root":")" + upper + R"("})");
  fs::create_directories(upper);
  EXPECT_EQ(ok("library_root")["custom"], false);
  use_root(root);
  EXPECT_EQ(ok("library_root")["custom"], true);
}

TEST_F(LibraryRootTest, VersionAndBytesAfterEachWriter) {
  use_root(root);
  fs::create_directories(root / "a" / "b");
  test::spit(root / "f.txt", "x");
  auto expect_file = [&](unsigned version, const std::string& last, const std::string& favs) {
    std::string text = "{\n  \"version\": " + std::to_string(version) + ",\n  \"root\": \"" + root.string() + "\",\n";
    if (!last.empty()) text += "  \"lastRelative\": \"" + last + "\",\n";
    text += "  \"favorites\": " + favs + "\n}";
    EXPECT_EQ(stored(), text);
  };
  expect_file(1, "", "[]");
  ok("library_open", {{"relative", "a/b"}});
  expect_file(1, "a/b", "[]");
  ok("library_favorite", {{"relative", "f.txt"}, {"on", true}});
  expect_file(2, "a/b", "[\n    \"f.txt\"\n  ]");
  ok("library_favorite", {{"relative", "f.txt"}, {"on", false}});
  expect_file(2, "a/b", "[]");  // an empty list keeps the version
  ok("library_open", {{"relative", ""}});
  expect_file(2, "", "[]");

  // Version 0 is raised to 1 by a writer of favourites, kept by open.
  spit(config_file(), R"({"version":0,"root":")" + root.string() + R"("})");
  ok("library_open", {{"relative", "a"}});
  expect_file(0, "a", "[]");
  ok("library_favorite", {{"relative", "a"}, {"on", false}});
  expect_file(1, "a", "[]");
  // Open with favourites stored sets 2.
  spit(config_file(), R"({"version":7,"root":")" + root.string() + R"(","favorites":["a"]})");
  ok("library_open", {{"relative", "a"}});
  expect_file(2, "a", "[\n    \"a\"\n  ]");
  // Rename, move and delete follow the favourites' rule.
  spit(config_file(), R"({"version":0,"root":")" + root.string() + R"(","lastRelative":"a","favorites":["f.txt"]})");
  ok("library_rename", {{"relative", "f.txt"}, {"name", "g.txt"}});
  expect_file(2, "a", "[\n    \"g.txt\"\n  ]");
  spit(config_file(), R"({"version":0,"root":")" + root.string() + R"(","favorites":["g.txt","a/b"]})");
  ok("library_move", {{"relative", "g.txt"}, {"dest", "a"}});
  expect_file(2, "", "[\n    \"a/b\",\n    \"a/g.txt\"\n  ]");
  spit(config_file(), R"({"version":0,"root":")" + root.string() + R"(","favorites":["a/g.txt"]})");
  ok("library_delete", {{"relative", "a/g.txt"}});
  expect_file(1, "", "[]");
  // Keys of its own are dropped by a writer; the maximum version is kept.
  spit(config_file(), R"({"version":4294967295,"root":")" + root.string() + R"(","extra":true})");
  ok("library_open", {{"relative", ""}});
  expect_file(4294967295u, "", "[]");
}

TEST_F(LibraryRootTest, HandWrittenFilesThatCannotBeRead) {
  use_root(root);
  const std::string prefix = "读取素材库配置失败: ";
  struct Case {
    std::string file;
    std::string error;  // whole text, or the prefix when only that is fixed
  } cases[] = {
      {R"({"version":1,"version":2,"root":"/x"})", prefix + "duplicate field `version`"},
      {R"({"root":"/x"})", prefix + "missing field `version`"},
      {R"({"version":-1})", prefix + "invalid value: integer `-1`, expected u32"},
      {R"({"version":4294967296})", prefix + "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1.5})", prefix + "invalid type: floating point `1.5`, expected u32"},
      {R"({"version":"1"})", prefix + "invalid type: string \"1\", expected u32"},
      {R"({"version":1,"root":5})", prefix + "invalid type: integer `5`, expected a string"},
      {R"({"version":1,"favorites":null})", prefix + "invalid type: null, expected a sequence"},
      {R"({"version":1,"favorites":[1]})", prefix + "invalid type: integer `1`, expected a string"},
      {R"([1])", prefix + "invalid type: sequence, expected struct LibraryConfig"},
      {"{\"version\":1,", prefix},
      {"", prefix},
      {"{\"version\":1,\"root\":\"\xff\"}", "Invalid or incomplete multibyte or wide character (os error 84)"},
  };
  const std::string outside_before = test::tree_state(root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    spit(config_file(), c.file);
    for (const char* cmd : {"library_root", "library_favorites"}) {
      auto r = h.call(cmd, json::object());
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
    }
    EXPECT_EQ(fails("library_mkdir", {{"relative", ""}, {"name", "x"}}).substr(0, c.error.size()), c.error);
    EXPECT_EQ(stored(), c.file);
  }
  EXPECT_EQ(test::tree_state(root), outside_before);
  // Choosing a root again repairs the file.
  use_root(root);
  EXPECT_EQ(ok("library_root")["configured"], true);
}

TEST_F(LibraryRootTest, RememberedFolderIsCheckedNotChanged) {
  use_root(root);
  fs::create_directories(root / "a" / "b");
  test::spit(root / "f.txt", "x");
  fs::create_directory_symlink(root / "a", root / "toa");
  struct Case {
    std::string stored, answered;
  } cases[] = {
      {"a/b", "a/b"}, {"toa/b", "a/b"}, {"  a\\b/ ", "a/b"}, {"f.txt", ""},
      {"gone", ""},   {"a/../a", ""},   {"/etc", ""},        {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string file =
        json{{"version", 1}, {"root", root.string()}, {"lastRelative", c.stored}}.dump();
    spit(config_file(), file);
    EXPECT_EQ(ok("library_root")["lastRelative"], c.answered);
    EXPECT_EQ(stored(), file);
  }
}

TEST_F(LibraryRootTest, PreviewsOnlyBelowAChosenRoot) {
  test::spit(root / "f.txt", "hello");
  test::spit(outside / "secret", "top secret");
  fs::create_directory_symlink(outside, root / "out");
  auto status = [&](const fs::path& p) { return shell::resolve_asset(h.ctx(), p.string(), std::nullopt).status; };
  EXPECT_EQ(status(root / "f.txt"), 403);
  use_root(root);
  EXPECT_EQ(status(root / "f.txt"), 200);
  EXPECT_EQ(status(root / "out" / "secret"), 403);
  EXPECT_EQ(status(outside / "secret"), 403);
}

}  // namespace
}  // namespace lv
