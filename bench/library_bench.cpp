// Times library_search over a generated tree of 100,000 entries and
// library_list of one folder of 10,000 files, through the dispatcher, against
// `find -iname` and `ls -f` over the same folders (output to /dev/null).
// Run by hand (see library_bench.sh); prints medians and ratios, asserts
// nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "core/context.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class NoEvents : public lv::EventSink {
 public:
  void emit(std::string_view, const lv::json&) override {}
};
class NoShell : public lv::ShellHooks {
 public:
  void focus_main() override {}
  bool request_exit(int) override { return true; }
};
class KeepReply : public lv::Reply {
 public:
  void resolve(const lv::json& v) override {
    value = v;
    ok = true;
  }
  void reject(const std::string& t) override { error = t; }
  lv::json value;
  std::string error;
  bool ok = false;
};

lv::json run(lv::Dispatcher& d, const std::string& name, lv::json args, double& ms) {
  auto reply = std::make_shared<KeepReply>();
  lv::ParsedJson parsed{std::move(args), std::make_shared<lv::DuplicateKeys>()};
  auto t0 = Clock::now();
  d.dispatch(lv::Invocation{name, std::move(parsed), reply, nullptr});
  ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!reply->ok) {
    std::fprintf(stderr, "%s failed: %s\n", name.c_str(), reply->error.c_str());
    std::exit(1);
  }
  return reply->value;
}

double run_process_ms(std::vector<std::string> argv) {
  std::vector<char*> c;
  for (auto& a : argv) c.push_back(a.data());
  c.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto t0 = Clock::now();
  if (posix_spawnp(&pid, c[0], &actions, nullptr, c.data(), environ) != 0) std::exit(1);
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&actions);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// 100,000 entries: 1,000 folders of 99 files, 10 levels deep in places;
// names mix Latin and Chinese; one name in 5,000 holds the needle.
std::size_t make_tree(const fs::path& top) {
  std::size_t entries = 0;
  for (int f = 0; f < 1000; ++f) {
    fs::path dir = top / ("group-" + std::to_string(f / 100)) / ("文件夹-" + std::to_string(f));
    fs::create_directories(dir);
    entries += 1;
    for (int i = 0; i < 99; ++i) {
      const int n = f * 99 + i;
      std::string name = (n % 5000 == 0) ? "Needle-素材-" + std::to_string(n) + ".png"
                                         : "Photo_" + std::to_string(n) + (n % 3 ? "_照片.jpg" : ".TXT");
      touch(dir / name);
      entries += 1;
    }
  }
  return entries + 10;  // the ten group folders
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const fs::path dir = fs::temp_directory_path() / ("lumavesta-library-bench-" + std::to_string(::getpid()));
  const fs::path data = dir / "data";
  const fs::path root = dir / "root";
  fs::create_directories(data);
  fs::create_directories(root / "flat");
  ::setenv("LUMAVESTA_DATA_DIR", data.c_str(), 1);

  std::size_t tree_entries = make_tree(root / "tree");
  for (int i = 0; i < 10000; ++i) touch(root / "flat" / ("image-" + std::to_string(i) + ".png"));

  lv::Runtime runtime;
  NoEvents events;
  NoShell shell;
  lv::AppContext ctx(runtime, events, shell);
  lv::Dispatcher d(ctx);
  lv::register_all_commands(d);
  double ms = 0;
  run(d, "library_set_root", {{"path", root.string()}}, ms);

  std::vector<double> search, find, list, ls;
  std::size_t matches = 0, listed = 0;
  for (int i = 0; i < rounds; ++i) {
    lv::json r = run(d, "library_search", {{"relative", "tree"}, {"query", "needle"}}, ms);
    search.push_back(ms);
    matches = r["files"].size() + r["folders"].size();
    find.push_back(run_process_ms({"find", (root / "tree").string(), "-iname", "*needle*"}));
    lv::json l = run(d, "library_list", {{"relative", "flat"}}, ms);
    list.push_back(ms);
    listed = l["files"].size();
    ls.push_back(run_process_ms({"ls", "-f", (root / "flat").string()}));
  }
  std::printf("%-34s %10s %10s %8s\n", "", "core ms", "tool ms", "ratio");
  std::printf("search %zu entries (%zu hits) / find %10.2f %10.2f %8.2f\n", tree_entries, matches,
              median(search), median(find), median(search) / median(find));
  std::printf("list %zu files / ls -f           %10.2f %10.2f %8.2f\n", listed, median(list), median(ls),
              median(list) / median(ls));
  runtime.shutdown();
  fs::remove_all(dir);
  return 0;
}
