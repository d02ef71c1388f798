// The window door is a module beside the executable; the other doors run
// without it and never load GTK or WebKitGTK.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_process.hpp"
#include "support/command_harness.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

std::string mapped_files(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool maps_toolkit(const std::string& maps) {
  return maps.find("libgtk-3") != std::string::npos || maps.find("libwebkit2gtk") != std::string::npos ||
         maps.find("lumavesta-window") != std::string::npos;
}

TEST(WindowModule, ServeAndInvokeRunWithoutItAndLoadNoToolkit) {
  test::TempDataDir data;
  // The executable alone in a folder of its own.
  fs::path alone = data.path() / "bin";
  fs::create_directories(alone);
  fs::copy_file(test::lumavesta_bin(), alone / "lumavesta");
  fs::permissions(alone / "lumavesta", fs::perms::owner_all);
  const std::string bin = (alone / "lumavesta").string();
  const std::vector<std::string> env{"LUMAVESTA_DATA_DIR=" + (data.path() / "data").string()};

  auto r = test::run_to_end({bin, "invoke", "app_quit"}, env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "null\n");

  test::ChildProcess serve({bin, "serve"}, env);
  auto line = serve.read_line();
  ASSERT_TRUE(line) << "serve printed no URL";
  EXPECT_EQ(line->rfind("http://127.0.0.1:", 0), 0u) << *line;
  std::string maps = mapped_files(serve.pid());
  ASSERT_NE(maps.find("lumavesta"), std::string::npos);  // the maps were read
  EXPECT_FALSE(maps_toolkit(maps));
  serve.terminate();

  // The window door says what is missing instead of starting.
  auto window = test::run_to_end({bin}, env);
  EXPECT_EQ(window.exit_code, 101);
}

// Beside the executable the build puts the module, and the executable itself
// still maps no toolkit until the window opens.
TEST(WindowModule, TheBuildPutsItBesideTheExecutable) {
  fs::path bin = test::lumavesta_bin();
  EXPECT_TRUE(fs::is_regular_file(bin.parent_path() / "lumavesta-window.so"));
  test::TempDataDir data;
  test::ChildProcess serve({bin.string(), "serve"}, {"LUMAVESTA_DATA_DIR=" + data.path().string()});
  ASSERT_TRUE(serve.read_line());
  EXPECT_FALSE(maps_toolkit(mapped_files(serve.pid())));
  serve.terminate();
}

}  // namespace
}  // namespace lv
