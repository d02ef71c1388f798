// The window door. The page is served from the custom scheme lumavesta://app/,
// local files from lv-asset://localhost/, and the bridge runs over WebKit's
// script-message handler one way and call_async_javascript_function (with the
// message as an argument, never spliced into script text) the other way.
#include "shell/gtk/window.hpp"

#include <gtk/gtk.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <deque>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/file_lock.hpp"
#include "core/page_lock.hpp"
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "migrate/migrate.hpp"
#include "platform/data_dir.hpp"
#include "shell/common/asset_protocol.hpp"
#include "shell/common/bridge_session.hpp"
#include "shell/common/door_commands.hpp"
#include "shell/common/embedded.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/file_drops.hpp"

namespace lv::shell {

namespace {

// The application id, which the desktop entry's file name and its StartupWMClass carry.
constexpr const char* kAppId = "com.lumavesta.desktop";
constexpr const char* kAppScheme = "lumavesta";
constexpr const char* kAssetScheme = "lv-asset";
constexpr const char* kPageOrigin = "lumavesta://app";
constexpr const char* kPageUrl = "lumavesta://app/index.html";
// The page loaded again after its process ended on its own; the page says so once.
constexpr const char* kReopenedPageUrl = "lumavesta://app/index.html?reopened";
// A page whose process ends this many times in a row before it has said a word is not
// loaded once more: it would only end again.
constexpr int kMaxSilentReopens = 3;
constexpr const char* kCloseEvent = "shell://close-requested";
constexpr const char* kFileDragEvent = "shell://file-drag";
// What a core command of a page that has let go of the data directory answers:
// the page's own bridge refuses it in the same words.
constexpr const char* kDoorTaken = "已在另一个标签页打开";
// A page that does not answer a close request in time is not waited for.
constexpr guint kCloseFallbackSeconds = 10;
// Signals this soon after the first are the same ending: at a session's end systemd sends
// SIGTERM and SIGHUP together, and a terminal's hang-up reaches its foreground job from
// the kernel and again from the shell.
constexpr gint64 kSameEndingUs = G_USEC_PER_SEC;
// How far the pointer goes from a press before the page's tooltips show again.
constexpr gdouble kTooltipHeldPx = 4;
// A stream's pieces reach the page at most this often: the chat draws a streaming
// answer 15 times a second.
constexpr gint64 kPieceFrameUs = G_USEC_PER_SEC / 15;

struct WindowApp;

class GtkShell : public ShellHooks {
 public:
  explicit GtkShell(WindowApp& app) : app_(app) {}
  void focus_main() override;
  bool request_exit(int code) override;

 private:
  WindowApp& app_;
};

// Messages to the page, sent in the order they were pushed, always from the
// GTK main loop: by an idle source, or at once by flush() when the main thread
// has just handled a message from the page. Whatever is waiting goes in one
// call. A stream's pieces (about 50 a second from a model) wait for the next
// of the page's drawn frames instead: each call is a task of the page's own,
// and one call per piece cost the page more script than drawing the answer.
class PageOutbox {
 public:
  explicit PageOutbox(WindowApp& app) : app_(app) {}
  // `page`: the WindowApp::pages_loaded the text is meant for; a page loaded since gets none of it.
  void push(unsigned page, std::string text);
  // A piece of a stream: may wait until a frame's time has passed since the last call.
  void push_piece(unsigned page, std::string text);
  // Main thread only: sends everything pushed so far.
  void flush();

 private:
  static gboolean drain(gpointer self);
  using Batch = std::deque<std::pair<unsigned, std::string>>;
  Batch take();
  void deliver(const Batch& batch);
  WindowApp& app_;
  std::mutex mu_;
  Batch queue_;
  guint source_ = 0;
  // The pending source is a timer for pieces, which a message that may not wait replaces.
  bool source_waits_ = false;
  std::atomic<gint64> delivered_at_{0};
};

// The page the window shows, one per document loaded, as the data directory's
// lock sees it. Its messages wait until it holds the data directory; once it
// has let go (it says so: {"t":"release"}) or was stopped, the core's commands
// are refused to it and only the window's own operations still run.
class WindowPage : public PageLock::Page, public std::enable_shared_from_this<WindowPage> {
 public:
  WindowPage(WindowApp& app, unsigned number) : app_(app), number_(number), id_("window-" + std::to_string(number)) {}
  void hand_over(std::string_view by) override;
  void stop() override;
  const std::string& id() const { return id_; }

  // Main thread only.
  enum class State { Fresh, Taking, Holding, Released };
  State state = State::Fresh;
  std::deque<std::string> waiting;  // while it takes the data directory
  bool stopped() const { return stopped_; }

 private:
  WindowApp& app_;
  unsigned number_;  // WindowApp::pages_loaded when it was loaded
  std::string id_;
  std::atomic<bool> stopped_{false};
};

struct WindowApp {
  GtkApplication* gapp = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool page_alive = false;
  // Loads of the page after its process ended, since the page last sent a message.
  int silent_reopens = 0;
  bool closing = false;
  // A signal asked the app to end, at this g_get_monotonic_time().
  bool ending = false;
  gint64 ending_since = 0;
  int exit_code = 0;
  guint close_fallback = 0;
  // Held for the window's life: one window per data directory, whatever the session bus.
  std::unique_ptr<FileLock> window_lock;
  // Where the primary button last went down on the page, on the screen: a move of the
  // window that the page asks for once the pointer has left it starts from there.
  gdouble press_x = 0;
  gdouble press_y = 0;
  bool pressed = false;
  // From a press on the page until the pointer has moved on from there, the page shows no tooltip.
  bool tooltip_held = false;
  gdouble held_x = 0;
  gdouble held_y = 0;

  Runtime runtime;
  SessionHub hub;
  GtkShell shell{*this};
  PageOutbox outbox{*this};
  AppContext ctx{runtime, hub, shell};
  Dispatcher dispatcher{ctx};
  std::shared_ptr<BridgeSession> session;
  // One live page per data directory, whatever the door: made once the data
  // directory is known.
  std::unique_ptr<PageLock> page_lock;
  std::shared_ptr<WindowPage> page;  // the document loaded now
  // Counts the documents loaded in the view (main thread only): each has its own bridge
  // session, whose answers no later document hears (its calls' ids start at 1 again).
  unsigned pages_loaded = 0;
};

// Runs `f` on the GTK main loop.
void on_main(std::function<void()> f) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void WindowPage::hand_over(std::string_view by) {
  on_main([weak = weak_from_this(), app = &app_, number = number_, message = dump_compact(json{{"t", "taken"}, {"by", by}})] {
    // Only to the document it was meant for.
    if (auto p = weak.lock(); p && app->page == p) app->outbox.push(number, message);
  });
}

// Its core commands are refused from now on, which lets go for it.
void WindowPage::stop() {
  stopped_ = true;
  app_.page_lock->let_go(shared_from_this());
}

// A new document in the view: the one before has let go with its document.
void page_loaded(WindowApp* app) {
  if (app->page && app->page_lock) app->page_lock->let_go(app->page);
  app->page = std::make_shared<WindowPage>(*app, app->pages_loaded);
}

void page_ended(WindowApp* app) {
  if (app->page && app->page_lock) app->page_lock->let_go(app->page);
  app->page.reset();
}

void GtkShell::focus_main() {
  WindowApp* app = &app_;
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* a = static_cast<WindowApp*>(p);
        if (a->window != nullptr) {
          gtk_window_deiconify(GTK_WINDOW(a->window));
          gtk_widget_show(a->window);
          gtk_window_present(GTK_WINDOW(a->window));
        }
        return G_SOURCE_REMOVE;
      },
      app);
}

bool GtkShell::request_exit(int code) {
  app_.exit_code = code;
  g_idle_add(
      [](gpointer p) -> gboolean {
        g_application_quit(G_APPLICATION(static_cast<WindowApp*>(p)->gapp));
        return G_SOURCE_REMOVE;
      },
      &app_);
  return true;
}

void PageOutbox::push(unsigned page, std::string text) {
  std::lock_guard lock(mu_);
  queue_.emplace_back(page, std::move(text));
  if (source_ != 0 && source_waits_) {
    g_source_remove(source_);
    source_ = 0;
  }
  if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
  source_waits_ = false;
}

void PageOutbox::push_piece(unsigned page, std::string text) {
  std::lock_guard lock(mu_);
  queue_.emplace_back(page, std::move(text));
  if (source_ != 0) return;
  const gint64 wait_us = delivered_at_.load() + kPieceFrameUs - g_get_monotonic_time();
  if (wait_us <= 0) {
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
    source_waits_ = false;
  } else {
    source_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>((wait_us + 999) / 1000), drain, this, nullptr);
    source_waits_ = true;
  }
}

gboolean PageOutbox::drain(gpointer p) {
  auto* self = static_cast<PageOutbox*>(p);
  Batch batch;
  {
    std::lock_guard lock(self->mu_);
    batch.swap(self->queue_);
    self->source_ = 0;
    self->source_waits_ = false;
  }
  self->deliver(batch);
  return G_SOURCE_REMOVE;
}

PageOutbox::Batch PageOutbox::take() {
  Batch batch;
  std::lock_guard lock(mu_);
  batch.swap(queue_);
  // Nothing is left for a pending idle source to send.
  if (source_ != 0) {
    g_source_remove(source_);
    source_ = 0;
    source_waits_ = false;
  }
  return batch;
}

void PageOutbox::flush() { deliver(take()); }

void PageOutbox::deliver(const Batch& batch) {
  WebKitWebView* view = app_.view;
  if (view == nullptr || !app_.page_alive) return;
  std::vector<const std::string*> texts_now;
  for (const auto& [page, text] : batch) {
    if (page == app_.pages_loaded) {
      texts_now.push_back(&text);
    } else {
      bridge_trace("not delivered", "to an earlier page");
    }
  }
  if (texts_now.empty()) return;
  delivered_at_.store(g_get_monotonic_time());
  {
    // The texts by their place, "0", "1", …: WebKit passes strings, numbers and
    // dictionaries to a function, no arrays.
    GVariantDict texts;
    g_variant_dict_init(&texts, nullptr);
    for (std::size_t i = 0; i < texts_now.size(); ++i) {
      g_variant_dict_insert_value(&texts, std::to_string(i).c_str(), g_variant_new_string(texts_now[i]->c_str()));
    }
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "m", g_variant_dict_end(&texts));
    GAsyncReadyCallback done = nullptr;
    if (bridge_trace_enabled()) {
      done = [](GObject* obj, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (err != nullptr) {
          bridge_trace("delivery failed", err->message);
          g_error_free(err);
        } else {
          bridge_trace("delivered", v != nullptr && jsc_value_to_boolean(v) ? "to page" : "to page (no receiver)");
        }
        if (v != nullptr) g_object_unref(v);
      };
    }
    webkit_web_view_call_async_javascript_function(
        view, "if (!window.__lvReceive) return false; for (let i = 0; i in m; i++) window.__lvReceive(m[i]); return true;", -1,
        g_variant_dict_end(&dict), nullptr, nullptr, nullptr, done, nullptr);
  }
}

bool is_our_page(WebKitWebView* view) {
  const gchar* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && starts_with(uri, std::string(kPageOrigin) + "/");
}

void finish_bytes(WebKitURISchemeRequest* request, int status, const char* mime, GBytes* bytes,
                  SoupMessageHeaders* headers) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* res =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(res, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(res, mime);
  if (headers != nullptr) webkit_uri_scheme_response_set_http_headers(res, headers);
  webkit_uri_scheme_request_finish_with_response(request, res);
  g_object_unref(res);
  g_object_unref(stream);
}

void finish_status(WebKitURISchemeRequest* request, int status) {
  GBytes* empty = g_bytes_new_static("", 0);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
  finish_bytes(request, status, "text/plain", empty, headers);
  g_bytes_unref(empty);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto file = find_page_file(path);
  if (!file) {
    finish_status(request, 404);
    return;
  }
  // A compressed file is decoded for WebKit alone, which frees it when read. The page
  // asks for each file about once, so the executable's pages that held the files are
  // given back whenever one has been read; another request maps them in again.
  GBytes* bytes = nullptr;
  if (file->brotli) {
    auto* own = new std::string(embedded_bytes(*file));
    release_embedded_pages();
    bytes = g_bytes_new_with_free_func(own->data(), own->size(),
                                       [](gpointer p) { delete static_cast<std::string*>(p); }, own);
  } else {
    bytes = g_bytes_new_with_free_func(file->data.data(), file->data.size(),
                                       [](gpointer) { release_embedded_pages(); }, nullptr);
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (ends_with(path, ".html") || path == "/") {
    std::string ipc = "lumavesta: lumavesta://app";
    std::string assets = "lv-asset: lv-asset://localhost";
    soup_message_headers_append(headers, "Content-Security-Policy",
                                content_security_policy(ipc, assets).c_str());
  }
  std::string mime(mime_for(path == "/" ? "/index.html" : path));
  finish_bytes(request, 200, mime.c_str(), bytes, headers);
  g_bytes_unref(bytes);
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<WindowApp*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (view != app->view || !is_our_page(view)) {
    finish_status(request, 403);
    return;
  }
  // The path is the URL-encoded absolute file path after "lv-asset://localhost/".
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string prefix = std::string(kAssetScheme) + "://localhost/";
  if (!starts_with(uri, prefix)) {
    finish_status(request, 403);
    return;
  }
  std::string encoded = uri.substr(prefix.size());
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::optional<std::string_view> range;
  std::string range_value;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(h, "Range")) {
      range_value = r;
      range = range_value;
    }
  }
  AssetAnswer a = resolve_asset(app->ctx, encoded, range);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (!a.content_range.empty()) soup_message_headers_append(headers, "Content-Range", a.content_range.c_str());
  if (a.status != 200 && a.status != 206) {
    GBytes* empty = g_bytes_new_static("", 0);
    finish_bytes(request, a.status, "text/plain", empty, headers);
    g_bytes_unref(empty);
    return;
  }
  // Served from the descriptor the file was judged on, never opened again by path.
  if (::lseek(a.fd->get(), static_cast<off_t>(a.offset), SEEK_SET) < 0) {
    soup_message_headers_unref(headers);
    finish_status(request, 404);
    return;
  }
  GInputStream* stream = g_unix_input_stream_new(a.fd->release(), TRUE);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.length));
  webkit_uri_scheme_response_set_status(res, static_cast<guint>(a.status), nullptr);
  webkit_uri_scheme_response_set_content_type(res, a.mime.c_str());
  webkit_uri_scheme_response_set_http_headers(res, headers);
  webkit_uri_scheme_request_finish_with_response(request, res);
  g_object_unref(res);
  g_object_unref(stream);
}

void stop_close_fallback(WindowApp* app) {
  if (app->close_fallback != 0) {
    g_source_remove(app->close_fallback);
    app->close_fallback = 0;
  }
}

void destroy_window(WindowApp* app) {
  stop_close_fallback(app);
  if (app->window != nullptr) gtk_widget_destroy(app->window);
}

// From the main loop's next turn: a window destroyed from inside one of WebKit's signals or
// callbacks takes its web view along while WebKit still uses it.
void destroy_window_soon(WindowApp* app) {
  g_idle_add(
      [](gpointer p) -> gboolean {
        destroy_window(static_cast<WindowApp*>(p));
        return G_SOURCE_REMOVE;
      },
      app);
}

void handle_shell_command(WindowApp* app, const std::string& cmd, const json& args, std::shared_ptr<Reply> reply) {
  GtkWindow* win = app->window ? GTK_WINDOW(app->window) : nullptr;
  if (cmd == "app_version") {
    reply->resolve(LUMAVESTA_VERSION);
    return;
  }
  if (handle_common_door_command(cmd, args, *reply)) return;
  if (win == nullptr) {
    reply->reject("窗口不存在");
    return;
  }
  if (handle_dialog_command(win, cmd, args, reply)) return;
  if (cmd == "window_minimize") {
    gtk_window_iconify(win);
  } else if (cmd == "window_toggle_maximize") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
  } else if (cmd == "window_is_maximized") {
    reply->resolve(static_cast<bool>(gtk_window_is_maximized(win)));
    return;
  } else if (cmd == "window_close") {
    gtk_window_close(win);
  } else if (cmd == "window_close_held") {
    // The page asks the user first: the window stays, and the next close request is new.
    // A session that is ending waits for nobody.
    if (!app->ending) {
      stop_close_fallback(app);
      app->closing = false;
    }
  } else if (cmd == "window_destroy") {
    reply->resolve(nullptr);
    destroy_window_soon(app);
    return;
  } else if (cmd == "window_start_drag") {
    GdkDisplay* display = gtk_widget_get_display(app->window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    // The page asks once the pointer has moved a few pixels; on a busy machine the
    // button can be up by then. A move begun without it has no release to end it:
    // the window would follow the pointer until the next click.
    GdkModifierType buttons{};
    gdk_device_get_state(pointer, gdk_screen_get_root_window(gtk_widget_get_screen(app->window)), nullptr, &buttons);
    if ((buttons & GDK_BUTTON1_MASK) == 0) {
      reply->resolve(nullptr);
      return;
    }
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // From the press, not from here: the window then keeps the point that was grabbed
    // under the pointer, rather than lagging by the way the pointer went meanwhile.
    if (app->pressed) {
      x = static_cast<gint>(app->press_x);
      y = static_cast<gint>(app->press_y);
    }
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
  } else {
    reply->reject(command_not_found_text(cmd));
    return;
  }
  reply->resolve(nullptr);
}

// The page's message {"t":"release"}: it has written what it held and lets go.
bool is_release(std::string_view text) {
  if (text.size() > 64) return false;
  const json m = json::parse(text, nullptr, false);
  return m.is_object() && m.value("t", "") == "release";
}

// A page that has let go: the window's own operations still run (its buttons,
// its close), a core command is refused, as the page's own bridge refuses it.
void refuse_to_released(WindowApp* app, std::string_view text) {
  const json m = json::parse(text, nullptr, false);
  if (!m.is_object()) return;
  if (m.value("t", "") == "shell") {
    app->session->on_message(text);
  } else if (m.contains("id")) {
    app->outbox.push(app->pages_loaded, dump_compact(json{{"t", "reply"}, {"id", m["id"]}, {"ok", false}, {"error", kDoorTaken}}));
  }
}

void run_page_message(WindowApp* app, std::string_view text) {
  app->session->on_message(text);
  // A main command has answered by now: send it without waiting a main-loop turn.
  app->outbox.flush();
}

void page_message(WindowApp* app, std::string_view text) {
  const std::shared_ptr<WindowPage> page = app->page;
  if (!page || !app->page_lock) {
    run_page_message(app, text);
    return;
  }
  if (page->state == WindowPage::State::Holding && page->stopped()) page->state = WindowPage::State::Released;
  if (is_release(text)) {
    if (page->state != WindowPage::State::Released) bridge_trace("page", "lets go of the data directory");
    page->state = WindowPage::State::Released;
    app->page_lock->let_go(page);
    return;
  }
  switch (page->state) {
    case WindowPage::State::Holding:
      run_page_message(app, text);
      return;
    case WindowPage::State::Released:
      refuse_to_released(app, text);
      app->outbox.flush();
      return;
    case WindowPage::State::Taking:
      page->waiting.emplace_back(text);
      return;
    case WindowPage::State::Fresh:
      break;
  }
  // The page's first message: it takes the data directory, from a page
  // behind another door if one holds it, and its messages run once it has.
  page->state = WindowPage::State::Taking;
  page->waiting.emplace_back(text);
  std::weak_ptr<WindowPage> weak = page;
  app->page_lock->take(page, page->id(), [app, weak] {
    on_main([app, weak] {
      auto p = weak.lock();
      if (!p || p->state != WindowPage::State::Taking) return;
      p->state = WindowPage::State::Holding;
      std::deque<std::string> waiting;
      waiting.swap(p->waiting);
      for (const std::string& m : waiting) {
        if (app->page != p) return;
        page_message(app, m);
      }
    });
  });
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* app = static_cast<WindowApp*>(data);
  if (app->view == nullptr || !is_our_page(app->view) || !app->session) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  app->silent_reopens = 0;
  page_message(app, text);
  g_free(text);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const gchar* uri = webkit_uri_request_get_uri(req);
    if (uri == nullptr || !starts_with(uri, std::string(kPageOrigin) + "/")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Hands a close request to the page's close flow, which flushes its stores and
// destroys the window; `ask` false when the session is ending and nobody may be asked.
void request_page_close(WindowApp* app, bool ask) {
  app->closing = true;
  stop_close_fallback(app);
  bridge_trace("close request", ask ? "may ask" : "asks nothing");
  app->hub.emit(kCloseEvent, ask ? json(nullptr) : json{{"ask", false}});
  app->close_fallback = g_timeout_add_seconds(
      kCloseFallbackSeconds,
      [](gpointer p) -> gboolean {
        auto* a = static_cast<WindowApp*>(p);
        a->close_fallback = 0;
        destroy_window(a);
        return G_SOURCE_REMOVE;
      },
      app);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* app = static_cast<WindowApp*>(data);
  // Without a live page there is nobody to flush: close at once.
  if (!app->page_alive) return FALSE;
  // The page's close flow is flushing: it destroys the window when done, or the
  // fallback does. A second request meanwhile changes nothing.
  if (app->closing) return TRUE;
  request_page_close(app, true);
  return TRUE;
}

// SIGTERM, SIGHUP and SIGINT (a logout, a shutdown, a closed terminal, Ctrl+C in it) end
// the app through the page's close flow, so that its last edits are written; a later
// signal, or one without a page, ends it at once.
gboolean on_end_signal(gpointer data) {
  auto* app = static_cast<WindowApp*>(data);
  const gint64 now = g_get_monotonic_time();
  if (app->ending && now - app->ending_since < kSameEndingUs) return G_SOURCE_CONTINUE;
  if (app->window == nullptr || !app->page_alive || app->ending) {
    g_application_quit(G_APPLICATION(app->gapp));
  } else {
    app->ending = true;
    app->ending_since = now;
    request_page_close(app, false);
  }
  return G_SOURCE_CONTINUE;
}

// The editing items of WebKit's menu, by the names the trace gives them.
constexpr std::pair<WebKitContextMenuAction, const char*> kEditingItems[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "cut"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "copy"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "paste"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, "paste-as-plain-text"},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "delete"},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "select-all"},
    {WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, "insert-emoji"},
    {WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, "input-methods"},
    {WEBKIT_CONTEXT_MENU_ACTION_UNICODE, "unicode"},
    {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, "spelling-guess"},
    {WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, "no-guesses-found"},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, "ignore-spelling"},
    {WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, "learn-spelling"},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR, "ignore-grammar"},
};

const char* editing_item_name(WebKitContextMenuItem* item) {
  WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
  for (const auto& [a, name] : kEditingItems) {
    if (a == action) return name;
  }
  return nullptr;
}

// A text field gets WebKit's menu with its editing items only (no back, reload,
// inspect, open link…); everywhere else there is no menu, as in the page's own guard.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  std::string kept;
  bool after_item = false;
  WebKitContextMenuItem* separator = nullptr;
  for (GList* i = items; i != nullptr; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    if (webkit_context_menu_item_is_separator(item)) {
      // One separator between two kept groups; none at either end.
      if (!after_item || separator != nullptr) {
        webkit_context_menu_remove(menu, item);
      } else {
        separator = item;
      }
      continue;
    }
    const char* name = editing_item_name(item);
    if (name == nullptr) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    kept += kept.empty() ? name : std::string(" ") + name;
    after_item = true;
    separator = nullptr;
  }
  if (separator != nullptr) webkit_context_menu_remove(menu, separator);
  g_list_free(items);
  bridge_trace("context menu", kept);
  return kept.empty() ? TRUE : FALSE;
}

// A bridge session for the document just committed in the view.
void open_page_session(WindowApp* app) {
  const unsigned page = ++app->pages_loaded;
  app->session = std::make_shared<BridgeSession>(
      app->dispatcher, [app, page](std::string text) { app->outbox.push(page, std::move(text)); },
      [app](const std::string& cmd, const json& args, std::shared_ptr<Reply> reply) {
        handle_shell_command(app, cmd, args, std::move(reply));
      },
      BridgeSession::Limits{.unanswered = nullptr,
                            .held = nullptr,
                            .channel = [app, page](std::string text) { app->outbox.push_piece(page, std::move(text)); }});
  app->hub.add(app->session);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* app = static_cast<WindowApp*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  app->page_alive = is_our_page(view);
  open_page_session(app);
  if (app->page_alive) {
    page_loaded(app);
  } else {
    page_ended(app);
  }
}

// The page's process ended on its own (killed, out of memory, a crash of the web
// engine): the window would stay up showing what it last drew, answering nothing. The
// page is loaded again, from what is on disk; what it held unsaved went with its process.
gboolean reopen_page(gpointer data) {
  auto* app = static_cast<WindowApp*>(data);
  if (app->view == nullptr || app->closing || app->page_alive) return G_SOURCE_REMOVE;
  if (++app->silent_reopens > kMaxSilentReopens) {
    std::fputs("lumavesta: the page's process keeps ending before the page starts; the window closes\n", stderr);
    app->exit_code = 1;
    destroy_window(app);
    return G_SOURCE_REMOVE;
  }
  bridge_trace("page reopened", "from disk");
  webkit_web_view_load_uri(app->view, kReopenedPageUrl);
  return G_SOURCE_REMOVE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* app = static_cast<WindowApp*>(data);
  bridge_trace("page process ended", reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                                     : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit"
                                                                                           : "by the app");
  app->page_alive = false;
  page_ended(app);
  // WebKit goes on using the view after this signal's handlers return.
  if (app->closing) {
    destroy_window_soon(app);
  } else {
    g_idle_add(reopen_page, app);
  }
}

GdkPixbuf* load_icon() {
  const EmbeddedFile* icon = find_embedded("/icon-512.png");
  if (icon == nullptr) return nullptr;
  std::string png = embedded_bytes(*icon);
  release_embedded_pages();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The session bus hands a second launch over to the first window, but only on the same
// bus: without one (ssh -X, sudo) a second window on the same data directory would have
// the two pages overwrite each other's stores. The lock beside the data says so; when
// the lock file cannot be had at all, the window opens as it would without it.
bool take_window_lock(WindowApp* app) {
  std::filesystem::path dir;
  try {
    dir = app_data_dir();
  } catch (const std::exception&) {
    return true;
  }
  std::error_code error;
  app->window_lock = FileLock::try_take(dir / "window", &error);
  if (app->window_lock || error) {
    app->page_lock = std::make_unique<PageLock>(app->runtime, dir, "window");
    return true;
  }
  std::fprintf(stderr, "这个数据目录已有 Lumavesta 窗口开着，请切到那个窗口：%s\n", dir.c_str());
  return false;
}

// Once the window first has its size on the screen: if the decorations GTK draws around
// the page (its resize borders) take it past the work area, the page gives up as much.
gboolean fit_first_frame(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* area = static_cast<GdkRectangle*>(data);
  const int over_w = std::max(0, event->width - area->width);
  const int over_h = std::max(0, event->height - area->height);
  if (over_w > 0 || over_h > 0) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    gtk_window_resize(GTK_WINDOW(widget), std::max(1, width - over_w), std::max(1, height - over_h));
  }
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(fit_first_frame), data);
  delete area;
  return FALSE;
}

// The window's first size: 1280 × 820 where the monitor's work area has room for it,
// else no more than that area, so that the page's own title bar and window buttons
// are on the screen (without a window manager nothing else moves or shrinks it).
void set_first_size(GtkWindow* window) {
  int width = 1280;
  int height = 820;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  GdkRectangle area{};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  if (area.width > 0 && area.height > 0) {
    width = std::min(width, area.width);
    height = std::min(height, area.height);
    g_signal_connect(window, "configure-event", G_CALLBACK(fit_first_frame), new GdkRectangle(area));
  }
  gtk_window_set_default_size(window, width, height);
}

// A press puts the page's tooltip away until the pointer moves on: WebKit would keep the
// pressed button's drawn, also over a sheet or the image editor the press opened beneath
// the still pointer (it reads the page's tooltip again only when the pointer moves).
gboolean on_view_motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
  auto* app = static_cast<WindowApp*>(data);
  if (std::abs(e->x_root - app->held_x) + std::abs(e->y_root - app->held_y) > kTooltipHeldPx) {
    app->tooltip_held = false;
  }
  return FALSE;
}

gboolean on_query_tooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer data) {
  // Stopped here, WebKit's own handler does not offer its tooltip.
  if (static_cast<WindowApp*>(data)->tooltip_held) g_signal_stop_emission_by_name(view, "query-tooltip");
  return FALSE;
}

// The folder of the page process's extension (web_process/signals.cpp), beside this
// module in the build as in an install.
std::string web_extensions_dir() {
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&web_extensions_dir), &self) == 0 || self.dli_fname == nullptr) return {};
  return (std::filesystem::path(self.dli_fname).parent_path() / "web-extensions").string();
}

void create_window(WindowApp* app) {
  // The page lives as long as the window, so WebKit's caches (fonts, styles, freed
  // allocator pages) would only grow: its conservative memory release runs at every
  // 30 s check once the page's private memory passes 24 MB, which the mounted frame
  // always does (about 39 MB at rest after a release, a blank page 14). Near what the
  // page holds at the first check (48-50 MB) the release came or not by chance, and
  // without it the page kept about 11 MB more. The limit and the strict and kill
  // thresholds stay WebKit's defaults (3 GB, half of it, none).
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_conservative_threshold(
      memory, 24.0 / webkit_memory_pressure_settings_get_memory_limit(memory));
  // WebKit's own files (site storage, HSTS, media keys, its cache) go with the app's data
  // directory, so a run on another LUMAVESTA_DATA_DIR leaves the default one alone. With no
  // data directory to be found (no HOME) the page's commands say so; WebKit keeps its places.
  WebKitWebsiteDataManager* website_data = nullptr;
  try {
    const std::filesystem::path webkit_dir = app_data_dir_path() / "webkit";
    website_data = webkit_website_data_manager_new("base-data-directory", webkit_dir.c_str(), "base-cache-directory",
                                                   (webkit_dir / "cache").c_str(), nullptr);
  } catch (const std::exception&) {
  }
  auto* context = WEBKIT_WEB_CONTEXT(
      website_data != nullptr
          ? g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, "website-data-manager",
                         website_data, nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  if (website_data != nullptr) g_object_unref(website_data);
  webkit_memory_pressure_settings_free(memory);
  // The page's process outlives a signal to the whole session, so the close flow can
  // still write its last edits.
  const std::string extensions = web_extensions_dir();
  if (!extensions.empty()) webkit_web_context_set_web_extensions_directory(context, extensions.c_str());
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_app_scheme, app, nullptr);
  webkit_web_context_register_uri_scheme(context, kAssetScheme, on_asset_scheme, app, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kAssetScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "lumavesta");
  g_signal_connect(ucm, "script-message-received::lumavesta", G_CALLBACK(on_script_message), app);

  app->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(app->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Tracing also shows the page's console, for diagnosing a page that does not boot.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, bridge_trace_enabled());
  GdkRGBA bg{242 / 255.0, 242 / 255.0, 247 / 255.0, 1.0};
  webkit_web_view_set_background_color(app->view, &bg);
  g_signal_connect(app->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(app->view, "decide-policy", G_CALLBACK(on_decide_policy), app);
  g_signal_connect(app->view, "load-changed", G_CALLBACK(on_load_changed), app);
  g_signal_connect(app->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), app);
  g_signal_connect(app->view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer p) -> gboolean {
                     auto* a = static_cast<WindowApp*>(p);
                     a->tooltip_held = true;
                     a->held_x = e->x_root;
                     a->held_y = e->y_root;
                     if (e->button == 1) {
                       a->press_x = e->x_root;
                       a->press_y = e->y_root;
                       a->pressed = true;
                     }
                     return FALSE;
                   }),
                   app);
  g_signal_connect(app->view, "motion-notify-event", G_CALLBACK(on_view_motion), app);
  g_signal_connect(app->view, "query-tooltip", G_CALLBACK(on_query_tooltip), app);
  g_signal_connect(app->view, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer p) -> gboolean {
                     if (e->button == 1) static_cast<WindowApp*>(p)->pressed = false;
                     return FALSE;
                   }),
                   app);

  watch_file_drops(app->view, {[app] { return app->page_alive && !app->closing; },
                               [app](const json& m) { app->hub.emit(kFileDragEvent, m); }});

  app->window = gtk_application_window_new(app->gapp);
  gtk_widget_set_name(app->window, "main");
  // The page's own background from the window's first frame: until the web view
  // paints, GTK would show its theme's window colour.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "#main { background-color: #F2F2F7; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(app->window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_window_set_title(GTK_WINDOW(app->window), "Lumavesta");
  set_first_size(GTK_WINDOW(app->window));
  // The page draws the title bar and its window buttons. An empty title-bar
  // widget keeps client-side decorations, and with them the resize edges,
  // which an undecorated window would lose.
  GtkWidget* no_titlebar = gtk_event_box_new();
  gtk_widget_set_size_request(no_titlebar, -1, 0);
  gtk_window_set_titlebar(GTK_WINDOW(app->window), no_titlebar);
  g_signal_connect(app->window, "delete-event", G_CALLBACK(on_delete_event), app);
  g_signal_connect(app->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* a = static_cast<WindowApp*>(p);
                     a->window = nullptr;
                     a->view = nullptr;
                     a->page_alive = false;
                     page_ended(a);
                   }),
                   app);
  gtk_container_add(GTK_CONTAINER(app->window), GTK_WIDGET(app->view));

  // The set-up step: before the page can send its first command.
  migrate::migrate_at_start();
  // After the migration, which may move the data directory into place.
  if (!take_window_lock(app)) {
    app->exit_code = 1;
    gtk_widget_destroy(app->window);
    return;
  }
  // X11 carries a window's icons in one property of at most 256 Ki words, and GTK drops
  // every icon from the first one that would pass it: the 512 px icon alone does. The
  // window system gets it at the usual icon sizes instead, largest first, when the
  // window is realised; nothing keeps the pixels afterwards (a GtkWindow would).
  g_signal_connect(app->window, "realize", G_CALLBACK(+[](GtkWidget* window, gpointer) {
                     GdkPixbuf* icon = load_icon();
                     if (icon == nullptr) return;
                     GList* icons = nullptr;
                     for (int size : {16, 32, 48, 64, 128, 256}) {
                       icons = g_list_prepend(icons, gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR));
                     }
                     g_object_unref(icon);
                     gdk_window_set_icon_list(gtk_widget_get_window(window), icons);
                     g_list_free_full(icons, g_object_unref);
                   }),
                   nullptr);
  webkit_web_view_load_uri(app->view, kPageUrl);
  gtk_widget_show_all(app->window);
}

void on_activate(GtkApplication*, gpointer data) {
  auto* app = static_cast<WindowApp*>(data);
  if (app->window != nullptr) {
    app->shell.focus_main();
    return;
  }
  create_window(app);
}

}  // namespace

int run_window(int argc, char** argv) {
  // WebKit's DMA-BUF renderer needs a GPU render node; without one (virtual
  // machines, Xvfb) it paints nothing, so fall back to shared memory.
  if (software_painting()) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // The JS engine's optimising tier compiles a function once it has done 1000 units of
  // work. The page's scripts run in short bursts (a click, a page switch): at five times
  // that, the grid opens as fast and the page's process holds ~2 MiB less of compiled
  // code and profiles. Later still, or with no optimising tier, the grid opens slower.
  // Its top tier waits for 100,000 units: mounting the first page reached that in two
  // small functions, which brought the whole top-tier compiler's code into the page's
  // process (~1 MiB) for its life. At twice that, no function reaches it at start; long
  // computations still do.
  // The page's process inherits these; a value the user set is kept.
  for (const char* name : {"JSC_thresholdForOptimizeAfterWarmUp", "JSC_thresholdForOptimizeAfterLongWarmUp",
                           "JSC_thresholdForOptimizeSoon"}) {
    ::setenv(name, "5000", 0);
  }
  ::setenv("JSC_thresholdForFTLOptimizeAfterWarmUp", "200000", 0);

  auto app = std::make_unique<WindowApp>();
  register_all_commands(app->dispatcher);
  // Docks and task bars find the desktop entry of a window by its WM_CLASS under X11
  // and by the application id under Wayland: both carry the id. People still see the name.
  g_set_prgname(kAppId);
  g_set_application_name("Lumavesta");
  // GTK's own start-up would end the process with a warning that names no way out.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("lumavesta: no display to open the window on; `lumavesta serve` serves the same page to a browser\n",
               stderr);
    return 1;
  }
  app->gapp = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  // GTK's start-up sets the class to the name with a capital first letter; after it,
  // before the window exists, the class becomes the id as it stands.
  g_signal_connect(app->gapp, "startup", G_CALLBACK(+[](GApplication*, gpointer) { gdk_set_program_class(kAppId); }),
                   nullptr);
  g_signal_connect(app->gapp, "activate", G_CALLBACK(on_activate), app.get());
  g_unix_signal_add(SIGTERM, on_end_signal, app.get());
  g_unix_signal_add(SIGHUP, on_end_signal, app.get());
  g_unix_signal_add(SIGINT, on_end_signal, app.get());
  // The window reads no arguments: GLib gets none it would parse (files to
  // open, options), so any launch opens or raises the window.
  char* no_args[] = {argc > 0 ? argv[0] : nullptr, nullptr};
  int status = g_application_run(G_APPLICATION(app->gapp), no_args[0] != nullptr ? 1 : 0, no_args);
  g_object_unref(app->gapp);
  app->runtime.shutdown();
  return status != 0 ? status : app->exit_code;
}

}  // namespace lv::shell
