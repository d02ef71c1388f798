/*
 * Drives the relay_stream command end to end against local servers and checks the ordered messages
 * it puts on its channel: a status, the data events, then done or one error. Tests that need only
 * the outcome block in the fixture's stream(), while those that cancel, replace or hold back a
 * stream use RunningStream to act in the middle. The scripted loopback server covers proper HTTP
 * with delays, and the raw server covers broken connections. The key and the channel config have
 * to be stored before a stream starts.
 */
#include "relay/stream.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/credential_env.hpp"
#include "platform/credentials.hpp"
#include "relay/channel.hpp"
#include "relay/raw_server.hpp"
#include "support/command_harness.hpp"
#include "support/loopback_server.hpp"

using namespace lv;
using namespace std::chrono_literals;
using lv::test::CallResult;
using lv::test::LoopbackServer;
using lv::test::ScriptedResponse;
using lv::test::StreamChunk;

namespace {

using lv::test::answer;

// SetUp stores it as the relay's key; the tests then expect it in the Authorization header and
// search the log and the error messages to see that it does not turn up there.
const std::string kKey = "sk-stream-test-key-99";

// These four build the complete expected messages. They are compared as whole JSON values, so an
// additional field in a message fails a test as well.
json status(int s) { return json{{"type", "status"}, {"status", s}}; }
json data(const std::string& d) { return json{{"type", "data"}, {"data", d}}; }
json done() { return json{{"type", "done"}}; }
json error(const std::string& m) { return json{{"type", "error"}, {"message", m}}; }

// A stream started without waiting for its reply, so that the test can act
// while it runs.
class RunningStream {
 public:
  // Collects what the stream sends. The mutex guards messages, which the test thread reads while
  // the stream may still be appending; each send wakes wait_for so that it counts again.
  class Events : public Channel {
   public:
    void send(const json& m) override {
      std::lock_guard lock(mu);
      messages.push_back(m);
      cv.notify_all();
    }
    // As a page that leaves too much unread holds its streams back.
    bool held() const override { return hold; }
    // Atomic because held() and release() touch it without taking mu.
    std::atomic<bool> hold{false};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<json> messages;
  };
  // Turns the command's reply into a future. A promise takes one value, so a second resolve or
  // reject would throw. The channel part of the result stays empty here and is filled in by
  // finish().
  class Result : public Reply {
   public:
    void resolve(const json& v) override { p.set_value({true, v, {}, {}}); }
    void reject(const std::string& t) override { p.set_value({false, nullptr, t, {}}); }
    std::promise<CallResult> p;
  };

  RunningStream(Dispatcher& d, const json& args, bool held = false)
      : events_(std::make_shared<Events>()), reply_(std::make_shared<Result>()) {
    // Set before the dispatch, so the stream cannot find the channel open for a moment at its
    // start.
    events_->hold = held;
    future_ = reply_->p.get_future();
    // The callback captures its own shared pointer rather than this, so the channel it hands out
    // does not depend on the RunningStream object being alive.
    auto events = events_;
    d.dispatch_or_reject(Invocation{"relay_stream", parse_json_tracking_duplicates(args.dump()), reply_,
                                    [events](std::string_view, const json*) -> ChannelPtr { return events; }});
  }
  // Waits until `n` messages have arrived.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    // The count includes the status message, so waiting for 2 means the status and the first
    // event. It returns at once if they are already there, and false when the time runs out.
    std::unique_lock lock(events_->mu);
    return events_->cv.wait_for(lock, timeout, [&] { return events_->messages.size() >= n; });
  }
  // Wakes nobody: the change is noticed when held() is next asked.
  void release() { events_->hold = false; }
  // Can be called once per stream, since get() empties the future. A stream that does not end in
  // time throws, which fails the test instead of blocking it for good.
  CallResult finish(std::chrono::milliseconds timeout = 20s) {
    if (future_.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("stream did not end");
    CallResult r = future_.get();
    // The copy is made after the reply has arrived, so it holds what was sent before the command
    // resolved. The lock is still needed, because the reply does not by itself stop a later send.
    std::lock_guard lock(events_->mu);
    r.channel = events_->messages;
    return r;
  }

 private:
  std::shared_ptr<Events> events_;
  std::shared_ptr<Result> reply_;
  std::future<CallResult> future_;
};

// The id is what relay_stream_cancel refers to later, and two streams given the same one compete
// for it.
json stream_args(const std::string& id, const std::string& path = "/chat/completions") {
  return json{{"requestId", id}, {"method", "POST"}, {"path", path}, {"body", {{"stream", true}, {"model", "m"}}}};
}

// The code can be changed to send an error status with the same chunked body. The delays in the
// chunks decide where the client sees the body cut.
ScriptedResponse sse(std::vector<StreamChunk> chunks, int code = 200) {
  ScriptedResponse r;
  r.status = code;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.chunks = std::move(chunks);
  return r;
}

}  // namespace

// Gives each test its own data directory, a stored relay key and a command harness. A test starts
// its server, calls use_base with the address and then streams.
class RelayStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the first write_secret, so the key goes to the test credentials.
    test::select_test_credentials();
    write_secret("custom-default", kKey);
  }
  void TearDown() override {
    delete_secret("custom-default");
    // The limit is set through a free function and not kept in the fixture, so the short values of
    // some tests would otherwise carry over into the next one.
    set_stream_idle_timeout_for_tests(0ms);
  }
  // The config is looked up on each call, so a test can move to another server between two streams
  // by calling this again.
  void use_base(const std::string& base_url) {
    ChannelConfig c;
    c.base_url = base_url;
    write_channel_config(c);
  }
  // Blocks until the command replies, for up to 30 seconds, and returns the reply together with
  // the channel's messages.
  CallResult stream(const std::string& id, const std::string& path = "/chat/completions") {
    return h_.call("relay_stream", stream_args(id, path), 30s);
  }

  // Declared before the harness, so the directory exists before the harness is built and is
  // removed after it is gone.
  test::TempDataDir data_;
  test::CommandHarness h_;
};

TEST_F(RelayStream, EventsFollowTheBodyWhateverItsChunks) {
  struct Case {
    const char* label;
    ScriptedResponse response;
    std::vector<json> events;
  };
  // The 30 ms pauses make the halves of a split arrive apart, for example "data: x\r\n\r" and then
  // "\n". Rows with a status outside 2xx expect the body joined into one error and no done after
  // it; a 2xx body without data lines gives just status and done.
  const std::vector<Case> cases = {
      {"one chunk", sse({{0ms, "data: a\n\ndata: b\n\n"}}), {status(200), data("a"), data("b"), done()}},
      {"split inside the blank line", sse({{0ms, "data: a\n"}, {30ms, "\ndata: b\n\n"}}),
       {status(200), data("a"), data("b"), done()}},
      {"CR LF", sse({{0ms, "data: x\r\n\r"}, {30ms, "\n"}}), {status(200), data("x"), done()}},
      {"comments and fields", sse({{0ms, ": keep-alive\n\nevent: ping\ndata: {\"k\":1}\nid: 7\n\n"}}),
       {status(200), data("{\"k\":1}"), done()}},
      {"multi-line data", sse({{0ms, "data: one\n"}, {30ms, "data: two\n\n"}}), {status(200), data("one\ntwo"), done()}},
      {"tail without a blank line", sse({{0ms, "data: a\n\n"}, {30ms, "data: tail"}}),
       {status(200), data("a"), data("tail"), done()}},
      {"end marker", sse({{0ms, "data: {\"c\":1}\n\n"}, {10ms, "data: [DONE]\n\n"}}),
       {status(200), data("{\"c\":1}"), data("[DONE]"), done()}},
      {"a 2xx body that is not SSE", answer(200, {{"Content-Type", "application/json"}}, "{\"id\":1}"),
       {status(200), done()}},
      {"non-2xx body is the error", answer(401, {}, "{\"error\":{\"message\":\"bad key\"}}"),
       {status(401), error("{\"error\":{\"message\":\"bad key\"}}")}},
      {"non-2xx streamed body", sse({{0ms, "overloaded "}, {20ms, "try later"}}, 503),
       {status(503), error("overloaded try later")}},
      {"non-2xx with an empty body", answer(429, {}, ""), {status(429), error("")}},
  };
  LoopbackServer server;
  use_base(server.base_url() + "/v1");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    // Each row has its own route and request id, so a row cannot be answered by the response of an
    // earlier one.
    const std::string path = "/case" + std::to_string(i);
    server.route("POST", "/v1" + path, cases[i].response);
    const CallResult r = stream("case-" + std::to_string(i), path);
    // The command resolves with null for 401, 429 and 503 too. An HTTP failure is reported through
    // the channel, and the reply only says that the stream has ended.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, json(nullptr));
    EXPECT_EQ(r.channel, cases[i].events);
  }
}

TEST_F(RelayStream, SendsTheRequestOnceAndLogsIt) {
  LoopbackServer server;
  server.route("POST", "/v1/chat/completions", answer(500, {}, "no"));
  use_base(server.base_url() + "/v1");
  // The path has no leading slash, yet it must reach the route /v1/chat/completions, so joining it
  // to the base adds the slash.
  const CallResult r = h_.call("relay_stream",
                               {{"requestId", "s1"},
                                {"method", "POST"},
                                {"path", "chat/completions"},
                                {"body", json::parse(R"({"stream":true,"model":"m","messages":[{"role":"user","content":"hi"}]})")},
                                {"channel", "relay"}},
                               30s);
  ASSERT_TRUE(r.ok) << r.error;
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u) << "a stream is never retried";
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kKey);
  EXPECT_EQ(reqs[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The body is parsed and written out again, which sorts its keys: stream, model, messages goes
  // in and messages, model, stream comes out.
  EXPECT_EQ(reqs[0].body, R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true})");

  std::ifstream log(data_.path() / "logs" / "app.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  // The log line keeps the path as the caller gave it, without the base URL or an added slash.
  EXPECT_NE(text.find("[info] relay_stream POST chat/completions\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(kKey), std::string::npos);
}

TEST_F(RelayStream, FailuresBeforeTheRequestRejectWithoutEvents) {
  struct Case {
    const char* label;
    json args;
    std::string error;
  };
  // Starts from arguments that are otherwise valid, so the method is the one thing left to refuse.
  json bad_method = stream_args("x");
  bad_method["method"] = "BAD METHOD";
  const std::vector<Case> cases = {
      {"bad method", bad_method, "不支持的 HTTP 方法"},
  };
  // A well-formed base URL lets the target resolve, so the row's error has to come from the method
  // check that follows.
  use_base("http://127.0.0.1:9");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const CallResult r = h_.call("relay_stream", c.args, 30s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    // A rejected command must leave the channel empty, unlike an HTTP or transport failure, which
    // resolves and reports there.
    EXPECT_TRUE(r.channel.empty());
  }
  // Without the file the next stream fails while its target is being resolved, one step before the
  // log line. The log should then hold the bad method's line and none for the POST.
  std::filesystem::remove(data_.path() / "channel.json");
  const CallResult r = stream("y");
  EXPECT_EQ(r.error, "尚未配置 Base URL");
  EXPECT_TRUE(r.channel.empty());
  std::ifstream log(data_.path() / "logs" / "app.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("relay_stream BAD METHOD /chat/completions"), std::string::npos) << "logged before the method check";
  EXPECT_EQ(text.find("relay_stream POST"), std::string::npos) << "nothing is logged before resolution";
}

TEST_F(RelayStream, TransportFailuresEndWithOneError) {
  // Refused: one error, no status.
  use_base("http://127.0.0.1:" + std::to_string(test::closed_port()));
  CallResult r = stream("refused");
  // A refused connection still resolves the reply; the failure is the single message on the
  // channel.
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.channel.size(), 1u);
  EXPECT_EQ(r.channel[0]["type"], "error");
  EXPECT_TRUE(r.channel[0]["message"].get<std::string>().starts_with("连不上中转站；")) << r.channel[0];

  // Garbage instead of HTTP, and a reset in the middle of the body.
  struct Case {
    const char* label;
    std::function<void(int, int)> script;
    std::size_t data_events;
  };
  const std::vector<Case> cases = {
      {"garbage",
       [](int, int fd) {
         // The request is read before the answer because closing a socket with unread input can
         // send a reset, and that could wipe out the answer before the client reads it.
         test::RawServer::read_request(fd);
         test::RawServer::write_all(fd, "\x01\x02 this is not HTTP at all\r\n\r\n");
       },
       0},
      {"reset mid-stream",
       [](int, int fd) {
         test::RawServer::read_request(fd);
         // The head promises 1000 bytes but 9 follow, so the body is plainly unfinished when the
         // connection breaks.
         test::RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 1000\r\n\r\ndata: a\n\n");
         // Gives the client time to read the first event; a reset may throw away data that is
         // still waiting in its receive buffer.
         std::this_thread::sleep_for(50ms);
         // This only sets the linger option. The reset itself goes out when the server closes the
         // connection after the script returns.
         test::RawServer::reset(fd);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new server for each row starts its connection count at 0, so a count of 1 at the end shows
    // that the failure caused no second attempt.
    test::RawServer server(c.script);
    use_base(server.base_url());
    r = stream(c.label);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_FALSE(r.channel.empty());
    EXPECT_EQ(r.channel.back()["type"], "error") << r.channel.back();
    EXPECT_EQ(r.channel.back()["message"].get<std::string>().find(kKey), std::string::npos);
    std::size_t n = 0;
    for (const json& m : r.channel) n += m["type"] == "data";
    EXPECT_EQ(n, c.data_events);
    EXPECT_EQ(server.accepted(), 1);
  }
}

TEST_F(RelayStream, ASilentServerTimesOutAfterTheIdleLimit) {
  set_stream_idle_timeout_for_tests(400ms);
  LoopbackServer server;
  // Silent after the first event; but a slow stream that keeps talking is
  // never cut (no overall time-out).
  server.route("POST", "/stall", sse({{0ms, "data: a\n\n"}, {5000ms, "data: late\n\n"}}));
  // Each gap of 250 ms stays under the 400 ms limit, though together they come to 750 ms. The
  // stream survives only if the idle clock starts again with each piece of data.
  server.route("POST", "/slow", sse({{0ms, "data: 1\n\n"}, {250ms, "data: 2\n\n"}, {250ms, "data: 3\n\n"}, {250ms, "data: 4\n\n"}}));
  use_base(server.base_url());
  const auto started = std::chrono::steady_clock::now();
  CallResult r = stream("stall", "/stall");
  ASSERT_TRUE(r.ok) << r.error;
  // The event that came before the silence is kept: status, data, then the error.
  ASSERT_EQ(r.channel.size(), 3u) << json(r.channel);
  EXPECT_EQ(r.channel[0], status(200));
  EXPECT_EQ(r.channel[1], data("a"));
  EXPECT_TRUE(r.channel[2]["message"].get<std::string>().starts_with("中转站长时间没有响应（超时）；")) << r.channel[2];
  // The late chunk is due after 5 seconds, so ending before 4 shows that the idle limit closed the
  // stream and not the server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4000ms);

  r = stream("slow", "/slow");
  EXPECT_EQ(r.channel, (std::vector<json>{status(200), data("1"), data("2"), data("3"), data("4"), done()}));
}

// A page that leaves its messages unread holds the stream back (the serve
// door's bound): the body waits unread, and that wait is no silence of the
// server's. Held four idle times, then read, the stream arrives whole.
TEST_F(RelayStream, AStreamHeldBackDoesNotTimeOut) {
  set_stream_idle_timeout_for_tests(300ms);
  LoopbackServer server;
  server.route("POST", "/held", sse({{0ms, "data: 1\n\n"}, {20ms, "data: 2\n\n"}, {20ms, "data: 3\n\n"}}));
  use_base(server.base_url());
  RunningStream s(h_.dispatcher(), stream_args("held", "/held"), /*held=*/true);
  // The status gets through although the channel is held. Waiting for it makes sure the pause
  // below falls within a running stream.
  ASSERT_TRUE(s.wait_for(1));
  // 1200 ms against a limit of 300 ms, so an idle clock that kept running during the hold would
  // have ended the stream with an error.
  std::this_thread::sleep_for(4 * 300ms);
  s.release();
  const CallResult r = s.finish(5s);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.channel, (std::vector<json>{status(200), data("1"), data("2"), data("3"), done()}));
}

TEST_F(RelayStream, CancelAndIdReuseEndStreamsWithDone) {
  LoopbackServer server;
  // The second event is 20 seconds away while finish waits 5, so a cancel that did not interrupt
  // the wait would make finish throw.
  server.route("POST", "/long", sse({{0ms, "data: first\n\n"}, {20000ms, "data: never\n\n"}}));
  server.route("POST", "/short", sse({{300ms, "data: second\n\n"}}));
  use_base(server.base_url());

  // Cancel mid-stream.
  {
    RunningStream s(h_.dispatcher(), stream_args("c1", "/long"));
    // Waits for the status and the first event, so the cancel arrives in the middle of the body
    // and the expected list is exact.
    ASSERT_TRUE(s.wait_for(2));
    EXPECT_TRUE(h_.call("relay_stream_cancel", {{"requestId", "c1"}}).ok);
    const CallResult r = s.finish(5s);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.channel, (std::vector<json>{status(200), data("first"), done()}));
  }
  // Unknown ids, and ids already gone, change nothing.
  EXPECT_EQ(h_.call("relay_stream_cancel", {{"requestId", "c1"}}).value, json(nullptr));
  EXPECT_EQ(h_.call("relay_stream_cancel", {{"requestId", "never-started"}}).value, json(nullptr));

  // A second stream under the same id ends the first; it runs on and can be
  // cancelled by that id itself.
  {
    RunningStream first(h_.dispatcher(), stream_args("dup", "/long"));
    ASSERT_TRUE(first.wait_for(2));
    // Started once the first stream has delivered both its messages, so taking over the id adds
    // nothing but done to the first one's list.
    RunningStream second(h_.dispatcher(), stream_args("dup", "/long"));
    const CallResult r1 = first.finish(5s);
    EXPECT_EQ(r1.channel, (std::vector<json>{status(200), data("first"), done()}));
    ASSERT_TRUE(second.wait_for(2));
    EXPECT_TRUE(h_.call("relay_stream_cancel", {{"requestId", "dup"}}).ok);
    const CallResult r2 = second.finish(5s);
    EXPECT_EQ(r2.channel, (std::vector<json>{status(200), data("first"), done()}));
  }
  // The finished first stream does not unregister its successor.
  {
    RunningStream first(h_.dispatcher(), stream_args("dup2", "/long"));
    ASSERT_TRUE(first.wait_for(2));
    // Its event comes after 300 ms, so the first stream is winding down while this one is still
    // waiting for its data. It must still receive the event and end normally.
    RunningStream second(h_.dispatcher(), stream_args("dup2", "/short"));
    first.finish(5s);
    const CallResult r2 = second.finish(5s);
    EXPECT_EQ(r2.channel, (std::vector<json>{status(200), data("second"), done()}));
  }
}

// "status" goes out as soon as the head has come, not with the first body
// byte; a cancel while the server says nothing more ends the stream at once.
TEST_F(RelayStream, StatusComesWithTheHeadAndACancelInTheSilenceEndsAtOnce) {
  LoopbackServer server;
  // The first body chunk is 20 seconds away, so a status within the 3 seconds allowed below can
  // only have come from the head.
  server.route("POST", "/silent", sse({{20000ms, "data: late\n\n"}}));
  use_base(server.base_url());
  RunningStream s(h_.dispatcher(), stream_args("quiet", "/silent"));
  ASSERT_TRUE(s.wait_for(1, 3s)) << "no status while the server is silent after its head";
  // Nothing else may follow while the server stays silent.
  EXPECT_FALSE(s.wait_for(2, 300ms));
  // Taken before the cancel is sent, so the 1500 ms cover the cancel command as well as the end of
  // the stream.
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(h_.call("relay_stream_cancel", {{"requestId", "quiet"}}).ok);
  const CallResult r = s.finish(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1500ms);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.channel, (std::vector<json>{status(200), done()}));
}

TEST_F(RelayStream, AnEventThatNeverEndsIsBounded) {
  LoopbackServer server;
  // 67108864 bytes, the number that the error text at the end must contain.
  const std::size_t limit = 64u * 1024 * 1024;
  std::vector<StreamChunk> chunks{{0ms, "data: ok\n\n"}};
  const std::string mib(1024 * 1024, 'x');
  // The loop includes the limit itself, so it adds 65 chunks of 1 MiB, one more than the limit
  // allows. They contain no line break, so the event cannot end.
  for (std::size_t sent = 0; sent <= limit; sent += mib.size()) chunks.push_back({0ms, mib});
  server.route("POST", "/endless", sse(std::move(chunks)));
  use_base(server.base_url());
  // Calls the command directly because stream() would give up after 30 seconds, and 65 MiB may
  // need longer on a slow machine.
  const CallResult r = h_.call("relay_stream", stream_args("big", "/endless"), 120s);
  ASSERT_TRUE(r.ok) << r.error;
  // Status, the complete first event and the error: the limit applies to the unfinished event and
  // does not take back what was already delivered.
  ASSERT_EQ(r.channel.size(), 3u);
  EXPECT_EQ(r.channel[1], data("ok"));
  EXPECT_EQ(r.channel[2]["type"], "error");
  EXPECT_NE(r.channel[2]["message"].get<std::string>().find("server-sent event exceeds 67108864 bytes"), std::string::npos);
}
