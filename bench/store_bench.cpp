// Times write_data_json and read_data_json of stored JSON documents, through
// the dispatcher and as bridge messages (the text a door hands to the
// session, up to the reply text it sends back), against floors measured in
// the same run:
//   write floor: copy the file's bytes to a temporary, fsync it, rename it
//                over the target, fsync the folder (what the writer does);
//   read floor:  read the file's bytes, plus one parse of them by simdjson.
// Run by hand (see store_bench.sh); prints medians and ratios, asserts nothing.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <simdjson.h>

#include "bench_support.hpp"
#include "shell/common/bridge_session.hpp"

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

double since_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

std::string read_all(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open");
  std::string out(fs::file_size(p), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) fail("read");
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

// cp + fsync + mv + fsync of the folder, in process.
double write_floor_ms(const fs::path& dir, const fs::path& src) {
  auto t0 = Clock::now();
  std::string bytes = read_all(src);
  fs::path tmp = dir / "copy.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open tmp");
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("write");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("fsync");
  ::close(fd);
  if (::rename(tmp.c_str(), (dir / "copy.json").c_str()) != 0) fail("rename");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) fail("fsync dir");
  ::close(dfd);
  return since_ms(t0);
}

double read_floor_ms(const fs::path& src) {
  auto t0 = Clock::now();
  std::string bytes = read_all(src);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(bytes).get(root) != simdjson::SUCCESS) fail("simdjson");
  return since_ms(t0);
}

// One bridge message through a session, timed to the reply text the door
// sends; main commands reply from their own thread.
struct BridgeDoor {
  explicit BridgeDoor(lv::Dispatcher& d)
      : session(std::make_shared<lv::shell::BridgeSession>(
            d,
            [this](std::string text) {
              if (text.find(R"("t":"reply")") == std::string::npos) return;  // an event
              std::lock_guard lock(mu);
              last = std::move(text);
              replied = true;
              cv.notify_all();
            },
            nullptr)) {}
  double call_ms(const std::string& cmd, const std::string& args_text) {
    std::string message = R"({"t":"invoke","id":)" + std::to_string(++id) + R"(,"cmd":")" + cmd +
                          R"(","args":)" + args_text + "}";
    {
      std::lock_guard lock(mu);
      replied = false;
    }
    auto t0 = Clock::now();
    session->on_message(message);
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return replied; });
    double ms = since_ms(t0);
    if (last.find(R"("ok":true)") == std::string::npos) {
      std::fprintf(stderr, "%s failed: %.200s\n", cmd.c_str(), last.c_str());
      std::exit(1);
    }
    return ms;
  }
  std::shared_ptr<lv::shell::BridgeSession> session;
  std::mutex mu;
  std::condition_variable cv;
  bool replied = false;
  std::string last;
  std::uint64_t id = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  fs::path dir = fs::temp_directory_path() / ("lumavesta-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("LUMAVESTA_DATA_DIR", dir.c_str(), 1);

  lv::bench::Commands commands;
  lv::Dispatcher& d = commands.dispatcher;
  BridgeDoor bridge(d);

  std::printf("medians of %d rounds, ms\n", rounds);
  std::printf("%-8s | %9s %9s %9s %8s | %9s %9s %9s %8s\n", "size", "write", "w bridge", "w floor",
              "bridge/x", "read", "r bridge", "r floor", "bridge/x");
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{10} << 20}) {
    lv::json doc = make_document(size);
    const std::string write_args = R"({"fileName":"bench.json","value":)" + lv::dump_compact(doc) + "}";
    const std::string read_args = R"({"fileName":"bench.json"})";
    std::vector<double> w, wb, wf, r, rb, rf;
    for (int i = 0; i < rounds; ++i) {
      double ms = 0;
      lv::bench::timed_call(d, "write_data_json", {{"fileName", "bench.json"}, {"value", doc}}, ms);
      w.push_back(ms);
      wb.push_back(bridge.call_ms("write_data_json", write_args));
      wf.push_back(write_floor_ms(dir, dir / "bench.json"));
      lv::bench::timed_call(d, "read_data_json", {{"fileName", "bench.json"}}, ms);
      r.push_back(ms);
      rb.push_back(bridge.call_ms("read_data_json", read_args));
      rf.push_back(read_floor_ms(dir / "bench.json"));
    }
    char label[32];
    std::snprintf(label, sizeof label, "%.1f MB", fs::file_size(dir / "bench.json") / 1048576.0);
    std::printf("%-8s | %9.2f %9.2f %9.2f %8.2f | %9.2f %9.2f %9.2f %8.2f\n", label, median(w), median(wb),
                median(wf), median(wb) / median(wf), median(r), median(rb), median(rf),
                median(rb) / median(rf));
  }
  fs::remove_all(dir);
  return 0;
}
