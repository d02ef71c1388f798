// The root and library.json: states, choosing and resetting the root, the
// stored bytes and their version, and hand-written files.
#include "library_fixture.hpp"

#include "shell/common/asset_protocol.hpp"
#include "support/scoped_env.hpp"
#include "support/strict.hpp"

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
  // (A folder that differs from it in case alone is another folder of the
  // data directory, and no root: HomeRootTest.)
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

namespace lv {
namespace {

// Whether each folder is taken as a root (or refused as the data directory).
struct RootCase {
  fs::path path;
  bool taken;
};

// A home folder that holds the data directory (.local/share/…), as on a
// real desktop: the data directory itself, and every folder in it but its
// own "library" (compared exactly), is refused as a root.
class HomeRootTest : public test::LibraryTest {
 protected:
  fs::path home = scratch.path() / "home";
  fs::path d = home / ".local/share/com.lumavesta.desktop";
  test::ScopedEnv data_dir{"LUMAVESTA_DATA_DIR", d.string()};

  HomeRootTest() {
    fs::create_directories(d / "library/deeper");
    fs::create_directories(d / "outputs");
    spit(d / "channel.json", R"({"id":"custom-default","kind":"custom","name":"n","baseUrl":"https://h"})");
    spit(d / "credentials.json", R"({"deepseek":"sk-live"})");
    spit(d / "settings.json", R"({"theme":"dark"})");
    spit(home / "notes.txt", "the user's");
    spit(home / ".local/share/other.txt", "another app's");
    fs::create_directory_symlink(d, home / "shortcut");
  }

  void expect_roots(const std::vector<RootCase>& cases);
  void expect_left_out(const std::vector<std::string>& places, const std::vector<std::string>& top_names);
};

void HomeRootTest::expect_roots(const std::vector<RootCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = h.call("library_set_root", {{"path", c.path.string()}});
    if (c.taken) {
      EXPECT_TRUE(r.ok) << r.error;
    } else {
      EXPECT_EQ(r.error, "不能把应用数据目录当素材库");
    }
  }
}

TEST_F(HomeRootTest, OnlyTheDataDirectoryAndWhatIsInItAreRefusedExactly) {
  for (const char* folder : {"Library", "LIBRARY", "Library/deeper", "outputs"}) fs::create_directories(d / folder);
  expect_roots({
      {d, false},
      {d / "Library", false},
      {d / "LIBRARY", false},
      {d / "Library/deeper", false},
      {d / "outputs", false},
      {home / "shortcut", false},  // the data directory through a link
      {d / "library", true},
      {d / "library/deeper", true},
      {home, true},
      {home / ".local", true},
  });
  // Stored before the rule (or by hand): every library command says why.
  spit(d / "library.json", json{{"version", 1}, {"root", (d / "Library").string()}}.dump());
  EXPECT_EQ(fails("library_root"), "不能把应用数据目录当素材库");
  EXPECT_EQ(fails("library_list", {{"relative", ""}}), "不能把应用数据目录当素材库");
  // Choosing another mends it.
  ASSERT_TRUE(h.call("library_reset_root").ok);
  EXPECT_TRUE(h.call("library_list", {{"relative", ""}}).ok);
}

// With the home folder as the root, the data directory is left out
// wherever it shows: `places` are the relative paths that lead into it,
// `top` the names at the root that must not be listed.
void HomeRootTest::expect_left_out(const std::vector<std::string>& places, const std::vector<std::string>& top_names) {
  use_root(home);
  const std::string refused = "这是应用数据目录，不属于素材库";
  const auto all_names = [](const json& answer) {
    std::vector<std::string> out = names(answer.at("folders"));
    for (const auto& n : names(answer.at("files"))) out.push_back(n);
    return out;
  };

  // Not listed, whole or in parts.
  EXPECT_EQ(all_names(ok("library_list", {{"relative", ".local/share"}})), std::vector<std::string>{"other.txt"});
  const json paged = ok("library_open_paged", {{"relative", ".local/share"}, {"count", 50}});
  EXPECT_EQ(names(paged.at("nodes")), std::vector<std::string>{"other.txt"});
  EXPECT_EQ(paged.at("folderCount"), 0);
  const std::vector<std::string> top = all_names(ok("library_list", {{"relative", ""}}));
  const json top_paged = ok("library_open_paged", {{"relative", ""}, {"count", 50}});
  const std::vector<std::string> top_parts = names(top_paged.at("nodes"));
  for (const std::string& name : top_names) {
    EXPECT_EQ(std::count(top.begin(), top.end(), name), 0) << name;
    EXPECT_EQ(std::count(top_parts.begin(), top_parts.end(), name), 0) << name;
  }
  EXPECT_EQ(std::count(top.begin(), top.end(), "notes.txt"), 1);

  // Not searched.
  for (const char* query : {"channel", "credentials", "settings", "com.lumavesta", "deeper"}) {
    const json found = ok("library_search", {{"relative", ""}, {"query", query}});
    EXPECT_EQ(all_names(found), std::vector<std::string>{}) << query;
  }

  // Not opened, read, changed, imported into or starred.
  const std::string before = test::tree_state(d);
  for (const std::string& at : places) {
    SCOPED_TRACE(at);
    EXPECT_EQ(fails("library_open", {{"relative", at}}), refused);
    EXPECT_EQ(fails("library_list", {{"relative", at}}), refused);
    EXPECT_EQ(fails("library_search", {{"relative", at}, {"query", "c"}}), refused);
    EXPECT_EQ(fails("library_read_text", {{"relative", at + "/channel.json"}}), refused);
    EXPECT_EQ(fails("library_read_text", {{"relative", at + "/settings.json"}}), refused);
    EXPECT_EQ(fails("library_rename", {{"relative", at}, {"name", "moved"}}), refused);
    EXPECT_EQ(fails("library_move", {{"relative", at + "/channel.json"}, {"dest", ""}}), refused);
    EXPECT_EQ(fails("library_move", {{"relative", "notes.txt"}, {"dest", at}}), refused);
    EXPECT_EQ(fails("library_delete", {{"relative", at + "/channel.json"}}), refused);
    EXPECT_EQ(fails("library_delete", {{"relative", at}}), refused);
    EXPECT_EQ(fails("library_mkdir", {{"relative", at}, {"name", "new"}}), refused);
    EXPECT_EQ(fails("library_import", {{"relative", at}, {"fileName", "x.txt"}, {"bytesBase64", "eA=="}}), refused);
    EXPECT_EQ(fails("library_favorite", {{"relative", at}, {"on", true}}), refused);
  }
  EXPECT_EQ(test::tree_state(d), before);
  // A favourite of it stored by hand is dropped.
  std::vector<std::string> favorites = places;
  favorites.push_back("notes.txt");
  spit(d / "library.json", json{{"version", 2}, {"root", home.string()}, {"favorites", favorites}}.dump());
  EXPECT_EQ(ok("library_favorites").at("files").size(), 1u);
  EXPECT_EQ(ok("library_root").at("favorites"), json({"notes.txt"}));
}

TEST_F(HomeRootTest, ARootAboveTheDataDirectoryLeavesItOut) {
  const std::string data = ".local/share/com.lumavesta.desktop";
  // By its path, and through a link.
  expect_left_out({data, data + "/library", "shortcut"}, {"shortcut"});
}

// The data directory bind-mounted into the home folder as well: the same
// folder under a path that no comparison of texts relates to it, as two
// spellings of one folder on a case-insensitive volume are.
class BoundHomeRootTest : public HomeRootTest {
 protected:
  fs::path bound = home / "bound";
  test::PrivateMount mount{h, d, bound, nullptr, MS_BIND};

  void SetUp() override {
    if (mount.mounted) return;
    if (test::strict_prerequisites()) FAIL() << "missing: the rights to bind-mount in a mount namespace (root)";
    GTEST_SKIP() << "cannot bind-mount here (not root)";
  }
};

TEST_F(BoundHomeRootTest, ARootAboveTheDataDirectoryLeavesItOut) {
  fs::create_symlink("bound/outputs", home / "to-outputs");
  expect_left_out({"bound", "bound/library", "bound/outputs", "to-outputs"}, {"bound", "to-outputs"});
}

TEST_F(BoundHomeRootTest, OnlyTheDataDirectoryAndWhatIsInItAreRefusedExactly) {
  fs::create_directories(d / "webkit");
  expect_roots({
      {bound, false},
      {bound / "webkit", false},
      {bound / "outputs", false},
      {bound / "library", true},  // its own library, whichever way it is reached
      {bound / "library/deeper", true},
      {home, true},
  });
}

}  // namespace
}  // namespace lv
