#pragma once
// Drives commands through a real Dispatcher, as a door would, with a private
// data directory. Main commands run on the runtime's main executor, as in
// the doors; the test thread waits for their replies.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "bridge/dispatcher.hpp"

namespace lv::test {

// A fresh directory used as LUMAVESTA_DATA_DIR for the object's lifetime.
class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string previous_;
  bool had_previous_ = false;
};

class RecordingEvents : public EventSink {
 public:
  void emit(std::string_view event, const json& payload) override;
  std::vector<std::pair<std::string, json>> events() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
};

class RecordingShell : public ShellHooks {
 public:
  void focus_main() override { ++focus_calls; }
  bool request_exit(int code) override {
    exit_codes.push_back(code);
    return true;
  }
  std::atomic<int> focus_calls{0};
  std::vector<int> exit_codes;
};

struct CallResult {
  bool ok = false;
  json value;                 // when ok
  std::string error;          // when not ok
  std::vector<json> channel;  // messages of every channel argument, in order
  std::string reply_text = {};  // call_bridge: the reply message as the page receives it
};

class CommandHarness {
 public:
  // Registers the whole command table unless `empty_table` is set.
  explicit CommandHarness(bool empty_table = false);
  ~CommandHarness();

  CallResult call(const std::string& name, const json& args = json::object(),
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Arguments as raw JSON text (to send repeated keys, for instance).
  CallResult call_raw(const std::string& name, const std::string& args_text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The same, sent as the page sends it: one bridge message through a
  // session, the reply read back from the text the page would receive.
  CallResult call_bridge(const std::string& name, const std::string& args_text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Runs `fn` on the thread that runs the main commands, and waits for it:
  // for what holds per thread (file-system user, mount namespace).
  void on_main_executor(const std::function<void()>& fn);

  Dispatcher& dispatcher() { return dispatcher_; }
  AppContext& ctx() { return ctx_; }
  RecordingEvents& events() { return events_; }
  RecordingShell& shell() { return shell_; }
  Runtime& runtime() { return runtime_; }

 private:
  Runtime runtime_;
  RecordingEvents events_;
  RecordingShell shell_;
  AppContext ctx_;
  Dispatcher dispatcher_;
};

}  // namespace lv::test
