/*
 * Finds a command's handler by name, runs it on the right executor and sends its result or an
 * error text through the call's Reply. parse_args_text turns JSON text into arguments or an error;
 * dispatch moves the invocation to the executor, builds Args there and calls the handler, whose
 * exceptions become rejections through failure_text. Args works on ready-parsed JSON or reads
 * members from a JsonSource on demand, a difference find() hides from the typed readers. The table
 * is read without a lock, so it must be complete before the first dispatch.
 */
#include "bridge/dispatcher.hpp"

#include <cassert>
#include <exception>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/text.hpp"
#include "net/mask.hpp"

namespace lv {

namespace {
const json kNoArgs = json::object();
}

// The text has to be one valid JSON value, since json::parse throws on anything else.
void Reply::resolve_text(std::string text) { resolve(json::parse(text)); }

void ReplyValue::resolve(Reply& reply) const {
  // ordered_json keeps the key order its handler chose, which a conversion to json would lose, so
  // it has a route of its own.
  if (const auto* ordered = std::get_if<ordered_json>(&value_)) {
    reply.resolve_ordered(*ordered);
  } else {
    reply.resolve(std::get<json>(value_));
  }
}

Args::Args(std::string command, ParsedJson parsed, ChannelOpener opener, std::optional<JsonSource> source)
    : command_(std::move(command)),
      parsed_(std::move(parsed)),
      opener_(std::move(opener)),
      source_(std::move(source)) {
  if (source_) {
    // Filled as the handler reads each argument; repeated keys noted now.
    dups_ = std::make_shared<DuplicateKeys>();
    // This empty object is the cache that find() fills. It is assigned before its storage pointer
    // is taken, because the repeated keys are recorded under that pointer.
    parsed_ = ParsedJson{json::object(), dups_};
    auto* storage = parsed_.value.get_ptr<json::object_t*>();
    std::unordered_set<std::string_view> seen;
    for (std::string_view key : source_->keys()) {
      if (!seen.insert(key).second) dups_->add(storage, std::string(key));
    }
  } else if (!parsed_.duplicates) {
    // Gives ready-parsed arguments an empty list, so that duplicates is set in both modes.
    parsed_.duplicates = std::make_shared<DuplicateKeys>();
  }
}

std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view detail) {
  std::string s = "invalid args `";
  s.append(key).append("` for command `").append(quoted_command_name(command)).append("`: ").append(detail);
  // Masks the finished text as a whole, because the key and the detail can both carry the caller's
  // input.
  return sanitize(s);
}

std::string args_not_a_map_text(std::string_view command, const json& args) {
  std::string s = "invalid args for command `";
  s.append(quoted_command_name(command)).append("`: invalid type: ").append(describe_unexpected(args)).append(", expected a map");
  return sanitize(s);
}

std::string quoted_command_name(std::string_view name) {
  const std::string_view head = first_scalars(name, kQuotedNameChars);
  std::string out(head);
  // Compares byte lengths, so the ellipsis appears only when something was cut; a name of exactly
  // kQuotedNameChars characters stays whole.
  if (head.size() < name.size()) out += "…";
  return out;
}

std::string command_not_found_text(std::string_view name) {
  return sanitize("Command " + quoted_command_name(name) + " not found");
}

std::string too_deep_args_text(std::string_view command, const std::vector<std::string>& path) {
  // Below the key, the path is hundreds of indices: the key says enough.
  return invalid_arg_text(command, path.empty() ? std::string_view() : std::string_view(path.front()),
                          JsonTooDeep({}, kMaxJsonDepth).what());
}

// Fills either args or error, not both.
ArgsText parse_args_text(std::string_view command, std::string_view text) {
  ArgsText out;
  std::optional<std::vector<std::string>> cut;
  ParsedJson parsed;
  try {
    // The object holding the arguments is one level more.
    parsed = parse_json_cutting_deep(text, kMaxJsonDepth + 1, cut);
  } catch (const std::exception& e) {
    out.error = sanitize(std::string("参数不是有效的 JSON：") + e.what());
    return out;
  }
  // A bare null counts as no arguments.
  if (parsed.value.is_null()) parsed.value = json::object();
  // The type is checked before the depth, so an array nested too deeply is reported as not being a
  // map.
  if (!parsed.value.is_object()) {
    out.error = args_not_a_map_text(command, parsed.value);
  } else if (cut) {
    out.error = too_deep_args_text(command, *cut);
  } else {
    out.args = std::move(parsed);
  }
  return out;
}

std::string Args::arg_error(std::string_view key, std::string_view detail) const {
  return invalid_arg_text(command_, key, detail);
}

// Looks in the parsed object first, then in the source if there is one, converting the member and
// keeping it for the next call. Although const, it writes to that cache, so two threads must not
// read one Args at the same time.
const json* Args::find(const char* key) const {
  const json& obj = parsed_.value.is_object() ? parsed_.value : kNoArgs;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  if (!source_) return nullptr;
  std::optional<JsonSource> member = source_->member(key);
  if (!member) return nullptr;
  // The slot is created only once the member is known to exist; otherwise asking for an absent key
  // would leave a null that later looks like a given argument.
  json& slot = parsed_.value[key];
  slot = member->to_json(*dups_);
  return &slot;
}

// Gives the member unconverted. Ready-parsed arguments yield nullopt even for a key that is
// present, so that result alone does not mean the key is missing.
std::optional<JsonSource> Args::source(const char* key) const {
  if (!source_) return std::nullopt;
  return source_->member(key);
}

// Only an absent key throws; a JSON null counts as present and is returned.
const json& Args::require(const char* key) const {
  const json* v = find(key);
  if (v == nullptr) {
    throw CommandError(
        arg_error(key, "command " + command_ + " missing required key " + std::string(key)));
  }
  return *v;
}

std::string Args::text(const char* key) const {
  return wrap(key, [&] { return read_string(require(key)); });
}

std::optional<std::string> Args::opt_text(const char* key) const {
  const json* v = find(key);
  // Absent and null mean the same for the optional readers, but a value of another type still goes
  // to the reader and is not taken as missing.
  if (v == nullptr || v->is_null()) return std::nullopt;
  return wrap(key, [&] { return std::optional<std::string>(read_string(*v)); });
}

bool Args::boolean(const char* key) const {
  return wrap(key, [&] { return read_bool(require(key)); });
}

std::optional<bool> Args::opt_boolean(const char* key) const {
  const json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return wrap(key, [&] { return std::optional<bool>(read_bool(*v)); });
}

std::uint64_t Args::u64(const char* key) const {
  return wrap(key, [&] { return read_u64(require(key)); });
}

std::optional<std::uint64_t> Args::opt_u64(const char* key) const {
  const json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return wrap(key, [&] { return std::optional<std::uint64_t>(read_u64(*v)); });
}

std::vector<std::string> Args::text_list(const char* key) const {
  return wrap(key, [&] { return read_string_list(require(key)); });
}

namespace {
constexpr std::string_view kNulInPath = "contains U+0000, which no path or file name can hold";
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }
}  // namespace

std::string Args::path(const char* key) const {
  std::string s = text(key);
  if (has_nul(s)) throw CommandError(arg_error(key, kNulInPath));
  return s;
}

std::optional<std::string> Args::opt_path(const char* key) const {
  std::optional<std::string> s = opt_text(key);
  if (s && has_nul(*s)) throw CommandError(arg_error(key, kNulInPath));
  return s;
}

std::vector<std::string> Args::path_list(const char* key) const {
  std::vector<std::string> list = text_list(key);
  for (const auto& s : list) {
    if (has_nul(s)) throw CommandError(arg_error(key, kNulInPath));
  }
  return list;
}

// The reference points into this Args and must not outlive it; opt_json returns a copy instead.
const json& Args::any(const char* key) const { return require(key); }

std::optional<json> Args::opt_json(const char* key) const {
  const json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

ChannelPtr Args::channel(const char* key) const {
  const json* v = find(key);
  // The opener is asked even when the key is absent (v is null then), so it decides what counts as
  // a channel. The error is worked out only after it gives none.
  ChannelPtr ch = opener_ ? opener_(key, v) : nullptr;
  if (ch) return ch;
  // The next statement dereferences v and relies on this throw.
  if (v == nullptr) require(key);  // throws the missing-key text
  throw CommandError(arg_error(key, "invalid type: " + describe_unexpected(*v) +
                                         ", expected a channel"));
}

// Each add function fills one of the three slots of an Entry and leaves the others empty; dispatch
// and runs() pick the route by the slot that is set.
void Dispatcher::add_main(std::string name, MainHandler handler) {
  assert(!table_.count(name));
  table_[std::move(name)] = Entry{std::move(handler), nullptr, nullptr};
}

void Dispatcher::add_main_text(std::string name, MainTextHandler handler) {
  assert(!table_.count(name));
  table_[std::move(name)] = Entry{nullptr, nullptr, std::move(handler)};
}

void Dispatcher::add_task(std::string name, TaskHandler handler) {
  assert(!table_.count(name));
  table_[std::move(name)] = Entry{nullptr, std::move(handler), nullptr};
}

std::optional<Dispatcher::Runs> Dispatcher::runs(std::string_view name) const {
  auto it = table_.find(std::string(name));
  if (it == table_.end()) return std::nullopt;
  // Handlers that return text count as Main, because they share its executor.
  return it->second.task ? Runs::Task : Runs::Main;
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : table_) out.push_back(name);
  return out;
}

namespace {

// An exception that is not a CommandError is a fault of ours; its text may
// still carry a secret from a library, so it is masked.
std::string failure_text(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const CommandError& e) {
    // This text goes out unmasked, so whoever throws a CommandError has to mask foreign text
    // first, as open_external_url does.
    return e.what();
  } catch (const std::exception& e) {
    return sanitize(e.what());
  } catch (...) {
    return "未知错误";
  }
}

}  // namespace

// False means the name is unknown and the reply is untouched, leaving the answer to the caller.
// True means the handler was scheduled, not that it has finished or succeeded.
bool Dispatcher::dispatch(Invocation inv) {
  auto it = table_.find(inv.name);
  if (it == table_.end()) return false;
  const Entry& entry = it->second;
  auto reply = inv.reply;
  if (!entry.task) {
    // The table is fixed once the doors open, so the entry outlives the call.
    AppContext& ctx = ctx_;
    // Posting keeps the handler from running inside dispatch itself. The lambda is mutable because
    // the parts of inv are moved on into Args.
    boost::asio::post(ctx.runtime().serial(), [&entry, &ctx, reply, inv = std::move(inv)]() mutable {
      ReplyValue value;
      std::string text;
      try {
        Args args(std::move(inv.name), std::move(inv.args), std::move(inv.open_channel), std::move(inv.source));
        if (entry.main_text) {
          text = entry.main_text(ctx, args);
        } else {
          value = entry.main(ctx, args);
        }
      } catch (...) {
        reply->reject(failure_text(std::current_exception()));
        // Leaves here so that a rejected call is not resolved as well.
        return;
      }
      if (entry.main_text) {
        reply->resolve_text(std::move(text));
      } else {
        value.resolve(*reply);
      }
    });
    return true;
  }
  // Copied, so the coroutine owns its handler across suspensions.
  auto handler = entry.task;
  AppContext& ctx = ctx_;
  boost::asio::co_spawn(
      ctx.runtime().io(),
      [handler, &ctx, reply, inv = std::move(inv)]() mutable -> boost::asio::awaitable<void> {
        ReplyValue value;
        // Holds the exception until the try block has ended and args is destroyed; after that,
        // either reject or resolve is called.
        std::exception_ptr failure;
        try {
          Args args(std::move(inv.name), std::move(inv.args), std::move(inv.open_channel),
                    std::move(inv.source));
          value = co_await handler(ctx, args);
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) {
          reply->reject(failure_text(failure));
        } else {
          value.resolve(*reply);
        }
      },
      boost::asio::detached);
  return true;
}

void Dispatcher::dispatch_or_reject(Invocation inv) {
  // The name and the reply are taken first, because the move into dispatch empties inv.
  std::string quoted = quoted_command_name(inv.name);  // not the whole name again
  auto reply = inv.reply;
  if (!dispatch(std::move(inv))) reply->reject(sanitize("Command " + quoted + " not found"));
}

}  // namespace lv
