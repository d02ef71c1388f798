// The headless test driver: hosts the core as the doors do and lets a test
// script drive it. Commands come in on stdin, one JSON line each
// ({"id":…,"cmd":…,"args":{…}}); replies ({"t":"reply","id":…,"ok":…,
// "value"|"error":…}) and events ({"t":"event","event":…,"payload":…}) go out
// on stdout as JSON lines, in the order they happen. End of input ends it.
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>

#include "bridge/dispatcher.hpp"
#include "core/context.hpp"
#include "core/json.hpp"
#include "lan/receive.hpp"
#include "migrate/migrate.hpp"
#include "support/network_namespace.hpp"

namespace {

using lv::json;

std::mutex g_out;

void print_line(const std::string& line) {
  std::lock_guard lock(g_out);
  std::cout << line << '\n' << std::flush;
}

// Events keep the key order the core gives them, as the doors send them.
class LineEvents : public lv::EventSink {
 public:
  void emit(std::string_view event, const json& payload) override {
    emit_ordered(event, nlohmann::ordered_json(payload));
  }
  void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override {
    nlohmann::ordered_json line;
    line["t"] = "event";
    line["event"] = event;
    line["payload"] = payload;
    print_line(line.dump(-1, ' ', false, json::error_handler_t::replace));
  }
};

class NoShell : public lv::ShellHooks {
 public:
  void focus_main() override {}
  bool request_exit(int) override { return false; }
};

class LineReply : public lv::Reply {
 public:
  explicit LineReply(json id) : id_(std::move(id)) {}
  void resolve(const json& value) override {
    print_line(json{{"t", "reply"}, {"id", id_}, {"ok", true}, {"value", value}}.dump(
        -1, ' ', false, json::error_handler_t::replace));
  }
  // A record's keys keep their order, as the doors send them.
  void resolve_ordered(const nlohmann::ordered_json& value) override {
    print_line(lv::dump_compact(nlohmann::ordered_json{{"t", "reply"}, {"id", id_}, {"ok", true}, {"value", value}}));
  }
  void reject(const std::string& text) override {
    print_line(json{{"t", "reply"}, {"id", id_}, {"ok", false}, {"error", text}}.dump(
        -1, ' ', false, json::error_handler_t::replace));
  }

 private:
  json id_;
};

class NoChannel : public lv::Channel {
 public:
  void send(const json&) override {}
};

// The rig's own command "rig_timing" {offerHoldMs?, idleEndMs?,
// afterFailureMs?} shortens the offer's hold and the ends of a receive
// session whose sender went quiet.
void set_timing(const json& args) {
  lv::lan::ReceiveTiming timing = lv::lan::receive_timing();
  if (args.contains("offerHoldMs")) timing.offer_hold = std::chrono::milliseconds(args["offerHoldMs"].get<long>());
  if (args.contains("idleEndMs")) timing.idle_end = std::chrono::milliseconds(args["idleEndMs"].get<long>());
  if (args.contains("afterFailureMs")) {
    timing.after_failure = std::chrono::milliseconds(args["afterFailureMs"].get<long>());
  }
  lv::lan::set_receive_timing_for_tests(timing);
}

}  // namespace

int main() {
  if (!lv::test::in_test_network_namespace()) {
    std::cerr << lv::test::kLanOutsideNamespace << '\n';
    return 2;
  }
  lv::migrate::migrate_at_start();
  lv::Runtime runtime;
  LineEvents events;
  NoShell shell;
  lv::AppContext ctx(runtime, events, shell);
  lv::Dispatcher dispatcher(ctx);
  lv::register_all_commands(dispatcher);
  print_line(R"({"t":"ready"})");

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json msg = json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("cmd")) {
      print_line(R"({"t":"bad-input"})");
      continue;
    }
    const std::string name = msg["cmd"].get<std::string>();
    if (name == "rig_timing") {
      set_timing(msg.value("args", json::object()));
      LineReply(msg.value("id", json())).resolve(nullptr);
      continue;
    }
    lv::ArgsText parsed = lv::parse_args_text(name, msg.value("args", json::object()).dump());
    auto reply = std::make_shared<LineReply>(msg.value("id", json()));
    if (!parsed.args) {
      reply->reject(parsed.error);
      continue;
    }
    dispatcher.dispatch_or_reject(lv::Invocation{
        name, std::move(*parsed.args), reply,
        [](std::string_view, const json*) -> lv::ChannelPtr { return std::make_shared<NoChannel>(); }});
  }
  runtime.shutdown();
  return 0;
}
