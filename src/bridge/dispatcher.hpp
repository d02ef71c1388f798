#pragma once
// The command dispatcher: name + JSON arguments → handler → one reply. It knows
// nothing of the transport; each door builds Invocations and implements Reply
// and Channel.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "bridge/record.hpp"

namespace lv {

// Resolves or rejects one call. Called exactly once, from any thread; the door
// marshals it to its own thread.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(const json& value) = 0;
  virtual void reject(const std::string& text) = 0;
  // Resolves with a value given as its JSON text (one valid value). A door
  // that sends text may pass it on as it is; by default it is parsed.
  virtual void resolve_text(std::string text);
  // Resolves with a value whose object keys reach the page in the order they
  // were set; a reply that only has resolve() gets them sorted.
  virtual void resolve_ordered(const ordered_json& value) { resolve(json(value)); }
};

// What a command answers: json, whose objects print with their keys sorted,
// or a record built as ordered_json, whose keys keep the order it was built in.
class ReplyValue {
 public:
  ReplyValue() = default;
  ReplyValue(ordered_json value) : value_(std::move(value)) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ordered_json> &&
             !std::is_same_v<std::remove_cvref_t<T>, ReplyValue> && std::is_constructible_v<json, T>)
  ReplyValue(T&& value) : value_(std::in_place_type<json>, std::forward<T>(value)) {}

  // Settles `reply` with the value in its own form.
  void resolve(Reply& reply) const;

 private:
  std::variant<json, ordered_json> value_;
};

// A per-call channel from the core to the page. Messages arrive in the order
// they were sent, and before the call's reply. Thread-safe.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(const json& message) = 0;
  // True while the page leaves what it was sent unread past its door's
  // bound: a producer that can wait (a stream) holds its next message.
  virtual bool held() const { return false; }
};
using ChannelPtr = std::shared_ptr<Channel>;

// Turns the value under a channel argument's key into a channel, or nullptr
// when the value names none. The headless door ignores the value and supplies
// its own.
using ChannelOpener = std::function<ChannelPtr(std::string_view key, const json* value)>;

struct Invocation {
  std::string name;
  ParsedJson args;  // an object, or null for "no arguments"
  std::shared_ptr<Reply> reply;
  ChannelOpener open_channel;
  // The arguments object as the fast parser read it, when the door kept it:
  // `args` is then empty and each argument becomes json when first read.
  std::optional<JsonSource> source = std::nullopt;
};

// Reads one command's arguments by key; a missing key or a wrong kind throws a
// CommandError carrying the bridge's argument-error text.
class Args {
 public:
  Args(std::string command, ParsedJson parsed, ChannelOpener opener,
       std::optional<JsonSource> source = std::nullopt);

  std::string text(const char* key) const;
  std::optional<std::string> opt_text(const char* key) const;
  bool boolean(const char* key) const;
  std::optional<bool> opt_boolean(const char* key) const;
  std::uint64_t u64(const char* key) const;
  std::optional<std::uint64_t> opt_u64(const char* key) const;
  std::vector<std::string> text_list(const char* key) const;
  // A text that becomes a path or a file name. No path can hold U+0000, and
  // the system would act on the part before it while every check saw the
  // whole: such a text is refused before anything is touched.
  std::string path(const char* key) const;
  std::optional<std::string> opt_path(const char* key) const;
  std::vector<std::string> path_list(const char* key) const;
  const json& any(const char* key) const;
  std::optional<json> opt_json(const char* key) const;
  ChannelPtr channel(const char* key) const;
  // The argument in the fast parser's form, when the door kept the
  // arguments so (nullopt otherwise, and when it is missing): a large value
  // can then be printed without building its tree.
  std::optional<JsonSource> source(const char* key) const;

  template <Record T>
  T record(const char* key) const {
    return wrap(key, [&] {
      RecordReader r(require(key), parsed_.duplicates.get(), T::record_name);
      return T::read(r);
    });
  }
  template <Record T>
  std::optional<T> opt_record(const char* key) const {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return wrap(key, [&] {
      RecordReader r(*v, parsed_.duplicates.get(), T::record_name);
      return std::optional<T>(T::read(r));
    });
  }
  template <Record T>
  std::optional<std::vector<T>> opt_record_list(const char* key) const {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return wrap(key, [&] {
      return std::optional<std::vector<T>>(
          RecordReader::read_record_list<T>(*v, parsed_.duplicates.get()));
    });
  }

  const std::string& command() const { return command_; }

  // "invalid args `{key}` for command `{command}`: {detail}"
  std::string arg_error(std::string_view key, std::string_view detail) const;

 private:
  const json* find(const char* key) const;
  const json& require(const char* key) const;
  template <class F>
  auto wrap(const char* key, F f) const -> decltype(f()) {
    try {
      return f();
    } catch (const ReadError& e) {
      throw CommandError(arg_error(key, e.what()));
    }
  }

  std::string command_;
  // Arguments kept in source form are turned into json here when first read.
  mutable ParsedJson parsed_;
  std::shared_ptr<DuplicateKeys> dups_;
  ChannelOpener opener_;
  std::optional<JsonSource> source_;
};

// The bridge's own rejection texts. They may quote what the page sent (a key
// typed into the wrong field, say), so they are masked like every error text.
//   "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view detail);
//   "invalid args for command `{command}`: invalid type: …, expected a map"
std::string args_not_a_map_text(std::string_view command, const json& args);
// How much of a command name an error text quotes: a name may be as long as
// a message (megabytes), and the text would be copied several times over.
inline constexpr std::size_t kQuotedNameChars = 200;
// The first kQuotedNameChars characters of `name`, and "…" when there were more.
std::string quoted_command_name(std::string_view name);

//   "Command {name} not found", the name quoted by quoted_command_name
std::string command_not_found_text(std::string_view name);

// Arguments given as one JSON text (the headless door, tests), read as the
// doors read them: an object (or null for none), each value nested at most
// kMaxJsonDepth levels. Answers the arguments, or the rejection text.
struct ArgsText {
  std::optional<ParsedJson> args;
  std::string error;
};
ArgsText parse_args_text(std::string_view command, std::string_view text);

// The rejection of arguments cut by the depth limit; `path` starts at the
// argument's key.
std::string too_deep_args_text(std::string_view command, const std::vector<std::string>& path);

using MainHandler = std::function<ReplyValue(AppContext&, const Args&)>;
// A main command whose reply is JSON text it already holds (one valid value).
using MainTextHandler = std::function<std::string(AppContext&, const Args&)>;
using TaskHandler = std::function<boost::asio::awaitable<ReplyValue>(AppContext&, const Args&)>;

class Dispatcher {
 public:
  explicit Dispatcher(AppContext& ctx) : ctx_(ctx) {}

  // Runs on the main executor (Runtime::serial()): one after another, in
  // the order dispatched, never on the door's own thread.
  void add_main(std::string name, MainHandler handler);
  void add_main_text(std::string name, MainTextHandler handler);
  // Runs as a task on the shared runtime; dispatch() returns at once.
  void add_task(std::string name, TaskHandler handler);
  // A task that answers json or ordered_json (the call's TaskHandler copy keeps `handler` alive).
  template <class F>
    requires(!std::is_convertible_v<F, TaskHandler>)
  void add_task(std::string name, F handler) {
    add_task(std::move(name), TaskHandler([handler = std::move(handler)](AppContext& ctx, const Args& args)
                                              -> boost::asio::awaitable<ReplyValue> {
      co_return ReplyValue(co_await handler(ctx, args));
    }));
  }

  // False, touching nothing, when the name is not in the table (exact match).
  bool dispatch(Invocation inv);
  // dispatch(), rejecting an unknown name with "Command {} not found".
  void dispatch_or_reject(Invocation inv);

  enum class Runs { Main, Task };
  // How a command runs, or nullopt when it is not in the table.
  std::optional<Runs> runs(std::string_view name) const;
  std::vector<std::string> names() const;
  AppContext& context() { return ctx_; }

 private:
  struct Entry {
    MainHandler main;
    TaskHandler task;
    MainTextHandler main_text;
  };
  AppContext& ctx_;
  std::unordered_map<std::string, Entry> table_;
};

// Every module's commands, registered once at start-up (app/commands.cpp).
void register_all_commands(Dispatcher& d);

}  // namespace lv
