#include <gtest/gtest.h>

#include <condition_variable>

#include <boost/asio/post.hpp>

#include "shell/common/bridge_session.hpp"
#include "support/command_harness.hpp"

namespace lv::shell {
namespace {

// Collects what the session sends to the page, from any thread.
struct Page {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> received;

  BridgeSession::Sender sender() {
    return [this](std::string text) {
      std::lock_guard lock(mu);
      received.push_back(json::parse(text));
      cv.notify_all();
    };
  }
  json wait_reply(std::uint64_t id) {
    std::unique_lock lock(mu);
    json found;
    bool ok = cv.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& m : received) {
        if (m["t"] == "reply" && m["id"] == id) {
          found = m;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no reply for " << id;
    return found;
  }
};

class BridgeSessionTest : public ::testing::Test {
 protected:
  BridgeSessionTest() : h(true) {
    h.dispatcher().add_task("count", [](AppContext& ctx, const Args& a) -> asio::awaitable<json> {
      auto ch = a.channel("onEvent");
      std::uint64_t n = a.opt_u64("n").value_or(0);
      for (std::uint64_t i = 0; i < n; ++i) {
        // Hop threads between messages: order must still hold.
        co_await asio::post(ctx.runtime().io(), asio::use_awaitable);
        ch->send(json{{"i", i}});
      }
      co_return n;
    });
    h.dispatcher().add_main("echo", [](AppContext&, const Args& a) -> json { return a.any("value"); });
    session = std::make_shared<BridgeSession>(
        h.dispatcher(), page.sender(),
        [](const std::string& cmd, const json& args, std::shared_ptr<Reply> reply) {
          reply->resolve(json{{"door", cmd}, {"args", args}});
        });
  }
  test::TempDataDir dir;
  test::CommandHarness h;
  Page page;
  std::shared_ptr<BridgeSession> session;
};

TEST_F(BridgeSessionTest, ChannelMessagesArriveInOrderBeforeTheReply) {
  session->on_message(R"({"t":"invoke","id":7,"cmd":"count","args":{"n":1000,"onEvent":{"__lvChannel":3}}})");
  json reply = page.wait_reply(7);
  EXPECT_EQ(reply["value"], 1000);
  std::lock_guard lock(page.mu);
  ASSERT_EQ(page.received.size(), 1001u);
  for (std::size_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(page.received[i]["t"], "channel");
    ASSERT_EQ(page.received[i]["id"], 3);
    ASSERT_EQ(page.received[i]["message"]["i"], i);
  }
  EXPECT_EQ(page.received.back()["t"], "reply");
}

TEST_F(BridgeSessionTest, MalformedMessagesAreAnsweredWhenTheyCanBe) {
  struct Case {
    std::string message;
    std::optional<std::string> error;  // nullopt: nothing can be answered
  } cases[] = {
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"t":"invoke","cmd":"echo"})", std::nullopt},           // no id
      {R"({"t":"invoke","id":-1,"cmd":"echo"})", std::nullopt},   // id not unsigned
      {R"({"t":"invoke","id":1})", "无效的桥接消息"},
      {R"({"t":"other","id":2,"cmd":"echo"})", "无效的桥接消息"},
      {R"({"t":"invoke","id":3,"cmd":"echo","args":[1]})",
       "invalid args for command `echo`: invalid type: sequence, expected a map"},
      {R"({"t":"invoke","id":4,"cmd":"nope"})", "Command nope not found"},
      {R"({"t":"invoke","id":5,"cmd":"count","args":{"onEvent":5}})",
       "invalid args `onEvent` for command `count`: invalid type: integer `5`, expected a channel"},
      {"{\"t\":\"invoke\",\"id\":6,\"cmd\":\"echo\",\"args\":{\"value\":\"\xff\"}}", std::nullopt},
  };
  std::uint64_t answered = 0;
  for (const auto& c : cases) {
    session->on_message(c.message);
    if (!c.error) continue;
    auto id = json::parse(c.message)["id"].get<std::uint64_t>();
    json reply = page.wait_reply(id);
    EXPECT_EQ(reply["ok"], false) << c.message;
    EXPECT_EQ(reply["error"], *c.error) << c.message;
    ++answered;
  }
  std::lock_guard lock(page.mu);
  EXPECT_EQ(page.received.size(), answered);
}

TEST_F(BridgeSessionTest, DoorOperationsAndEventsTravelAsData) {
  session->on_message(R"({"t":"shell","id":9,"cmd":"window_minimize","args":{"x":"</script>"}})");
  json reply = page.wait_reply(9);
  EXPECT_EQ(reply["value"]["door"], "window_minimize");
  EXPECT_EQ(reply["value"]["args"]["x"], "</script>");

  SessionHub hub;
  hub.add(session);
  hub.emit("lan://peers", json{{"quote", "\"');alert(1);//"}});
  {
    std::lock_guard lock(page.mu);
    ASSERT_EQ(page.received.back()["t"], "event");
    EXPECT_EQ(page.received.back()["event"], "lan://peers");
    EXPECT_EQ(page.received.back()["payload"]["quote"], "\"');alert(1);//");
  }
  // A closed page no longer receives events.
  auto before = page.received.size();
  session.reset();
  hub.emit("lan://peers", nullptr);
  EXPECT_EQ(page.received.size(), before);
}

}  // namespace
}  // namespace lv::shell
