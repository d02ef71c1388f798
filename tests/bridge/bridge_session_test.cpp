#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>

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

// A door that gathers a stream's pieces takes the channel messages apart from the rest;
// one page sees them all in order.
TEST_F(BridgeSessionTest, ChannelMessagesGoThroughTheDoorsChannelSender) {
  std::atomic<int> through_channel{0};
  BridgeSession::Limits limits;
  limits.channel = [&, send = page.sender()](std::string text) {
    ++through_channel;
    send(std::move(text));
  };
  auto paced = std::make_shared<BridgeSession>(
      h.dispatcher(), page.sender(), [](const std::string&, const json&, std::shared_ptr<Reply>) {},
      std::move(limits));
  paced->on_message(R"({"t":"invoke","id":8,"cmd":"count","args":{"n":50,"onEvent":{"__lvChannel":4}}})");
  EXPECT_EQ(page.wait_reply(8)["value"], 50);
  std::lock_guard lock(page.mu);
  EXPECT_EQ(through_channel.load(), 50);
  ASSERT_EQ(page.received.size(), 51u);
  for (std::size_t i = 0; i < 50; ++i) ASSERT_EQ(page.received[i]["message"]["i"], i);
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
      // Not JSON, but the id stands before the fault: that call is answered.
      {"{\"t\":\"invoke\",\"id\":6,\"cmd\":\"echo\",\"args\":{\"value\":\"\xff\"}}",
       "无法读取的桥接消息：第 52 个字节起不是有效的 JSON"},
      {R"({"t":"invoke","id":8,"cmd":"echo","args":{"value":tru}})",
       "无法读取的桥接消息：第 54 个字节起不是有效的 JSON"},
      {R"({"t":"invoke","cmd":"echo","args":{"value":tru},"id":9})", std::nullopt},  // id after the fault
      {R"({"t":"invoke","args":{"id":10,"value":tru}})", std::nullopt},             // not the message's id
  };
  std::uint64_t answered = 0;
  for (const auto& c : cases) {
    session->on_message(c.message);
    if (!c.error) continue;
    std::smatch id_text;  // some messages are no JSON
    ASSERT_TRUE(std::regex_search(c.message, id_text, std::regex(R"("id":(\d+))")));
    const auto id = std::stoull(id_text[1]);
    json reply = page.wait_reply(id);
    EXPECT_EQ(reply["ok"], false) << c.message;
    EXPECT_EQ(reply["error"], *c.error) << c.message;
    ++answered;
  }
  std::lock_guard lock(page.mu);
  EXPECT_EQ(page.received.size(), answered);
}

// JSON.stringify of a string cut inside an emoji writes a lone surrogate
// escape; the call is still answered, the half character read as U+FFFD.
TEST_F(BridgeSessionTest, LoneSurrogateEscapesReadAsReplacementCharacters) {
  struct Case {
    std::string value_json;  // as the page writes it
    std::string value;       // as the handler reads it
  } cases[] = {
      {R"("cut \ud83d")", "cut \uFFFD"},
      {R"("\ud83d\n")", "\uFFFD\n"},
      {R"("\uDC00 alone")", "\uFFFD alone"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD😀"},         // the second high one has its pair
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\ude00 whole")", "😀 whole"},
      {R"("\\ud83d")", "\\ud83d"},                   // an escaped backslash, then plain text
      {R"(["\ud83d",{"\udc00k":1}])", ""},            // in arrays and keys too
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    session->on_message(R"({"t":"invoke","id":)" + std::to_string(id) +
                        R"(,"cmd":"echo","args":{"value":)" + c.value_json + "}}");
    json reply = page.wait_reply(id);
    EXPECT_EQ(reply["ok"], true) << c.value_json << ": " << reply;
    if (!c.value.empty()) {
      EXPECT_EQ(reply["value"], c.value) << c.value_json;
    } else {
      EXPECT_EQ(reply["value"], json::parse(R"(["\uFFFD",{"\uFFFDk":1}])")) << c.value_json;
    }
    ++id;
  }
  // In a door operation and in the command's name alike.
  session->on_message(R"({"t":"shell","id":200,"cmd":"window_minimize","args":{"x":"\ud83d"}})");
  EXPECT_EQ(page.wait_reply(200)["value"]["args"]["x"], "\uFFFD");
  session->on_message(R"({"t":"invoke","id":201,"cmd":"echo\ud83d"})");
  EXPECT_EQ(page.wait_reply(201)["error"], "Command echo\uFFFD not found");
}

// A name megabytes long is quoted by its first 200 characters.
TEST_F(BridgeSessionTest, ErrorTextsQuoteTheHeadOfALongName) {
  const std::string name = "名" + std::string(1 << 20, 'x');
  const std::string head = "名" + std::string(199, 'x') + "…";
  const struct {
    std::string t;
    std::string args;
    std::string error;
  } cases[] = {
      {"invoke", "{}", "Command " + head + " not found"},
      {"invoke", "[1]", "invalid args for command `" + head + "`: invalid type: sequence, expected a map"},
  };
  std::uint64_t id = 300;
  for (const auto& c : cases) {
    session->on_message(R"({"t":")" + c.t + R"(","id":)" + std::to_string(id) + R"(,"cmd":")" + name +
                        R"(","args":)" + c.args + "}");
    EXPECT_EQ(page.wait_reply(id)["error"], c.error) << c.t << " " << c.args;
    ++id;
  }
  // Exactly 200 characters are quoted whole.
  const std::string fits = "名" + std::string(199, 'y');
  session->on_message(R"({"t":"invoke","id":310,"cmd":")" + fits + R"("})");
  EXPECT_EQ(page.wait_reply(310)["error"], "Command " + fits + " not found");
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
