// library_reveal: folders open with xdg-open, files are shown selected by the
// file manager on the session bus, or their folder opens.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "library_fixture.hpp"
#include "support/child_process.hpp"
#include "support/scoped_env.hpp"

namespace lv {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// A session bus of the test's own, with nothing to start on demand.
class PrivateBus {
 public:
  // The config lists no service folders, so the bus can start nothing by itself. With --nofork the
  // daemon stays the very process that daemon_ holds, and --print-address makes it write its
  // address as its first line. Reading that line also waits until the bus is listening. If no line
  // comes, the address stays empty, which both tests check before they go on.
  explicit PrivateBus(const fs::path& dir) {
    spit(dir / "bus.conf",
         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:tmpdir=" +
             dir.string() +
             "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    daemon_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--print-address"});
    address_ = daemon_->read_line().value_or("");
  }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<test::ChildProcess> daemon_;
  std::string address_;
};

// Owns org.freedesktop.FileManager1 on the bus and records what it is asked
// to show.
class FakeFileManager {
 public:
  // A `silent` one takes each request and never answers it.
  explicit FakeFileManager(const std::string& address, bool silent = false)
      : silent_(silent), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    // Started in the body, not in the initialiser list: mu_, cv_ and state_ are declared after
    // thread_ and would not exist yet when run() calls settle().
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mu_);
    // The predicate covers a thread that settled before the wait began. After 20 seconds without a
    // result state_ is still 0, and ready() answers false.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return state_ != 0; });
  }
  ~FakeFileManager() {
    // Queued on the loop's own context: it ends the loop even when the
    // thread has not reached it yet.
    GSource* quit = g_idle_source_new();
    // The callback returns G_SOURCE_REMOVE, so it fires once. Attaching takes a reference of its
    // own, which is why ours can be dropped straight after.
    g_source_set_callback(
        quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    // The join comes before the two unrefs because run() uses the loop and the context up to its
    // last line.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool ready() {
    std::lock_guard lock(mu_);
    return state_ == 1;
  }
  // Hands out a copy made under the lock, since the handler appends to shown_ on the loop's
  // thread.
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  void run(const std::string& address) {
    // GDBus delivers method calls and name callbacks to the context that is the thread's default
    // at registration. Pushing ours first brings them to loop_; otherwise they would go to the
    // global context, which nothing here runs.
    g_main_context_push_thread_default(context_);
    // The message-bus flag makes the connection say hello to the daemon and get a unique name,
    // without which it could own no well-known name. A failure gives null, handled below.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startupId' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          gchar** uris = nullptr;
          const gchar* startup = nullptr;
          // "^as" allocates a string array that g_strfreev must free, while "&s" only borrows a
          // pointer into params and must not be freed.
          g_variant_get(params, "(^as&s)", &uris, &startup);
          auto* me = static_cast<FakeFileManager*>(self);
          {
            std::lock_guard lock(me->mu_);
            // Recorded before the reply goes out, so a caller that has its answer already finds
            // its items in shown().
            for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) me->shown_.push_back(*u);
          }
          g_strfreev(uris);
          if (me->silent_) {
            // The invocation is kept for run() to finish later. Only the loop's thread touches
            // unanswered_, so it needs no lock.
            me->unanswered_.push_back(inv);
          } else {
            g_dbus_method_invocation_return_value(inv, nullptr);
          }
        },
        nullptr, nullptr, {}};
    guint owner = 0;
    // The object is registered before the name is requested, so whoever sees the name owned can
    // already call ShowItems. Any failure settles at once with -1 and spares the constructor its
    // 20 seconds.
    if (bus != nullptr && node != nullptr &&
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr) != 0) {
      owner = g_bus_own_name_on_connection(
          bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeFileManager*>(self)->settle(1); },
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeFileManager*>(self)->settle(-1); },
          this, nullptr);
    } else {
      settle(-1);
    }
    // Runs after a failure too, until the destructor's quit source ends it.
    g_main_loop_run(loop_);
    // Replying uses up each held invocation, and it must happen while the connection is still
    // referenced.
    for (GDBusMethodInvocation* inv : unanswered_) g_dbus_method_invocation_return_value(inv, nullptr);
    if (owner != 0) g_bus_unown_name(owner);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
  }
  // The first result stands: a name lost after it was owned does not turn 1 into -1.
  void settle(int state) {
    std::lock_guard lock(mu_);
    if (state_ == 0) state_ = state;
    cv_.notify_all();
  }

  bool silent_;
  std::vector<GDBusMethodInvocation*> unanswered_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;  // 1 owned, -1 failed
  std::vector<std::string> shown_;
};

class LibraryRevealTest : public test::LibraryTest {
 protected:
  void SetUp() override {
    use_root(root);
    fs::create_directories(root / "a");
    spit(root / "a" / "pic.png", "x");
    fs::create_directories(scratch.path() / "bin");
    // The stub appends its arguments as one line, so lines from earlier calls stay and the tests
    // can count them.
    spit(scratch.path() / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$LV_REVEAL_LOG\"\n");
    // The stub needs the execute bit to be launched in place of a real xdg-open further along
    // PATH.
    fs::permissions(scratch.path() / "bin" / "xdg-open", fs::perms::owner_all);
  }

  // The lines the stub opener wrote, once there are `n` of them (the opener
  // runs on its own; the wait is bounded).
  std::vector<std::string> opened(std::size_t n) {
    std::vector<std::string> lines;
    // At most 400 rounds of 25 ms, about 10 seconds. On timeout the shorter list is returned and
    // the caller's comparison fails.
    for (int i = 0; i < 400; ++i) {
      lines.clear();
      std::string text = slurp(log);
      // Only text ended by a newline counts, so a line still being written is left for the next
      // round.
      for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
      }
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return lines;
  }

  // Declared before log_env, whose initialiser reads it.
  fs::path log = scratch.path() / "opened.log";
  test::ScopedEnv log_env{"LV_REVEAL_LOG", log.string()};
  test::ScopedEnv path_env{"PATH", (scratch.path() / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(LibraryRevealTest, FoldersOpenAndFilesAreShown) {
  PrivateBus bus(scratch.path());
  ASSERT_FALSE(bus.address().empty());
  test::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", bus.address());

  ok("library_reveal", {{"relative", "a"}});
  ok("library_reveal", {{"relative", ""}});
  // No file manager on the bus: the file's folder opens.
  ok("library_reveal", {{"relative", "a/pic.png"}});
  // Each opener runs on its own, so their lines come in any order.
  std::vector<std::string> lines = opened(3);
  // The root's path is a prefix of its folder "a", so it sorts first whatever order the openers
  // finished in.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{root.string(), (root / "a").string(), (root / "a").string()}));

  FakeFileManager manager(bus.address());
  ASSERT_TRUE(manager.ready());
  ok("library_reveal", {{"relative", "a/pic.png"}});
  // Read without waiting: the test counts on the command having had its reply, and the handler
  // records before replying.
  EXPECT_EQ(manager.shown(), (std::vector<std::string>{"file://" + (root / "a" / "pic.png").string()}));
  ok("library_reveal", {{"relative", "a"}});
  // The file went to the file manager alone: one more folder line.
  lines = opened(4);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{root.string(), (root / "a").string(), (root / "a").string(),
                                             (root / "a").string()}));

  EXPECT_EQ(fails("library_reveal", {{"relative", "a/none.png"}}), "文件不存在");
  // PATH now names a folder that does not exist, so no opener is found and the system's "No such
  // file" text ends the message.
  test::ScopedEnv no_opener("PATH", (scratch.path() / "nothing").string());
  EXPECT_EQ(fails("library_reveal", {{"relative", "a"}}), "无法打开文件夹: No such file or directory (os error 2)");
}

TEST_F(LibraryRevealTest, AFileManagerThatNeverAnswersFallsBackToTheFolder) {
  PrivateBus bus(scratch.path());
  ASSERT_FALSE(bus.address().empty());
  test::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  FakeFileManager manager(bus.address(), /*silent=*/true);
  ASSERT_TRUE(manager.ready());
  ok("library_reveal", {{"relative", "a/pic.png"}});
  // Exactly one request arrived, so the fallback below follows a real attempt that was not
  // repeated.
  EXPECT_EQ(manager.shown().size(), 1u);
  EXPECT_EQ(opened(1), (std::vector<std::string>{(root / "a").string()}));
}

}  // namespace
}  // namespace lv
