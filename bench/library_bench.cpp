// Times library_search over a generated tree of 100,000 entries and
// library_list of one folder of 10,000 files, through the dispatcher, against
// `find -iname` and `ls -f` over the same folders (output to /dev/null).
// Run by hand (see library_bench.sh); prints medians and ratios, asserts
// nothing.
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

#include "bench_support.hpp"

namespace fs = std::filesystem;

namespace {

using lv::bench::median;
using lv::bench::process_ms;
using lv::bench::timed_call;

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

  lv::bench::Commands commands;
  lv::Dispatcher& d = commands.dispatcher;
  double ms = 0;
  timed_call(d, "library_set_root", {{"path", root.string()}}, ms);

  std::vector<double> search, find, list, ls;
  std::size_t matches = 0, listed = 0;
  for (int i = 0; i < rounds; ++i) {
    lv::json r = timed_call(d, "library_search", {{"relative", "tree"}, {"query", "needle"}}, ms);
    search.push_back(ms);
    matches = r["files"].size() + r["folders"].size();
    find.push_back(process_ms({"find", (root / "tree").string(), "-iname", "*needle*"}));
    lv::json l = timed_call(d, "library_list", {{"relative", "flat"}}, ms);
    list.push_back(ms);
    listed = l["files"].size();
    ls.push_back(process_ms({"ls", "-f", (root / "flat").string()}));
  }
  std::printf("%-34s %10s %10s %8s\n", "", "core ms", "tool ms", "ratio");
  std::printf("search %zu entries (%zu hits) / find %10.2f %10.2f %8.2f\n", tree_entries, matches,
              median(search), median(find), median(search) / median(find));
  std::printf("list %zu files / ls -f           %10.2f %10.2f %8.2f\n", listed, median(list), median(ls),
              median(list) / median(ls));
  fs::remove_all(dir);
  return 0;
}
