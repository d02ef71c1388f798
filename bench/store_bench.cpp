// Times write_data_json and read_data_json through the dispatcher against
// `cp` + `mv` of the same bytes. Run by hand (see store_bench.sh); prints
// medians and ratios, asserts nothing.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "bridge/dispatcher.hpp"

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
  void resolve(const lv::json& v) override { value = v; ok = true; }
  void reject(const std::string& t) override { error = t; }
  lv::json value;
  std::string error;
  bool ok = false;
};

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
  auto reply = std::make_shared<KeepReply>();
  lv::ParsedJson parsed{std::move(args), std::make_shared<lv::DuplicateKeys>()};
  auto t0 = Clock::now();
  d.dispatch(lv::Invocation{name, std::move(parsed), reply, nullptr});
  auto t1 = Clock::now();
  if (!reply->ok) {
    std::fprintf(stderr, "%s failed: %s\n", name.c_str(), reply->error.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void run_process(std::vector<std::string> argv) {
  std::vector<char*> c;
  for (auto& a : argv) c.push_back(a.data());
  c.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, c[0], nullptr, nullptr, c.data(), environ) != 0) std::exit(1);
  int status = 0;
  waitpid(pid, &status, 0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  fs::path dir = fs::temp_directory_path() / ("lumavesta-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("LUMAVESTA_DATA_DIR", dir.c_str(), 1);

  lv::Runtime runtime;
  NoEvents events;
  NoShell shell;
  lv::AppContext ctx(runtime, events, shell);
  lv::Dispatcher d(ctx);
  lv::register_all_commands(d);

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
  runtime.shutdown();
  fs::remove_all(dir);
  return 0;
}
