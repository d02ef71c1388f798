/*
 * Calls commands through the harness and checks the replies: exact name lookup, the wording of
 * argument errors, what a thrown exception may reveal, key order, and scheduling. The fixture
 * starts from an empty command table and registers two main commands; a test that needs others
 * adds them before calling them. Main commands and tasks share that table, but main commands are
 * expected to run singly on one thread, while a task may stay suspended without holding them up.
 * The scheduling tests prove this with a stalled connection and with a log of run order and thread
 * ids.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/dispatcher.hpp"
#include "support/command_harness.hpp"

namespace lv {
namespace {

using test::CommandHarness;

// Argument errors quote `record_name`, as in "expected struct Sample". The braces in `read`
// evaluate left to right, so `id` is read before `createdAt`: {"id":"x"} gets past the first and
// fails with "missing field `createdAt`".
struct Sample {
  static constexpr const char* record_name = "Sample";
  std::string id;
  std::int64_t at;
  static Sample read(RecordReader& r) { return {r.text("id"), r.i64("createdAt")}; }
};

// A table of argument kinds, read in this order.
json read_all(AppContext&, const Args& a) {
  json out;
  out["url"] = a.text("url");
  out["flag"] = a.boolean("flag");
  // The default stands in only for an absent or null value; -1 or 1.5 is still an error and does
  // not become 0.
  out["max"] = a.opt_u64("max").value_or(0);
  out["ids"] = a.text_list("ids");
  // Only the id goes into the result, but the whole record is read first, so a bad `createdAt`
  // still fails the call.
  out["entry"] = a.record<Sample>("entry").id;
  out["note"] = a.opt_text("note").value_or("none");
  return out;
}

// `dir` is declared before `h`, so the folder exists before the harness is built and is removed
// after the harness is gone.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : h(/*empty_table=*/true) {
    h.dispatcher().add_main("echo", [this](AppContext&, const Args& a) -> json {
      ++echo_runs;
      // An absent `value` comes back as null, so a call without arguments still succeeds.
      return a.opt_json("value").value_or(nullptr);
    });
    h.dispatcher().add_main("kinds", read_all);
  }
  test::TempDataDir dir;
  CommandHarness h;
  // Raised inside the handler, so it shows whether a call reached `echo` at all, which the reply
  // alone cannot.
  int echo_runs = 0;
};

// Near misses in case, spaces and line ends must not be trimmed or folded into `echo`. The name is
// quoted as it came: the empty one gives "Command  not found", with two spaces.
TEST_F(DispatcherTest, NamesMatchExactlyAndUnknownOnesRunNothing) {
  for (std::string name : {"Echo", "echo ", " echo", "", "ECHO", "echo\n"}) {
    auto r = h.call(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.error, "Command " + name + " not found");
  }
  // Checked before the first correct call, which would raise the count.
  EXPECT_EQ(echo_runs, 0);
  auto r = h.call("echo", {{"value", {1, "二"}}, {"extra", true}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, json({1, "二"}));
  EXPECT_TRUE(h.call("echo", json::object()).value.is_null());
}

TEST_F(DispatcherTest, ArgumentErrorsCarryTheBridgeTexts) {
  const json good = {{"url", "u"}, {"flag", true}, {"max", 3}, {"ids", {"a"}},
                     {"entry", {{"id", "x"}, {"createdAt", 5}}}};
  // Each case starts from a fresh copy of `good` with one argument changed, so the reads ahead of
  // it succeed and the error can only come from that argument.
  auto with = [&](const char* key, json v) {
    json a = good;
    a[key] = std::move(v);
    return a;
  };
  // Two changes at once show which of two faults is reported, and let one call carry both a null
  // optional and an unknown key.
  auto with2 = [&](const char* k1, json v1, const char* k2, json v2) {
    json a = good;
    a[k1] = std::move(v1);
    a[k2] = std::move(v2);
    return a;
  };
  auto without = [&](const char* key) {
    json a = good;
    a.erase(key);
    return a;
  };
  const std::string pre = "invalid args `";
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {without("url"), pre + "url` for command `kinds`: command kinds missing required key url"},
      {with("url", 5), pre + "url` for command `kinds`: invalid type: integer `5`, expected a string"},
      {with("url", nullptr), pre + "url` for command `kinds`: invalid type: null, expected a string"},
      {with("flag", "yes"), pre + "flag` for command `kinds`: invalid type: string \"yes\", expected a boolean"},
      {with("max", -1), pre + "max` for command `kinds`: invalid value: integer `-1`, expected u64"},
      {with("max", 1.5), pre + "max` for command `kinds`: invalid type: floating point `1.5`, expected u64"},
      {with("ids", "a"), pre + "ids` for command `kinds`: invalid type: string \"a\", expected a sequence"},
      {with("ids", {"a", 2}), pre + "ids` for command `kinds`: invalid type: integer `2`, expected a string"},
      {with("entry", {{"id", "x"}}), pre + "entry` for command `kinds`: missing field `createdAt`"},
      {with("entry", {{"id", "x"}, {"createdAt", 1.5}}),
       pre + "entry` for command `kinds`: invalid type: floating point `1.5`, expected i64"},
      {with("entry", json::array()), pre + "entry` for command `kinds`: invalid type: sequence, expected struct Sample"},
      {with("note", 7), pre + "note` for command `kinds`: invalid type: integer `7`, expected a string"},
      // Read in table order: the first bad argument is the one reported.
      {with2("url", 1, "flag", 2), pre + "url` for command `kinds`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = h.call("kinds", c.args);
    EXPECT_FALSE(r.ok) << c.args.dump();
    EXPECT_EQ(r.error, c.error) << c.args.dump();
  }
  // Optional arguments: absent and null are both none; extra keys are ignored.
  auto r = h.call("kinds", with2("max", nullptr, "unknown", 1));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["max"], 0);
  EXPECT_EQ(r.value["note"], "none");
}

// A json object holds a key only once, so the repeated field has to be sent as raw text.
TEST_F(DispatcherTest, RepeatedRecordFieldIsRefused) {
  auto r = h.call_raw("kinds",
                      R"({"url":"u","flag":true,"ids":[],"entry":{"id":"a","id":"b","createdAt":1}})");
  EXPECT_EQ(r.error, "invalid args `entry` for command `kinds`: duplicate field `id`");
  // A repeated top-level key keeps the last value, as any JSON reader does.
  r = h.call_raw("echo", R"({"value":1,"value":2})");
  EXPECT_EQ(r.value, 2);
}

TEST_F(DispatcherTest, FaultsOutsideCommandErrorsAreMaskedAndRepliedOnce) {
  h.dispatcher().add_main("boom", [](AppContext&, const Args&) -> json {
    throw std::runtime_error("failed with key sk-abcdefghijklmnop1234");
  });
  auto r = h.call("boom");
  EXPECT_FALSE(r.ok);
  // Only the absence of the key's tail is checked; the wording of the masked text is left open.
  EXPECT_EQ(r.error.find("abcdefghijklmnop1234"), std::string::npos) << r.error;
  h.dispatcher().add_task("boom_task", [](AppContext&, const Args&) -> asio::awaitable<json> {
    throw CommandError("任务失败：原因");
    // Never reached, but it makes the lambda a coroutine: without it the throw would happen in the
    // plain call, before there was anything to await.
    co_return nullptr;
  });
  r = h.call("boom_task");
  EXPECT_EQ(r.error, "任务失败：原因");
}

// A record built as ordered JSON keeps its key order in the text the page
// receives, from a main command and from a task; a reply that reads json
// gets the same value.
TEST_F(DispatcherTest, OrderedRecordsKeepTheirKeyOrderToThePage) {
  const ordered_json record = {{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}};
  h.dispatcher().add_main("ordered_main", [record](AppContext&, const Args&) { return record; });
  h.dispatcher().add_task("ordered_task",
                          [record](AppContext&, const Args&) -> asio::awaitable<ordered_json> { co_return record; });
  for (const char* name : {"ordered_main", "ordered_task"}) {
    // The envelope's own keys are in alphabetical order (id, ok, t, value), while inside `value`
    // zeta stays ahead of alpha and b ahead of a.
    EXPECT_EQ(h.call_bridge(name, "{}").reply_text,
              R"({"id":1,"ok":true,"t":"reply","value":{"zeta":1,"alpha":{"b":2,"a":1}}})")
        << name;
    auto r = h.call(name);
    ASSERT_TRUE(r.ok) << name;
    // Converting the record to plain json gives up its order, so this compares keys and values
    // only.
    EXPECT_EQ(r.value, json(record)) << name;
  }
}

// A task waiting on a server that never answers must not hold up main
// commands, and tasks reply in completion order, not call order.
TEST_F(DispatcherTest, TasksNeverDelayMainCommands) {
  namespace ip = asio::ip;
  asio::io_context server_io;
  // Port 0 lets the system pick a free one; the number is read back below for the task to connect
  // to.
  ip::tcp::acceptor acceptor(server_io, {ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  ip::tcp::socket accepted(server_io);
  acceptor.async_accept(accepted, [](boost::system::error_code) {});
  std::thread server([&] { server_io.run(); });

  std::promise<void> release;
  // A shared future can be copied into the handler, which a plain one cannot.
  auto released = release.get_future().share();
  h.dispatcher().add_task("slow", [port, released](AppContext& ctx, const Args&) -> asio::awaitable<json> {
    ip::tcp::socket sock(ctx.runtime().io());
    co_await sock.async_connect({ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    // The server never writes; wait until the test lets go.
    while (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // Waiting on a timer suspends the coroutine and gives its thread back; blocking on the
      // future would hold a runtime thread until the release.
      asio::steady_timer t(ctx.runtime().io(), std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return "slow done";
  });
  h.dispatcher().add_task("quick", [](AppContext&, const Args&) -> asio::awaitable<json> { co_return "quick"; });

  // `call` returns only with the reply, so the slow one needs a thread of its own while this one
  // goes on.
  auto slow = std::async(std::launch::async, [&] { return h.call("slow"); });
  for (int i = 0; i < 50; ++i) {
    auto r = h.call("echo", {{"value", i}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, i);
  }
  EXPECT_EQ(h.call("quick").value, "quick");
  // By now fifty echoes and the quick task have been answered; a zero wait that times out shows
  // the slow call is still open.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the slow task finished before it was released";
  release.set_value();
  EXPECT_EQ(slow.get().value, "slow done");
  // Stopping makes `run` return even if no connection was ever accepted, so the join cannot hang.
  server_io.stop();
  server.join();
}

// Main commands run one after another, in the order they were dispatched,
// on the one thread of the main executor: neither the door's thread nor a
// pool, however quickly the calls come and whatever kind of reply they give.
TEST_F(DispatcherTest, MainCommandsRunInDispatchOrderOneAtATimeOnTheirOwnThread) {
  struct Run {
    int index;
    std::thread::id thread;
  };
  // Guards `runs` and `replies`; the two counters below are atomic because bodies would touch them
  // at the same time if the rule under test were broken.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Run> runs;
  int replies = 0;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  // Both commands share this body, so their runs land in one list. `now` counts the caller itself:
  // it is 1 when the body runs alone and 2 if another is still inside. The sleep comes before the
  // lock, so a call running in parallel could overtake and spoil the order.
  auto body = [&](const Args& a) {
    const int now = ++inside;
    most_inside = std::max(most_inside.load(), now);
    const int index = static_cast<int>(a.u64("index"));
    // Every few calls one takes a while: calls behind it must wait for it.
    if (index % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      std::lock_guard lock(mu);
      runs.push_back({index, std::this_thread::get_id()});
    }
    --inside;
    return index;
  };
  h.dispatcher().add_main("order", [&](AppContext&, const Args& a) -> json { return body(a); });
  h.dispatcher().add_main_text("order_text", [&](AppContext&, const Args& a) { return std::to_string(body(a)); });

  // Every outcome counts as a reply, a rejection too, so a failing command shows up in the
  // comparisons below rather than as a timeout.
  class CountingReply : public Reply {
   public:
    explicit CountingReply(std::function<void()> done) : done_(std::move(done)) {}
    void resolve(const json&) override { done_(); }
    void resolve_text(std::string) override { done_(); }
    void reject(const std::string&) override { done_(); }

   private:
    std::function<void()> done_;
  };
  constexpr int kCalls = 96;
  for (int i = 0; i < kCalls; ++i) {
    auto reply = std::make_shared<CountingReply>([&] {
      std::lock_guard lock(mu);
      ++replies;
      cv.notify_all();
    });
    ParsedJson args{json{{"index", static_cast<std::uint64_t>(i)}}, std::make_shared<DuplicateKeys>()};
    // Calls 0, 3, 6 and so on use the text command, so the two kinds alternate in one queue and
    // neither may overtake the other.
    ASSERT_TRUE(h.dispatcher().dispatch(Invocation{i % 3 == 0 ? "order_text" : "order", std::move(args), reply, nullptr}));
  }
  std::thread::id main_thread;
  // Done before `mu` is taken: the commands queued on that thread need the mutex to finish.
  h.on_main_executor([&] { main_thread = std::this_thread::get_id(); });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return replies == kCalls; }));
  std::vector<int> order;
  std::set<std::thread::id> threads;
  for (const auto& r : runs) {
    order.push_back(r.index);
    threads.insert(r.thread);
  }
  // One run on another thread would add a second id and break the equality.
  EXPECT_EQ(threads, std::set<std::thread::id>{main_thread});
  std::vector<int> dispatched(kCalls);
  for (int i = 0; i < kCalls; ++i) dispatched[i] = i;
  EXPECT_EQ(order, dispatched);
  EXPECT_NE(main_thread, std::this_thread::get_id());
  EXPECT_EQ(most_inside.load(), 1);
}

}  // namespace
}  // namespace lv
