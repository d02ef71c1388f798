/*
 * Gives tests a private data directory and a way to run commands and wait for their answers.
 * `call` turns its arguments into text for `call_raw`, which dispatches directly, while
 * `call_bridge` sends one message through a BridgeSession and parses the reply text. In both cases
 * the answer crosses threads through a promise, and the test thread waits on its future up to a
 * timeout. A refused command comes back as a CallResult with `ok` false; a missing reply throws.
 */
#include "support/command_harness.hpp"

#include <cstdlib>
#include <future>
#include <random>
#include <stdexcept>

#include "shell/common/bridge_session.hpp"
#include "support/network_namespace.hpp"

namespace lv::test {

TempDataDir::TempDataDir() {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() /
         ("lumavesta-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
  // Read before the variable is overwritten, and copied into a string because setenv may
  // invalidate the pointer. With nested objects, the inner one restores the outer one's directory.
  if (const char* prev = std::getenv("LUMAVESTA_DATA_DIR")) {
    previous_ = prev;
    had_previous_ = true;
  }
  ::setenv("LUMAVESTA_DATA_DIR", dir_.c_str(), 1);
}

TempDataDir::~TempDataDir() {
  if (had_previous_) {
    ::setenv("LUMAVESTA_DATA_DIR", previous_.c_str(), 1);
  } else {
    ::unsetenv("LUMAVESTA_DATA_DIR");
  }
  // All file calls here report through `ec`, since an exception leaving a destructor would end the
  // process.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator steps into the entry, so a folder without read permission can be
    // opened by the next increment.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(dir_, ec);
}

void RecordingEvents::emit(std::string_view event, const json& payload) {
  std::lock_guard lock(mu_);
  events_.emplace_back(std::string(event), payload);
}

std::vector<std::pair<std::string, json>> RecordingEvents::events() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so a test can walk it while further events arrive.
  return events_;
}

namespace {

class CollectingChannel : public Channel {
 public:
  void send(const json& message) override {
    std::lock_guard lock(mu);
    messages.push_back(message);
  }
  std::mutex mu;
  std::vector<json> messages;
};

class PromiseReply : public Reply {
 public:
  void resolve(const json& value) override { settle(true, value, {}); }
  void reject(const std::string& text) override { settle(false, nullptr, text); }
  std::promise<CallResult> promise;
  std::atomic<int> replies{0};

 private:
  void settle(bool ok, const json& value, const std::string& error) {
    // fetch_add gives the old count, so only the first reply sees 0 and reaches the promise. A
    // second one, resolve or reject, throws before it touches the result.
    if (replies.fetch_add(1) != 0) {
      throw std::logic_error("a command replied twice");
    }
    CallResult r;
    r.ok = ok;
    r.value = value;
    r.error = error;
    promise.set_value(std::move(r));
  }
};

}  // namespace

// The header declares ctx_ after the three members it is built from and dispatcher_ after ctx_;
// that order decides construction, so it must be kept.
CommandHarness::CommandHarness(bool empty_table) : ctx_(runtime_, events_, shell_), dispatcher_(ctx_) {
  if (!empty_table) register_all_commands(dispatcher_);
}

// Shutdown comes in the destructor's body, while the dispatcher and context still exist; members
// are destroyed only afterwards.
CommandHarness::~CommandHarness() { runtime_.shutdown(); }

void CommandHarness::on_main_executor(const std::function<void()>& fn) {
  std::promise<void> done;
  // Capturing by reference works because this function waits until the lambda has signalled.
  // Called from the main executor's own thread it would wait forever.
  boost::asio::post(runtime_.serial(), [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

CallResult CommandHarness::call(const std::string& name, const json& args, std::chrono::milliseconds timeout) {
  return call_raw(name, args.dump(), timeout);
}

CallResult CommandHarness::call_raw(const std::string& name, const std::string& args_text,
                                    std::chrono::milliseconds timeout) {
  // lan_start is refused outside a test network namespace, before anything is parsed or
  // dispatched.
  if (name == "lan_start" && !in_test_network_namespace()) throw std::runtime_error(kLanOutsideNamespace);
  ArgsText parsed = parse_args_text(name, args_text);
  // Arguments that fail to parse never reach the dispatcher; the parser's text becomes the error.
  if (!parsed.args) return CallResult{false, json(), parsed.error, {}};
  // Shared ownership keeps the reply and channel alive for a command that answers after the
  // timeout below has thrown.
  auto reply = std::make_shared<PromiseReply>();
  auto future = reply->promise.get_future();
  auto channel = std::make_shared<CollectingChannel>();
  dispatcher_.dispatch_or_reject(Invocation{
      name, std::move(*parsed.args), reply,
      [channel](std::string_view, const json*) -> ChannelPtr { return channel; }});
  if (future.wait_for(timeout) != std::future_status::ready) {
    throw std::runtime_error("command " + name + " did not reply in time");
  }
  CallResult r = future.get();
  // A command may still be sending from another thread, so the copy is made under the lock and
  // holds what has arrived by now.
  std::lock_guard lock(channel->mu);
  r.channel = channel->messages;
  return r;
}

CallResult CommandHarness::call_bridge(const std::string& name, const std::string& args_text,
                                       std::chrono::milliseconds timeout) {
  if (name == "lan_start" && !in_test_network_namespace()) throw std::runtime_error(kLanOutsideNamespace);
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  auto session = std::make_shared<shell::BridgeSession>(
      dispatcher_,
      [promise](std::string text) {
        // The session can send other messages too; only a reply settles the promise. The search
        // relies on JSON written without spaces.
        if (text.find("\"t\":\"reply\"") != std::string::npos) promise->set_value(std::move(text));
      },
      nullptr);
  // The arguments are pasted in unparsed, so repeated keys arrive intact. For get_app_settings
  // with {} the message is {"t":"invoke","id":1,"cmd":"get_app_settings","args":{}}.
  session->on_message(R"({"t":"invoke","id":1,"cmd":)" + json(name).dump() + R"(,"args":)" + args_text + "}");
  if (future.wait_for(timeout) != std::future_status::ready) {
    throw std::runtime_error("command " + name + " did not reply in time");
  }
  CallResult r;
  r.reply_text = future.get();
  json reply = json::parse(r.reply_text);
  // `at` throws when a field is absent, so a malformed reply fails the test. Channel messages are
  // not collected on this route, and `channel` stays empty.
  r.ok = reply.at("ok").get<bool>();
  if (r.ok) {
    r.value = reply.at("value");
  } else {
    r.error = reply.at("error").get<std::string>();
  }
  return r;
}

}  // namespace lv::test
