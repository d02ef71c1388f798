/*
 * Starts programs without waiting for them and asks the desktop's file manager over D-Bus to show
 * a file. Each started child is collected by a task on the runtime's blocking executor. Revealing
 * a file tries the D-Bus call first, on a private connection and main context with a time limit,
 * and falls back to opening the parent folder with xdg-open. Anything that isn't a file goes
 * straight to xdg-open.
 */
#include "platform/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <boost/asio/post.hpp>
#include <gio/gio.h>

#include "core/runtime.hpp"

extern char** environ;

namespace lv {

std::optional<std::string> spawn_detached(Runtime& rt, const std::vector<std::string>& argv) {
  if (std::optional<int> err = spawn_detached_errno(rt, argv)) return std::string(std::strerror(*err));
  return std::nullopt;
}

// Returns nullopt once the program has started; its later exit status is not reported. The
// pointers in cargv borrow from argv, which must stay unchanged until the spawn returns.
std::optional<int> spawn_detached_errno(Runtime& rt, const std::vector<std::string>& argv) {
  if (argv.empty()) return EINVAL;
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end in a null pointer.
  cargv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a terminal's Ctrl-C aimed at us spares it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  // Nothing above 2 goes along, whatever a library left open without
  // close-on-exec: a LAN listener held by the file manager would keep the
  // port from the next start.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], &files, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  // The posix_spawn family returns the error number instead of setting errno.
  if (rc != 0) return rc;
  // Without this wait the exited child would stay a zombie. The wait lasts as long as the child
  // runs, so it is kept off the caller's thread, and a signal that interrupts it merely repeats
  // it.
  asio::post(rt.blocking(), [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return std::nullopt;
}

std::optional<std::string> open_with_system(Runtime& rt, const std::string& target) {
  return spawn_detached(rt, {"xdg-open", target});
}

namespace {

// One ShowItems call, driven on a main context of its own so that the
// whole exchange (connecting included) ends when the time is up.
struct ShowCall {
  // Lives on the stack of show_in_file_manager, which can't return before done is set. Each way
  // through the two callbacks must therefore set it in the end, failures included.
  GCancellable* cancel = nullptr;
  std::string uri;
  GDBusConnection* bus = nullptr;
  bool done = false;
  bool shown = false;
};

void on_shown(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<ShowCall*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  // The reply's content doesn't matter: a non-null reply means that the call succeeded, null that
  // it failed or was cancelled.
  call->shown = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  call->done = true;
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<ShowCall*>(data);
  call->bus = g_dbus_connection_new_for_address_finish(result, nullptr);
  // Without a connection on_shown will never run, so the waiting loop has to be released here.
  if (call->bus == nullptr) {
    call->done = true;
    return;
  }
  const gchar* uris[] = {call->uri.c_str(), nullptr};
  // The -1 selects D-Bus's default timeout; the shared cancellable ends the call earlier when the
  // timer fires first.
  g_dbus_connection_call(call->bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, call->cancel, on_shown, call);
}

// The session bus's address, without starting a bus when there is none.
std::string session_bus_address() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') return env;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
    std::string socket = std::string(run) + "/bus";
    if (::access(socket.c_str(), F_OK) == 0) {
      // Characters with a meaning in D-Bus addresses get escaped. With
      // XDG_RUNTIME_DIR=/run/user/1000 the result is "unix:path=/run/user/1000/bus".
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return {};
}

}  // namespace

// Blocks the calling thread for the exchange. False covers each failure alike: no bus address, a
// path that can't become a URI (a relative one, for example), no connection, an error reply or a
// timeout.
bool show_in_file_manager(const std::string& path, int timeout_ms) {
  const std::string address = session_bus_address();
  if (address.empty()) return false;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return false;
  ShowCall call;
  call.uri = uri;
  g_free(uri);
  call.cancel = g_cancellable_new();

  GMainContext* context = g_main_context_new();
  // Pushed before the connection is started, so that both callbacks arrive on this context and not
  // on a loop the thread already has.
  g_main_context_push_thread_default(context);
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
  g_source_set_callback(
      timer, [](gpointer cancel) { g_cancellable_cancel(static_cast<GCancellable*>(cancel)); return G_SOURCE_REMOVE; },
      call.cancel, nullptr);
  g_source_attach(timer, context);
  // A connection of our own, read from the environment each time; it is
  // closed again below.
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, call.cancel, on_connected, &call);
  while (!call.done) g_main_context_iteration(context, TRUE);
  // The timer holds the cancellable as a plain pointer, so it is removed before that is released.
  g_source_destroy(timer);
  g_source_unref(timer);
  if (call.bus != nullptr) {
    g_dbus_connection_close_sync(call.bus, nullptr, nullptr);
    g_object_unref(call.bus);
  }
  g_object_unref(call.cancel);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return call.shown;
}

std::optional<int> reveal_in_folder(Runtime& rt, const std::string& path, bool is_file) {
  if (!is_file) return spawn_detached_errno(rt, {"xdg-open", path});
  if (show_in_file_manager(path)) return std::nullopt;
  // For "/a/b.txt" this opens "/a": the file isn't selected, but its folder is shown.
  return spawn_detached_errno(rt, {"xdg-open", std::filesystem::path(path).parent_path().string()});
}

}  // namespace lv
