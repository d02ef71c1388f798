// No path and no link lets a library command reach outside the root, also
// when links are swapped in while the commands run.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <iostream>
#include <map>
#include <thread>

#include "library_fixture.hpp"
#include "support/scoped_env.hpp"

namespace lv {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

class LibraryEscapeTest : public test::LibraryTest {
 protected:
  LibraryEscapeTest() {
    // Reveal must start nothing real: a do-nothing opener, no session bus.
    fs::create_directories(scratch.path() / "bin");
    spit(scratch.path() / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    // Without the execute bit the lookup along PATH would pass over this file and could find a
    // real opener in /usr/bin.
    fs::permissions(scratch.path() / "bin" / "xdg-open", fs::perms::owner_all);
  }
  // The scratch folder comes first, so its xdg-open is found before an installed one. The variable
  // is set before the constructor body creates the file, which is fine because PATH is searched
  // only when a program is started.
  test::ScopedEnv path_env{"PATH", (scratch.path() / "bin").string() + ":/usr/bin:/bin"};
  // Nothing listens at this address, so a call over the session bus cannot reach a running file
  // manager.
  test::ScopedEnv bus_env{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};

  // root: a/b, f.txt, out → outside/, loop → a, dang → outside/new.png,
  // a/up → ..; outside: secret.
  void build_tree() {
    // Both trees are made anew, which undoes whatever the last command did. remove_all deletes
    // links without following them, so the order of the two calls does not matter.
    fs::remove_all(root);
    fs::remove_all(outside);
    fs::create_directories(root / "a" / "b");
    spit(root / "f.txt", "inside");
    spit(outside / "secret", "top secret");
    // The same name exists inside and outside with different content, so a command that mixed up
    // the two would show in the outside tree.
    spit(outside / "f.txt", "outside");
    fs::create_directory_symlink(outside, root / "out");
    fs::create_directory_symlink(root / "a", root / "loop");
    // The target does not exist, so a command that wrote through the link would create a new file
    // outside and be noticed.
    fs::create_symlink(outside / "new.png", root / "dang");
    // The target is relative to the folder holding the link, so ".." from within a is the root.
    fs::create_directory_symlink("..", root / "a" / "up");
  }
};

// One command given the row's path in one of its path arguments.
struct Use {
  // The label, not the command name, is the key into a row's expected results, since move and
  // import each appear twice.
  const char* label;
  const char* command;
  // The root is handed in because the table outlives any single test, while the root belongs to
  // the fixture. The lambdas capture nothing, which lets them convert to this plain pointer.
  json (*args)(const std::string& row, const fs::path& root);
};

// The row's path fills one argument and the others are valid, so a refusal is due to that path.
// The search for "e" would match "secret" if it got outside.
const Use kUses[] = {
    {"list", "library_list", [](const std::string& r, const fs::path&) { return json{{"relative", r}}; }},
    {"open", "library_open", [](const std::string& r, const fs::path&) { return json{{"relative", r}}; }},
    {"search", "library_search",
     [](const std::string& r, const fs::path&) { return json{{"relative", r}, {"query", "e"}}; }},
    {"favorite", "library_favorite",
     [](const std::string& r, const fs::path&) { return json{{"relative", r}, {"on", true}}; }},
    {"mkdir", "library_mkdir",
     [](const std::string& r, const fs::path&) { return json{{"relative", r}, {"name", "made"}}; }},
    {"rename", "library_rename",
     [](const std::string& r, const fs::path&) { return json{{"relative", r}, {"name", "renamed"}}; }},
    {"move", "library_move",
     [](const std::string& r, const fs::path&) { return json{{"relative", r}, {"dest", ""}}; }},
    {"move-into", "library_move",
     [](const std::string& r, const fs::path&) { return json{{"relative", "f.txt"}, {"dest", r}}; }},
    {"delete", "library_delete", [](const std::string& r, const fs::path&) { return json{{"relative", r}}; }},
    {"import", "library_import",
     [](const std::string& r, const fs::path&) {
       return json{{"relative", r}, {"fileName", "imp.png"}, {"bytesBase64", "AAAA"}};
     }},
    {"import-path", "library_import",
     [](const std::string& r, const fs::path& root) {
       // The source is root/f.txt by a detour through a. Importing it into the root therefore
       // meets the file itself, which explains the name clash expected for "a/up".
       return json{{"relative", r}, {"srcPath", (root / "a").string() + "/../f.txt"}};
     }},
    {"read", "library_read_text", [](const std::string& r, const fs::path&) { return json{{"relative", r}}; }},
    {"reveal", "library_reveal", [](const std::string& r, const fs::path&) { return json{{"relative", r}}; }},
};

// Each path is tried with each use. A row lists only the results that differ from the refusal, so
// an empty map means that all uses have to refuse.
TEST_F(LibraryEscapeTest, EveryPathArgumentStaysInside) {
  const std::string escape = "路径不能逃出素材库";
  const std::string ok_ = "ok";
  struct Row {
    std::string path;
    std::map<std::string, std::string> expected;  // by use label; absent: the escape text
  } rows[] = {
      {"out", {}},
      {"out/secret", {}},
      {"out/new.png", {}},
      {"..", {}},
      {"/etc", {{"favorite", "文件不存在"}}},  // its normal form is "etc"
      {"a\\..\\..", {}},
      {"C:\\x", {}},
      {"a:b", {}},
      {"a/up/out/secret", {}},
      {"a/up/../..", {}},
      {"loop",  // stands for a
       {{"list", ok_}, {"open", ok_}, {"search", ok_}, {"favorite", ok_}, {"mkdir", ok_}, {"rename", ok_},
        {"move", ok_}, {"move-into", ok_}, {"delete", ok_}, {"import", ok_}, {"import-path", ok_},
        {"read", "不是文件"}, {"reveal", ok_}}},
      {"loop/b",
       {{"list", ok_}, {"open", ok_}, {"search", ok_}, {"favorite", ok_}, {"mkdir", ok_}, {"rename", ok_},
        {"move", ok_}, {"move-into", ok_}, {"delete", ok_}, {"import", ok_}, {"import-path", ok_},
        {"read", "不是文件"}, {"reveal", ok_}}},
      {"dang",  // the link itself, never what it names
       {{"list", "文件夹不存在"}, {"open", "文件夹不存在"}, {"search", "文件夹不存在"},
        {"favorite", "文件不存在"}, {"mkdir", "文件夹不存在"}, {"rename", ok_}, {"move", ok_},
        {"move-into", "目标文件夹不存在"}, {"delete", ok_}, {"import", "文件夹不存在"},
        {"import-path", "文件夹不存在"}, {"read", "不是文件"}, {"reveal", "文件不存在"}}},
      {"a/up",  // the root
       {{"list", ok_}, {"open", ok_}, {"search", ok_}, {"favorite", "不能收藏素材库根目录"}, {"mkdir", ok_},
        {"rename", "不能改素材库根目录的名字"}, {"move", "不能移到自己里面"}, {"move-into", ok_},
        {"delete", "不能删除素材库根目录"}, {"import", ok_}, {"import-path", "这里已经有同名文件"},
        {"read", "不是文件"}, {"reveal", ok_}}},
  };
  build_tree();
  // One snapshot serves the whole test, because build_tree makes the same outside tree each time.
  const std::string outside_state = test::tree_state(outside);
  use_root(root);
  for (const auto& row : rows) {
    for (const auto& use : kUses) {
      SCOPED_TRACE(row.path + " via " + use.label);
      // Commands that succeed rename, move or delete things, so each pair needs a fresh tree. The
      // library's own settings are not reset here and carry over.
      build_tree();
      auto it = row.expected.find(use.label);
      const std::string expected = it == row.expected.end() ? escape : it->second;
      auto r = h.call(use.command, use.args(row.path, root));
      EXPECT_EQ(r.ok ? ok_ : r.error, expected);
      if (r.ok && r.value.is_object()) {
        // Answers name entries inside the root only.
        EXPECT_EQ(r.value.dump().find(outside.string()), std::string::npos) << r.value.dump();
      }
      // Checking after each command lets the trace name the path and the use that changed
      // something outside.
      EXPECT_EQ(test::tree_state(outside), outside_state);
    }
  }
}

TEST_F(LibraryEscapeTest, LinksSwappedInDuringCommandsLeadNowhere) {
  // root/x flips between a real folder and a link to outside/ (one atomic
  // exchange with root/.swap) while the commands work under x/.
  spit(root / "x" / "t.txt", "inside text");
  spit(root / "x" / "victim", "v");
  spit(root / "x" / "mover", "m");
  // The outside folder has the names the commands work on, so a command that followed the link
  // would find something to read, rename, move or delete there.
  for (const char* n : {"t.txt", "victim", "renamed", "mover", "del"}) spit(outside / n, "SECRET");
  // With m-0 present and m-1 absent outside, a stray delete would remove the first and a stray
  // mkdir would create the second.
  fs::create_directories(outside / "m-0");
  fs::create_directory_symlink(outside, root / ".swap");
  use_root(root);
  const std::string outside_state = test::tree_state(outside);

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      // The exchange is a single step, so x exists at each moment, as a folder or as a link. Two
      // plain renames would leave a gap in which commands fail only because x is missing.
      if (::renameat2(AT_FDCWD, (root / "x").c_str(), AT_FDCWD, (root / ".swap").c_str(), RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });

  int succeeded = 0, failed = 0;
  // Either outcome is allowed, as it depends on what x is at that instant. Only this thread uses
  // the two counters, so they need not be atomic.
  auto run = [&](const std::string& name, const json& args) {
    auto r = h.call(name, args);
    (r.ok ? succeeded : failed)++;
    return r;
  };
  // Use only EXPECT checks until the join: an ASSERT would return from the test with the thread
  // still running, and destroying a joinable std::thread ends the process.
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    run("library_import", {{"relative", "x"}, {"fileName", "imp-" + n + ".txt"}, {"bytesBase64", "AAAA"}});
    run("library_import", {{"relative", "x"}, {"fileName", "del"}, {"bytesBase64", "AAAA"}});
    run("library_delete", {{"relative", "x/del"}});
    run("library_mkdir", {{"relative", "x"}, {"name", "m-" + std::to_string(i % 2)}});
    run("library_delete", {{"relative", "x/m-" + std::to_string(i % 2)}});
    // Even rounds rename victim to renamed and odd rounds rename it back. When one attempt fails,
    // the next asks for a name that is not there and fails too, and the round after that tries
    // again.
    run("library_rename", {{"relative", i % 2 ? "x/renamed" : "x/victim"}, {"name", i % 2 ? "victim" : "renamed"}});
    run("library_move", {{"relative", "x/mover"}, {"dest", ""}});
    // Brings back the file the line above moved to the root. If this fails, mover waits there for
    // a later round.
    run("library_move", {{"relative", "mover"}, {"dest", "x"}});
    auto read = run("library_read_text", {{"relative", "x/t.txt"}});
    // A read may fail during a swap, but one that succeeds must not return the "SECRET" of the
    // outside file.
    if (read.ok) EXPECT_EQ(read.value, "inside text");
    run("library_list", {{"relative", "x"}});
  }
  stop = true;
  swapper.join();
  std::cout << "swaps " << swaps << ", commands succeeded " << succeeded << ", failed " << failed << "\n";
  EXPECT_EQ(test::tree_state(outside), outside_state);
  // Without a single swap the commands would have met only the real folder, and the unchanged
  // outside tree would prove nothing.
  EXPECT_GT(swaps.load(), 0);
}

}  // namespace
}  // namespace lv
