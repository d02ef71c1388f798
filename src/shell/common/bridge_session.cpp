#include "shell/common/bridge_session.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"

namespace lv::shell {

bool bridge_trace_enabled() {
  static const bool on = [] {
    const char* v = std::getenv("LUMAVESTA_TRACE_BRIDGE");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

void bridge_trace(std::string_view what, std::string_view detail) {
  if (!bridge_trace_enabled()) return;
  std::fprintf(stderr, "bridge: %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
}

namespace {

class SessionReply : public Reply {
 public:
  SessionReply(BridgeSession::Sender sender, json id, std::shared_ptr<std::atomic<std::int64_t>> unanswered)
      : sender_(std::move(sender)), id_(std::move(id)), unanswered_(std::move(unanswered)) {
    ++*unanswered_;
  }
  ~SessionReply() override { settle(); }
  void resolve(const json& value) override {
    sender_(dump_compact(json{{"t", "reply"}, {"id", id_}, {"ok", true}, {"value", value}}));
    settle();
  }
  void reject(const std::string& text) override {
    sender_(dump_compact(json{{"t", "reply"}, {"id", id_}, {"ok", false}, {"error", text}}));
    settle();
  }
  void resolve_ordered(const nlohmann::ordered_json& value) override { resolve_text(dump_compact(value)); }
  // The value's text goes in as it is, members in the order above.
  void resolve_text(std::string text) override {
    std::string head = "{\"id\":" + dump_compact(id_) + ",\"ok\":true,\"t\":\"reply\",\"value\":";
    std::string message;
    message.reserve(head.size() + text.size() + 1);
    message.append(head).append(text).append("}");
    sender_(std::move(message));
    settle();
  }

 private:
  // Counted once as answered, when the reply went out (or the call was
  // dropped unanswered).
  void settle() {
    if (!settled_.exchange(true)) --*unanswered_;
  }

  BridgeSession::Sender sender_;
  json id_;
  std::shared_ptr<std::atomic<std::int64_t>> unanswered_;
  std::atomic<bool> settled_{false};
};

class SessionChannel : public Channel {
 public:
  SessionChannel(BridgeSession::Sender sender, std::uint64_t id, std::function<bool()> held)
      : sender_(std::move(sender)), id_(id), held_(std::move(held)) {}
  void send(const json& message) override {
    sender_(dump_compact(json{{"t", "channel"}, {"id", id_}, {"message", message}}));
  }
  bool held() const override { return held_ && held_(); }

 private:
  BridgeSession::Sender sender_;
  std::uint64_t id_;
  std::function<bool()> held_;
};

// The message's own members as json; an "args" object stays in `source`.
ParsedJson message_without_args(const JsonSource& message, std::optional<JsonSource>& source) {
  auto dups = std::make_shared<DuplicateKeys>();
  ParsedJson out{json::object(), dups};
  if (std::optional<JsonSource> args = message.member("args"); args && args->is_object()) source = args;
  for (std::string_view key : message.keys()) {
    if ((source && key == "args") || out.value.contains(std::string(key))) continue;
    out.value[std::string(key)] = message.member(key)->to_json(*dups);
  }
  return out;
}

// Reads a message that does not parse as far as it goes, for its "id": the
// page writes the id before the command and its arguments, so a fault in
// those still leaves the call to answer.
class IdReader {
 public:
  std::optional<json> id() const { return id_; }
  std::size_t error_at() const { return error_at_; }

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::number_integer_t) { return value(); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (depth_ == 1 && key_is_id_ && !id_) id_ = v;
    return value();
  }
  bool number_float(json::number_float_t, const std::string&) { return value(); }
  bool string(json::string_t&) { return value(); }
  bool binary(json::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    ++depth_;
    key_is_id_ = false;
    return true;
  }
  bool start_array(std::size_t) {
    ++depth_;
    key_is_id_ = false;
    return true;
  }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool key(json::string_t& k) {
    key_is_id_ = depth_ == 1 && k == "id";
    return true;
  }
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) {
    error_at_ = at;
    return false;
  }

 private:
  bool value() {
    key_is_id_ = false;
    return true;
  }
  bool end() {
    --depth_;
    key_is_id_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  bool key_is_id_ = false;
  std::optional<json> id_;
  std::size_t error_at_ = 0;
};

// The one reply a message that is no JSON can still get.
void answer_unreadable(std::string_view text, const BridgeSession::Sender& sender) {
  IdReader reader;
  try {
    json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception&) {
    return;
  }
  if (!reader.id()) return;
  SessionReply(sender, *reader.id(), std::make_shared<std::atomic<std::int64_t>>(0))
      .reject("无法读取的桥接消息：第 " + std::to_string(reader.error_at()) + " 个字节起不是有效的 JSON");
}

}  // namespace

BridgeSession::BridgeSession(Dispatcher& dispatcher, Sender sender, ShellHandler shell, Limits limits)
    : dispatcher_(dispatcher),
      sender_(std::move(sender)),
      shell_(std::move(shell)),
      unanswered_(limits.unanswered ? std::move(limits.unanswered) : std::make_shared<std::atomic<std::int64_t>>(0)),
      held_(std::move(limits.held)),
      channel_sender_(std::move(limits.channel)) {}

void BridgeSession::send_event(std::string_view event, const json& payload) {
  sender_(dump_compact(json{{"t", "event"}, {"event", event}, {"payload", payload}}));
}

void BridgeSession::send_event_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json message;
  message["t"] = "event";
  message["event"] = event;
  message["payload"] = payload;
  sender_(dump_compact(message));
}

void BridgeSession::on_message(std::string_view text) {
  if (text.size() > kMaxBridgeMessage) return;
  // A string cut inside an emoji arrives as a lone surrogate escape, which
  // the parsers refuse: it reads as U+FFFD, as the page's own strings do.
  const std::optional<std::string> repaired = replace_lone_surrogate_escapes(text);
  if (repaired) text = *repaired;
  ParsedJson msg;
  std::optional<std::vector<std::string>> cut;
  // The arguments as the fast parser read them: a large value (a whole store
  // file) is then never built as a tree unless a handler reads it so.
  std::optional<JsonSource> source;
  // The message and its "args" object hold each argument's value.
  if (std::optional<JsonSource> fast = JsonSource::parse(text, kMaxJsonDepth + 2); fast && fast->is_object()) {
    msg = message_without_args(*fast, source);
  } else {
    try {
      msg = parse_json_cutting_deep(text, kMaxJsonDepth + 2, cut);
    } catch (const std::exception&) {
      answer_unreadable(text, sender_);  // when its id can be read
      return;
    }
  }
  if (!msg.value.is_object()) return;
  auto id_it = msg.value.find("id");
  if (id_it == msg.value.end() || !id_it->is_number_unsigned()) return;
  auto reply = std::make_shared<SessionReply>(sender_, *id_it, unanswered_);

  auto t_it = msg.value.find("t");
  auto cmd_it = msg.value.find("cmd");
  if (t_it == msg.value.end() || !t_it->is_string() || cmd_it == msg.value.end() ||
      !cmd_it->is_string()) {
    reply->reject("无效的桥接消息");
    return;
  }
  std::string cmd = std::move(cmd_it->get_ref<std::string&>());
  bridge_trace(t_it->get<std::string>(), first_scalars(cmd, kQuotedNameChars));
  json args = json::object();
  if (auto a = msg.value.find("args"); a != msg.value.end() && !a->is_null()) {
    if (!a->is_object()) {
      reply->reject(args_not_a_map_text(cmd, *a));
      return;
    }
    args = std::move(*a);
  }
  if (cut) {
    // Only an argument's value can be that deep; anything else is no message of ours.
    if (cut->size() >= 2 && (*cut)[0] == "args") {
      reply->reject(too_deep_args_text(cmd, std::vector<std::string>(cut->begin() + 1, cut->end())));
    } else {
      reply->reject("无效的桥接消息");
    }
    return;
  }

  if (*t_it == "shell") {
    if (source) {
      DuplicateKeys unused;  // a door operation reads its arguments as json
      args = source->to_json(unused);
    }
    if (shell_) {
      shell_(cmd, args, reply);
    } else {
      reply->reject(command_not_found_text(cmd));
    }
    return;
  }
  if (*t_it != "invoke") {
    reply->reject("无效的桥接消息");
    return;
  }
  Sender sender = channel_sender_ ? channel_sender_ : sender_;
  Invocation inv{std::move(cmd), ParsedJson{std::move(args), msg.duplicates}, reply,
                 [sender, held = held_](std::string_view, const json* value) -> ChannelPtr {
                   if (value == nullptr || !value->is_object()) return nullptr;
                   auto c = value->find("__lvChannel");
                   if (c == value->end() || !c->is_number_unsigned()) return nullptr;
                   return std::make_shared<SessionChannel>(sender, c->get<std::uint64_t>(), held);
                 },
                 std::move(source)};
  dispatcher_.dispatch_or_reject(std::move(inv));
}

void SessionHub::add(const std::shared_ptr<BridgeSession>& s) {
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
  sessions_.push_back(s);
}

std::vector<std::shared_ptr<BridgeSession>> SessionHub::live() {
  std::lock_guard lock(mu_);
  return still_alive(sessions_);
}

void SessionHub::emit(std::string_view event, const json& payload) {
  for (const auto& s : live()) s->send_event(event, payload);
}

void SessionHub::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
  for (const auto& s : live()) s->send_event_ordered(event, payload);
}

}  // namespace lv::shell
