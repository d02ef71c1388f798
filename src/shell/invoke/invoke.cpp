#include "shell/invoke/invoke.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "core/context.hpp"
#include "bridge/dispatcher.hpp"
#include "migrate/migrate.hpp"
#include "shell/common/bridge_session.hpp"

namespace lv::shell {

namespace {

std::mutex g_out;

void print_line(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class LineChannel : public Channel {
 public:
  void send(const json& message) override { print_line(dump_compact(message)); }
};

// Events have no page to go to; they are shown on stderr for whoever watches.
class StderrEvents : public EventSink {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(g_out);
    std::cerr << "event " << event << " " << dump_compact(payload) << "\n";
  }
};

class HeadlessShell : public ShellHooks {
 public:
  void focus_main() override {}
  bool request_exit(int) override { return true; }  // the process ends after the reply
};

class PromiseReply : public Reply {
 public:
  std::future<std::pair<bool, std::string>> result() { return p_.get_future(); }
  void resolve(const json& value) override { p_.set_value({true, dump_compact(value)}); }
  void resolve_ordered(const ordered_json& value) override { p_.set_value({true, dump_compact(value)}); }
  void reject(const std::string& text) override { p_.set_value({false, text}); }

 private:
  std::promise<std::pair<bool, std::string>> p_;
};

// The arguments given as "-": standard input to its end, no larger than a
// message the page may send; nullopt with `error` set otherwise.
std::optional<std::string> read_stdin_args(std::string& error) {
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::string("无法读取标准输入的参数：") + std::strerror(errno);
      return std::nullopt;
    }
    if (text.size() + static_cast<std::size_t>(n) > kMaxBridgeMessage) {
      error = "标准输入的参数超过 " + std::to_string(kMaxBridgeMessage >> 20) + " MiB";
      return std::nullopt;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

int run_invoke(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: lumavesta invoke NAME [ARGS_JSON | -]   (- reads the arguments from standard input)\n";
    return 2;
  }
  std::string name = argv[2];
  ParsedJson args{json::object(), std::make_shared<DuplicateKeys>()};
  if (argc == 4) {
    // "-" stands for standard input: a large argument does not fit the command line.
    std::string from_stdin;
    std::string_view text = argv[3];
    if (text == "-") {
      std::string error;
      auto read = read_stdin_args(error);
      if (!read) {
        print_line(error);
        return 1;
      }
      from_stdin = std::move(*read);
      text = from_stdin;
    }
    ArgsText parsed = parse_args_text(name, text);
    if (!parsed.args) {
      print_line(one_line_utf8(parsed.error));
      return 1;
    }
    args = std::move(*parsed.args);
  }

  // The set-up step, as in the other doors.
  migrate::migrate_at_start();
  int code = 0;
  {
    Runtime runtime;
    StderrEvents events;
    HeadlessShell shell;
    AppContext ctx(runtime, events, shell);
    Dispatcher dispatcher(ctx);
    register_all_commands(dispatcher);

    auto reply = std::make_shared<PromiseReply>();
    auto result = reply->result();
    dispatcher.dispatch_or_reject(Invocation{
        name, std::move(args), reply,
        [](std::string_view, const json*) -> ChannelPtr { return std::make_shared<LineChannel>(); }});
    auto [ok, text] = result.get();
    // A reply is compact JSON; an error text is made one valid line for the terminal.
    print_line(ok ? text : one_line_utf8(text));
    code = ok ? 0 : 1;
    runtime.shutdown();
  }
  return code;
}

}  // namespace lv::shell
