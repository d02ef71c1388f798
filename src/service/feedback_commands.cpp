// The feedback commands: the checks of the input first, the session only
// when a request is about to leave.
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "core/errors.hpp"
#include "service/commands.hpp"
#include "service/feedback.hpp"

#ifndef LUMAVESTA_VERSION
#define LUMAVESTA_VERSION "0.0.0"
#endif

namespace lv {

namespace {

using feedback::FileIn;

// A text part: no file name, no type.
MultipartPart text_part(const char* name, std::string value) { return MultipartPart{name, std::move(value), {}, {}}; }

std::vector<FileIn> files_of(const Args& args) {
  return args.opt_record_list<FileIn>("files").value_or(std::vector<FileIn>{});
}

// Trimmed, and no longer than an answer may be.
std::string checked_body(const std::string& raw) {
  std::string body(trim_unicode(raw));
  if (auto failure = feedback::check_text("", "", body, false)) throw CommandError(*failure);
  return body;
}

boost::asio::awaitable<json> feedback_ready(AppContext& ctx, const Args&) {
  const bool ok = co_await feedback::session_ready(ctx.runtime());
  co_return json{{"ok", ok}};
}

boost::asio::awaitable<json> feedback_inbox(AppContext& ctx, const Args&) {
  Runtime& rt = ctx.runtime();
  // Without a usable session there are no threads to show, and no request.
  if (!co_await feedback::session_ready(rt)) co_return json{{"unreadCount", 0}, {"items", json::array()}};
  co_return co_await feedback::send_json(rt, "GET", "/feedback");
}

boost::asio::awaitable<json> feedback_thread(AppContext& ctx, const Args& args) {
  const std::string path = "/feedback/" + feedback::safe_id(args.text("id"));
  co_return co_await feedback::send_json(ctx.runtime(), "GET", path);
}

boost::asio::awaitable<json> feedback_mark_seen(AppContext& ctx, const Args& args) {
  const std::string path = "/feedback/" + feedback::safe_id(args.text("id")) + "/seen";
  co_return co_await feedback::send_json(ctx.runtime(), "POST", path);
}

boost::asio::awaitable<json> feedback_create(AppContext& ctx, const Args& args) {
  const std::string raw_kind = args.text("kind");
  const std::string raw_title = args.opt_text("title").value_or("");
  const std::string raw_body = args.text("body");
  const std::vector<FileIn> files = files_of(args);

  std::string kind(trim_unicode(raw_kind));
  std::string title(trim_unicode(raw_title));
  std::string body(trim_unicode(raw_body));
  if (auto failure = feedback::check_text(kind, title, body, true)) throw CommandError(*failure);
  std::vector<MultipartPart> form;
  form.push_back(text_part("kind", std::move(kind)));
  form.push_back(text_part("title", std::move(title)));
  form.push_back(text_part("body", std::move(body)));
  form.push_back(text_part("appVersion", LUMAVESTA_VERSION));
  form.push_back(text_part("os", feedback::kOs));
  feedback::attach_images(form, files);
  co_return co_await feedback::send_multipart(ctx.runtime(), "/feedback", std::move(form));
}

boost::asio::awaitable<json> feedback_reply(AppContext& ctx, const Args& args) {
  const std::string raw_id = args.text("id");
  const std::string raw_body = args.text("body");
  const std::vector<FileIn> files = files_of(args);

  const std::string path = "/feedback/" + feedback::safe_id(raw_id) + "/messages";
  std::vector<MultipartPart> form;
  form.push_back(text_part("body", checked_body(raw_body)));
  feedback::attach_images(form, files);
  co_return co_await feedback::send_multipart(ctx.runtime(), path, std::move(form));
}

}  // namespace

void register_feedback_commands(Dispatcher& d) {
  d.add_task("feedback_ready", feedback_ready);
  d.add_task("feedback_inbox", feedback_inbox);
  d.add_task("feedback_thread", feedback_thread);
  d.add_task("feedback_create", feedback_create);
  d.add_task("feedback_reply", feedback_reply);
  d.add_task("feedback_mark_seen", feedback_mark_seen);
}

}  // namespace lv
