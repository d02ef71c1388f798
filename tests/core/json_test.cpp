#include "core/json.hpp"

#include <gtest/gtest.h>

namespace lv {
namespace {

std::string nested(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += R"({"k":)";
  s += "1";
  return s + std::string(depth, '}');
}

TEST(JsonDepth, ParsesUpToTheLimitAndRefusesBeyondWithoutRecursing) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;
  } cases[] = {
      {nested(511), true, ""},
      {nested(512), true, ""},
      {nested(513), false, "nesting deeper than 512 levels at 0/0/0/0/…"},
      {nested(100'000), false, "nesting deeper than 512 levels at 0/0/0/0/…"},
      {R"({"a":[1,{"b":)" + nested(511) + "}]}", false, "nesting deeper than 512 levels at a/1/b/0/…"},
      {R"({"a":[1,{"b":)" + nested(509) + "}]}", true, ""},
      {R"({"x":1,"y":)" + objects(600) + "}", false, "nesting deeper than 512 levels at y/k/k/k/…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    try {
      ParsedJson p = parse_json_tracking_duplicates(c.text);
      EXPECT_TRUE(c.ok);
      // What was read can be copied and printed, as the doors do.
      json copy = p.value;
      EXPECT_EQ(copy.dump(), json::parse(c.text).dump());
    } catch (const JsonTooDeep& e) {
      EXPECT_FALSE(c.ok);
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// Text that is not JSON beyond the limit is still not JSON.
TEST(JsonDepth, SyntaxErrorsBelowTheCutStillFail) {
  EXPECT_THROW(parse_json_tracking_duplicates(nested(600, "x")), json::exception);
  EXPECT_THROW(parse_json_tracking_duplicates(std::string(600, '[')), json::exception);
}

// A caller that must answer (the bridge) reads the shallow part and where it
// was cut.
TEST(JsonDepth, CuttingKeepsTheShallowPart) {
  std::optional<std::vector<std::string>> cut;
  ParsedJson p = parse_json_cutting_deep(R"({"id":7,"args":{"k":[[[1]]],"n":2}})", 3, cut);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, (std::vector<std::string>{"args", "k", "0"}));
  EXPECT_EQ(p.value["id"], 7);
  EXPECT_EQ(p.value["args"]["n"], 2);
  EXPECT_EQ(p.value["args"]["k"], json::array());  // the part past the limit is left out
  p = parse_json_cutting_deep(R"({"id":7})", 3, cut);
  EXPECT_FALSE(cut);
  p = parse_json_cutting_deep("[]", 0, cut);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->empty());
}

TEST(DumpPrettyBounded, StopsAtTheBound) {
  const json v = json::parse(R"({"b":[1,2],"a":"é"})");
  const std::string full = v.dump(2);
  EXPECT_EQ(dump_pretty_bounded(v, 2, full.size()), full);
  EXPECT_EQ(dump_pretty_bounded(v, 2, full.size() - 1), std::nullopt);
  // 80 KB of input 500 levels deep would print as 40 MB: stopped early.
  std::string wide = std::string(500, '[');
  for (int i = 0; i < 40'000; ++i) wide += i ? ",0" : "0";
  wide += std::string(500, ']');
  EXPECT_EQ(dump_pretty_bounded(parse_json_tracking_duplicates(wide).value, 2, 1 << 20), std::nullopt);
  // Invalid UTF-8 in a string is replaced, as in every dump of the core.
  EXPECT_EQ(dump_pretty_bounded(json("a\xff"), 2, 100), "\"a\xef\xbf\xbd\"");
}

TEST(JsonOffsetAfter, FindsWhereAValueEnds) {
  const std::string text = "{\"a\":[10, {\"b\":true}],\n \"c\":{\"d\":\"x\",\"d\":-2.5e3 },\"7\":[]}";
  const std::string dup = "d";
  const struct {
    JsonPath path;
    const std::string* repeated;
    std::optional<std::size_t> end;  // just past the value
  } cases[] = {
      {{}, nullptr, text.size()},
      {{"a"}, nullptr, text.find("}]") + 2},
      {{"a", "0"}, nullptr, text.find("10") + 2},  // a number is not followed into the next byte
      {{"a", "1", "b"}, nullptr, text.find("true") + 4},
      {{"c", "d"}, nullptr, text.find("-2.5e3") + 6},  // the last of a repeated key
      {{"c"}, nullptr, text.find(" },") + 2},
      {{"c"}, &dup, text.find("\"d\":-") + 3},  // past the second "d"
      {{"7"}, nullptr, text.size() - 1},
      {{"a", "2"}, nullptr, std::nullopt},
      {{"c", "e"}, nullptr, std::nullopt},
      {{"a", "b"}, nullptr, std::nullopt},  // an array has no keys
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(json_offset_after(text, c.path, c.repeated), c.end);
  }
  EXPECT_EQ(json_position_suffix(text, text.find("\"c\"")), " at line 2 column 1");
  EXPECT_EQ(json_position_suffix("ab", 99), " at line 1 column 2");
}

}  // namespace
}  // namespace lv
