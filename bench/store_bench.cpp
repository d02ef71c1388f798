// Times write_data_json and read_data_json through the dispatcher against
// `cp` + `mv` of the same bytes. Run by hand (see store_bench.sh); prints
// medians and ratios, asserts nothing.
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
using Clock = std::chrono::steady_clock;

namespace {

using lv::bench::median;

// Roughly `bytes` of stored JSON: objects with texts, numbers and nesting.
lv::json make_document(std::size_t bytes) {
  lv::json doc = lv::json::object();
  lv::json rows = lv::json::array();
  std::size_t approx = 0;
  for (int i = 0; approx < bytes; ++i) {
    lv::json row = {{"id", "row-" + std::to_string(i)},
                    {"title", "生成结果 " + std::to_string(i) + " with some latin text"},
                    {"score", i * 0.37},
                    {"count", i},
                    {"tags", {"a", "b", "c"}},
                    {"cells", {{"prompt", std::string(64, 'p')}, {"ok", i % 2 == 0}}}};
    approx += 330;
    rows.push_back(std::move(row));
  }
  doc["rows"] = std::move(rows);
  return doc;
}

double run_ms(lv::Dispatcher& d, const std::string& name, lv::json args) {
  double ms = 0;
  lv::bench::timed_call(d, name, std::move(args), ms);
  return ms;
}

void run_process(std::vector<std::string> argv) { lv::bench::process_ms(std::move(argv)); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  fs::path dir = fs::temp_directory_path() / ("lumavesta-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("LUMAVESTA_DATA_DIR", dir.c_str(), 1);

  lv::bench::Commands commands;
  lv::Dispatcher& d = commands.dispatcher;

  std::printf("%-8s %12s %12s %12s %10s %10s\n", "size", "write ms", "read ms", "cp+mv ms", "write/x", "read/x");
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{10} << 20}) {
    lv::json doc = make_document(size);
    std::vector<double> w, r, floor;
    for (int i = 0; i < rounds; ++i) {
      w.push_back(run_ms(d, "write_data_json", {{"fileName", "bench.json"}, {"value", doc}}));
      r.push_back(run_ms(d, "read_data_json", {{"fileName", "bench.json"}}));
      auto t0 = Clock::now();
      run_process({"cp", (dir / "bench.json").string(), (dir / "copy.tmp").string()});
      run_process({"mv", (dir / "copy.tmp").string(), (dir / "copy.json").string()});
      floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    double mw = median(w), mr = median(r), mf = median(floor);
    char label[32];
    std::snprintf(label, sizeof label, "%.1f MB", fs::file_size(dir / "bench.json") / 1048576.0);
    std::printf("%-8s %12.2f %12.2f %12.2f %10.2f %10.2f\n", label, mw, mr, mf, mw / mf, mr / mf);
  }
  fs::remove_all(dir);
  return 0;
}
