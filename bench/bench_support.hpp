#pragma once
// What the benchmarks share: a context with no window and no page behind it,
// a reply that keeps the answer, and the median of a set of timings.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "core/context.hpp"
#include "core/runtime.hpp"

extern char** environ;

namespace lv::bench {

class NoEvents : public EventSink {
 public:
  void emit(std::string_view, const json&) override {}
};

class NoShell : public ShellHooks {
 public:
  void focus_main() override {}
  bool request_exit(int) override { return true; }
};

// Keeps the answer; wait() returns once it came (main commands reply from
// their own thread, tasks from the runtime's).
class KeepReply : public Reply {
 public:
  void resolve(const json& v) override {
    value = v;
    settle(true);
  }
  void reject(const std::string& t) override {
    error = t;
    settle(false);
  }
  // Kept as text, as a door that sends it on would.
  void resolve_text(std::string t) override {
    text = std::move(t);
    settle(true);
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }
  json value;
  std::string text;
  std::string error;
  bool ok = false;

 private:
  void settle(bool good) {
    std::lock_guard lock(mu_);
    ok = good;
    done_ = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Every command of the app on a dispatcher of its own, with no door.
struct Commands {
  Commands() { register_all_commands(dispatcher); }
  ~Commands() { runtime.shutdown(); }
  Runtime runtime;
  NoEvents events;
  NoShell shell;
  AppContext context{runtime, events, shell};
  Dispatcher dispatcher{context};
};

// Runs one command as a door would and answers its value; `ms` receives the
// time from the dispatch to the reply. A failed command ends the benchmark.
inline json timed_call(Dispatcher& d, const std::string& name, json args, double& ms) {
  auto reply = std::make_shared<KeepReply>();
  ParsedJson parsed{std::move(args), std::make_shared<DuplicateKeys>()};
  auto t0 = std::chrono::steady_clock::now();
  d.dispatch(Invocation{name, std::move(parsed), reply, nullptr});
  reply->wait();
  ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!reply->ok) {
    std::fprintf(stderr, "%s failed: %s\n", name.c_str(), reply->error.c_str());
    std::exit(1);
  }
  return reply->value;
}

// Runs a program to its end with its output thrown away; answers the
// milliseconds it took.
inline double process_ms(std::vector<std::string> argv) {
  std::vector<char*> c;
  for (auto& a : argv) c.push_back(a.data());
  c.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto t0 = std::chrono::steady_clock::now();
  if (posix_spawnp(&pid, c[0], &actions, nullptr, c.data(), environ) != 0) std::exit(1);
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&actions);
  return ms;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace lv::bench
