/*
 * Runs the server-sent event parser over tables of raw bodies and compares the text it extracts.
 * One part hands single events to event_data, the other pushes whole bodies through SseSplitter
 * with feed and finish, cut at different places, to show that chunk borders change nothing. The
 * last test holds the splitter to its byte limit for an event that has not ended.
 */
#include "relay/sse.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace lv;

TEST(EventData, TakesDataLinesAndNothingElse) {
  struct Case {
    std::string event;
    std::optional<std::string> data;
  };
  // Keeps "no data line" apart from "a data line with no text": "data:" gives an empty string,
  // while "data" without its colon gives nullopt.
  const std::optional<std::string> none;
  const std::vector<Case> cases = {
      {"data: a", "a"},
      {"data:x", "x"},
      {"data:   x", "  x"},  // one space removed, no more
      {"data:", ""},
      {"data: ", ""},
      {"event: ping\ndata: {\"k\":1}\nid: 7", "{\"k\":1}"},
      {"data: one\ndata: two", "one\ntwo"},
      {"data: one\r\ndata: two\r\r", "one\ntwo"},  // every CR at a line end goes
      {": keep-alive", none},
      {":data: no", none},
      {"event: x\nid: 1\nretry: 10", none},
      {"data", none},
      {"Data: no", none},
      {" data: no", none},
      {"", none},
      {"\n\n", none},
      {"data: [DONE]", "[DONE]"},
      {"data: a\n\ndata: b", "a\nb"},  // handed one event, empty lines are skipped
      {std::string("data: \xff ok", 10), "\xEF\xBF\xBD ok"},
      {"data: a\rb", "a\rb"},  // a CR inside a line stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(event_data(c.event), c.data) << "[" << c.event << "]";
  }
}

namespace {

// Feeds `chunks` one after another, then ends the body; a leftover event
// comes back as "tail:" and its data.
std::vector<std::string> split_events(const std::vector<std::string>& chunks) {
  // 1048576 bytes is far more than the bodies in this file's table, so the limit plays no part
  // here and feed has to return true.
  SseSplitter s(1 << 20);
  std::vector<std::string> out;
  for (const std::string& p : chunks) {
    EXPECT_TRUE(s.feed(p, [&](std::string d) { out.push_back(std::move(d)); }));
  }
  // The prefix tells a leftover from an event that was closed by a blank line: "data: a\n\ndata:
  // tail" gives "a", then "tail:tail".
  if (auto last = s.finish()) out.push_back("tail:" + *last);
  return out;
}

}  // namespace

TEST(SseSplitter, SameEventsWhereverTheBodyIsCut) {
  struct Case {
    const char* label;
    std::string body;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"two events", "data: a\n\ndata: b\n\n", {"a", "b"}},
      {"CR LF CR LF", "data: x\r\n\r\n", {"x"}},
      {"tail without a blank line", "data: a\n\ndata: tail", {"a", "tail:tail"}},
      {"comments only", ": keep-alive\n\n: again\n\n", {}},
      {"multi-line data", "data: one\ndata: two\n\n", {"one\ntwo"}},
      {"LF CR LF does not end an event", "data: a\n\r\ndata: b\n\n", {"a\nb"}},
      {"CR CR does not either", "data: a\r\rdata: b\n\n", {"a\r\rdata: b"}},
      {"mixed: CR LF then LF LF", "data: a\r\n\ndata: b\n\n", {"a", "b"}},
      {"LF LF inside CR LF CR LF wins earlier", "data: a\n\n\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
      {"a JSON body is no event", "{\"error\":\"x\"}", {}},
      {"DONE marker", "data: {\"c\":1}\n\ndata: [DONE]\n\n", {"{\"c\":1}", "[DONE]"}},
      {"multi-byte characters", "data: 你好\n\ndata: 🔑\n\n", {"你好", "🔑"}},
      {"empty data line", "data:\n\n", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(split_events({c.body}), c.events) << "whole";
    // Every cut into two chunks, and byte by byte.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      // The first and last cuts leave one chunk empty, so empty input is fed too. Cuts inside
      // "\r\n\r\n" or a multi-byte character must not change the events either.
      EXPECT_EQ(split_events({c.body.substr(0, cut), c.body.substr(cut)}), c.events) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char ch : c.body) bytes.emplace_back(1, ch);
    EXPECT_EQ(split_events(bytes), c.events) << "byte by byte";
  }
}

TEST(SseSplitter, AnEventWithoutSeparatorIsBounded) {
  // "data: 0123456789" is 6 + 10 = 16 bytes, exactly the limit. The second feed brings 18 more, so
  // the limit must count what stays pending after complete events are taken out, not what was fed.
  SseSplitter s(16);
  std::vector<std::string> out;
  auto collect = [&](std::string d) { out.push_back(std::move(d)); };
  EXPECT_TRUE(s.feed("data: 0123456789", collect));       // 16 bytes pending: still fine
  EXPECT_TRUE(s.feed("\n\ndata: 0123456789", collect));   // the first event completes
  EXPECT_EQ(out, std::vector<std::string>{"0123456789"});
  EXPECT_FALSE(s.feed("x", collect));                     // 17 bytes without a separator
}
