#include "core/json.hpp"

#include <gtest/gtest.h>

namespace lv {
namespace {

std::string nested(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// What print_pretty hands on, as one text; nullopt when it stops at the bound.
std::optional<std::string> printed(const JsonSource& source, std::size_t max_bytes) {
  std::string out;
  std::error_code ec;
  bool whole = source.print_pretty(2, max_bytes, [&](std::string_view piece) {
    out.append(piece);
    return std::error_code();
  }, ec);
  if (!whole) return std::nullopt;
  return out;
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

// The same tree, number kinds included (json's == calls 0u and 0 equal).
void expect_same_tree(const json& a, const json& b) {
  ASSERT_EQ(a.type(), b.type()) << a.dump() << " vs " << b.dump();
  if (a.is_object()) {
    ASSERT_EQ(a.size(), b.size());
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
      ASSERT_EQ(it.key(), jt.key());
      expect_same_tree(*it, *jt);
    }
  } else if (a.is_array()) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) expect_same_tree(a[i], b[i]);
  } else {
    EXPECT_EQ(a.dump(), b.dump());
  }
}

// The fast reader takes a text only where it reads it as the tree parser
// does: the same tree, the same repeated keys, the same printed layout.
TEST(JsonSource, ReadsAndPrintsAsTheTreeParser) {
  struct Case {
    std::string text;
    bool fast;            // taken by the fast reader
    bool in_order = false;  // keys ascending and unique throughout
  } cases[] = {
      {R"({"b":1,"a":{"d":2,"c":3}})", true},
      {R"({"a":{"c":3,"d":2},"b":[{}, [], ""]})", true, true},
      {R"({"é":1,"a":1,"a":2,"Z":{"x":1,"x":{"y":1,"y":2}}})", true},
      {"[0, 1, -1, 18446744073709551615, -9223372036854775808, 1.5, 100.0, 1e21, 1E-7, -0.0, -0e1, 5e-324]", true, true},
      {R"(["\u0000\u0001\u001f\b\t\n\f\r\"\\\/\u007f\u00e9\ud83d\ude00 中文 \u2028"])", true, true},
      {R"({"\u0000k\n":1, "k":2})", true, true},
      // Escapes before, inside and after whole 8-byte runs, next to bytes
      // of 0x7f and above.
      {R"(["abcdefgh\"ijklmnop\\qrstuvw\u001fxyz0123\u007f\u0080é中文字符abc\n", "12345678", "1234567\t"])", true, true},
      {"  \n[true,false,null]\t ", true, true},
      {"\"text\"", true, true},
      // Left to the tree parser.
      {"[-0]", false}, {"-0", false}, {"{\"a\":-0}", false},
      {"[99999999999999999999]", false}, {"[1e400]", false},
      {"\xEF\xBB\xBF{}", false}, {"\"\\ud800\"", false}, {"\"\\udc00\"", false},
      {"[1,]", false}, {"\"\x01\"", false}, {"\"\xff\"", false}, {"", false},
      {nested(kMaxJsonDepth), true, true}, {nested(kMaxJsonDepth + 1), false},
      // simdjson counts the number in the deepest object as one more level:
      // that one document at the limit is left to the tree parser.
      {objects(kMaxJsonDepth - 1), true, true}, {objects(kMaxJsonDepth), false},
      {objects(kMaxJsonDepth + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    std::optional<JsonSource> source = JsonSource::parse(c.text);
    ASSERT_EQ(source.has_value(), c.fast);
    if (!source) continue;
    ParsedJson tree = parse_json_tracking_duplicates(c.text);
    DuplicateKeys dups;
    json built = source->to_json(dups);
    expect_same_tree(built, tree.value);
    EXPECT_EQ(dups.empty(), tree.duplicates->empty());
    if (const std::string* first = tree.duplicates->first_for(&tree.value)) {
      ASSERT_NE(dups.first_for(&built), nullptr);
      EXPECT_EQ(*dups.first_for(&built), *first);
    }
    EXPECT_EQ(printed(*source, 1 << 20), dump_pretty_bounded(tree.value, 2, 1 << 20));
    EXPECT_EQ(source->keys_in_order(), c.in_order);
  }
}

TEST(JsonSource, PrintingStopsAtTheBound) {
  const std::string text = R"({"a":[1,2,3],"b":"text"})";
  std::optional<JsonSource> source = JsonSource::parse(text);
  ASSERT_TRUE(source);
  std::string full = *printed(*source, 1 << 20);
  EXPECT_EQ(printed(*source, full.size()), full);
  EXPECT_EQ(printed(*source, full.size() - 1), std::nullopt);
}

// Printed in pieces, a document larger than one piece reads as printed
// whole; the bound holds across pieces, and a failing writer stops it.
TEST(JsonSource, PrintsInPiecesUpToTheBound) {
  json doc = json::array();
  for (int i = 0; i < 20000; ++i) {
    doc.push_back({{"z", i}, {"a", "text \"" + std::to_string(i) + "\" " + std::string(i % 50, 'x')}, {"n", {1.5, nullptr}}});
  }
  doc.push_back(std::string(600000, 'y'));  // longer than a piece
  const std::string text = dump_compact(doc);
  std::optional<JsonSource> source = JsonSource::parse(text);
  ASSERT_TRUE(source);
  const std::string whole = *dump_pretty_bounded(doc, 2, 1u << 30);
  ASSERT_GT(whole.size(), 2u << 20);

  for (std::size_t bound : {whole.size(), whole.size() - 1, whole.size() / 2}) {
    SCOPED_TRACE(bound);
    std::string printed;
    std::size_t calls = 0;
    std::error_code ec;
    bool ok = source->print_pretty(2, bound, [&](std::string_view piece) {
      printed.append(piece);
      ++calls;
      return std::error_code();
    }, ec);
    EXPECT_EQ(ok, bound == whole.size());
    EXPECT_FALSE(ec);
    EXPECT_LE(printed.size(), bound);
    EXPECT_EQ(printed, whole.substr(0, printed.size()));
    if (ok) {
      EXPECT_EQ(printed, whole);
      EXPECT_GT(calls, 2u);
    }
  }

  std::size_t calls = 0;
  std::error_code ec;
  EXPECT_FALSE(source->print_pretty(2, 1u << 30, [&](std::string_view) {
    ++calls;
    return std::make_error_code(std::errc::no_space_on_device);
  }, ec));
  EXPECT_EQ(ec, std::errc::no_space_on_device);
  EXPECT_EQ(calls, 1u);
}

// Each document keeps its own buffers while it is alive, though parsers
// are reused once nothing points into them.
TEST(JsonSource, DocumentsAliveAtOnceStayApart) {
  std::optional<JsonSource> a = JsonSource::parse(R"({"k":"first","n":[1,2]})");
  std::optional<JsonSource> b = JsonSource::parse(R"({"k":"second","n":{"m":3}})");
  ASSERT_TRUE(a && b);
  DuplicateKeys dups;
  EXPECT_EQ(a->to_json(dups), json::parse(R"({"k":"first","n":[1,2]})"));
  std::optional<JsonSource> member = b->member("n");
  b.reset();
  std::optional<JsonSource> c = JsonSource::parse(R"(["third"])");
  ASSERT_TRUE(c);
  EXPECT_EQ(member->to_json(dups), json::parse(R"({"m":3})"));
  EXPECT_EQ(c->to_json(dups), json::parse(R"(["third"])"));
  EXPECT_EQ(a->to_json(dups), json::parse(R"({"k":"first","n":[1,2]})"));
}

TEST(JsonSource, MembersAndKeys) {
  std::optional<JsonSource> source = JsonSource::parse(R"({"a":1,"b":{"c":[2]},"a":3})");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->keys(), (std::vector<std::string_view>{"a", "b", "a"}));
  DuplicateKeys dups;
  EXPECT_EQ(source->member("a")->to_json(dups), 3);  // the last, as the tree keeps
  EXPECT_EQ(source->member("b")->to_json(dups), json::parse(R"({"c":[2]})"));
  EXPECT_TRUE(source->member("b")->is_object());
  EXPECT_FALSE(source->member("x").has_value());
  EXPECT_FALSE(source->member("b")->member("c")->member("0").has_value());  // not an object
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
