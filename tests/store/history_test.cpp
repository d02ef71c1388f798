/*
 * Drives the history commands through a command harness and checks both their replies and the
 * bytes left in history.json. An append puts its entry at the front, a listing returns the stored
 * order, and a removal filters by id. Where appends could not produce the needed state, the test
 * plants the file itself with spit and then runs a command over it. Cases looped within one test
 * share a data directory, so each case overwrites or clears what the one before it left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/command_harness.hpp"
#include "support/file_limit.hpp"
#include "support/file_util.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

using test::slurp;
using test::spit;

// Leaves out source, resultText and resultPath, so appending it also exercises how absent members
// are stored. The default createdAt is the same for all entries, so the order the tests see comes
// from the order of appends, not from time.
json entry(const std::string& id, std::uint64_t at = 1) {
  return {{"id", id}, {"kind", "image"}, {"title", "t " + id}, {"createdAt", at}};
}

std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.at("id").get<std::string>());
  return out;
}

// Directory iteration has no fixed order, so callers should rely on the count and not on positions
// when there may be several copies.
std::vector<std::string> broken_copies(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("history.broken-")) out.push_back(n);
  }
  return out;
}

class HistoryTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / "history.json"; }
  // A failed ASSERT returns from this helper alone; the calling test carries on after it.
  void append(const json& e) {
    auto r = h.call("append_history", {{"entry", e}});
    ASSERT_TRUE(r.ok) << r.error;
  }
  // EXPECT is used because ASSERT cannot stand in a function that returns a value; after a failure
  // the reply's value is still returned.
  json list() {
    auto r = h.call("list_history");
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
  // Declared before the harness, so it is built first and destroyed last; the harness's commands
  // work on files under it.
  test::TempDataDir dir;
  test::CommandHarness h;
};

TEST_F(HistoryTest, FirstAppendWritesTheDeclaredMemberOrder) {
  append({{"title", "猫"}, {"source", "studio"}, {"kind", "image"}, {"id", "a"}, {"createdAt", 7},
          {"resultPath", "/x/猫.png"}, {"extra", 1}});
  // The expected order is neither the order sent nor alphabetical, so passing the argument through
  // or sorting it would fail here. The unknown member is dropped, and the file ends without a line
  // feed.
  EXPECT_EQ(slurp(file()),
            "[\n  {\n    \"id\": \"a\",\n    \"kind\": \"image\",\n    \"title\": \"猫\",\n"
            "    \"createdAt\": 7,\n    \"resultText\": null,\n    \"resultPath\": \"/x/猫.png\",\n"
            "    \"source\": \"studio\"\n  }\n]");
  // Without a source there is no source member; absent texts are null.
  append(entry("b"));
  json l = list();
  // "b" has createdAt 1 and "a" has 7, yet "b" comes first: the later append leads whatever its
  // time.
  ASSERT_EQ(ids_of(l), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(l[0].contains("source"));
  EXPECT_TRUE(l[0].at("resultText").is_null());
  EXPECT_TRUE(l[0].at("resultPath").is_null());
  EXPECT_FALSE(l[1].contains("extra"));
  EXPECT_EQ(l[1].at("source"), "studio");
}

// The new entry goes in front and the tail is cut to 200. With 200 stored, 201 entries lose e0 and
// end at e1; with 201 stored, 202 lose e0 and e1 and end at e2.
TEST_F(HistoryTest, KeepsTheNewestTwoHundred) {
  struct Case {
    int stored;
    std::size_t after;
    std::string last;  // id of the oldest kept entry
  } cases[] = {{199, 200, "e0"}, {200, 200, "e1"}, {201, 200, "e2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Written by hand: a store with more than 200 entries can only come from
    // outside, and is cut all the same.
    json list = json::array();
    // Counts down so that the highest number, standing for the newest entry, is first, as the
    // store keeps them.
    for (int i = c.stored - 1; i >= 0; --i) list.push_back(entry("e" + std::to_string(i)));
    spit(file(), list.dump());
    append(entry("new"));
    // The local variable named list hides the fixture's method, hence this->.
    json l = this->list();
    ASSERT_EQ(l.size(), c.after);
    EXPECT_EQ(l.front().at("id"), "new");
    EXPECT_EQ(l.back().at("id"), c.last);
    EXPECT_EQ(l[1].at("id"), "e" + std::to_string(c.stored - 1));
  }
}

TEST_F(HistoryTest, BadEntriesAreRefusedAndTheFileStaysByteIdentical) {
  // Seeds a valid file, so that a refused append which still wrote something would change the
  // bytes.
  append(entry("keep"));
  const std::string before = slurp(file());
  struct Case {
    // Text is needed because a json object cannot hold the repeated `id` of the second case.
    std::string args;  // raw argument text
    std::string error;
  } cases[] = {
      {R"({"entry":{"kind":"image","title":"t","createdAt":1}})",
       "invalid args `entry` for command `append_history`: missing field `id`"},
      {R"({"entry":{"id":"x","id":"y","kind":"image","title":"t","createdAt":1}})",
       "invalid args `entry` for command `append_history`: duplicate field `id`"},
      {R"({"entry":{"id":"x","kind":"image","title":"t","createdAt":-1}})",
       "invalid args `entry` for command `append_history`: invalid value: integer `-1`, expected u64"},
      {R"({"entry":{"id":"x","kind":"image","title":"t","createdAt":1.5}})",
       "invalid args `entry` for command `append_history`: invalid type: floating point `1.5`, expected u64"},
      {R"({"entry":{"id":5,"kind":"image","title":"t","createdAt":1}})",
       "invalid args `entry` for command `append_history`: invalid type: integer `5`, expected a string"},
      {R"({"entry":[1]})",
       "invalid args `entry` for command `append_history`: invalid type: sequence, expected struct HistoryEntry"},
      {R"({})",
       "invalid args `entry` for command `append_history`: command append_history missing required key entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = h.call_raw("append_history", c.args);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(slurp(file()), before);
  }
}

TEST_F(HistoryTest, RemoveDropsEveryMatchAndWritesOnlyWhenThereIsWorkToDo) {
  // Before any append, and with only empty ids: nothing is written.
  ASSERT_TRUE(h.call("remove_history", {{"ids", {"a"}}}).ok);
  EXPECT_FALSE(fs::exists(file()));
  append(entry("a"));
  append(entry("b"));
  // Ids need not be unique: the file now holds a, b, a, and removing "a" must leave just b.
  append(entry("a"));
  const std::string before = slurp(file());
  fs::remove(file());
  spit(file(), before);
  // Every write replaces the file by a new one, so an unchanged inode means
  // nothing was written.
  auto inode = [&] {
    struct stat st {};
    ::stat(file().c_str(), &st);
    return st.st_ino;
  };
  auto ino = inode();
  ASSERT_TRUE(h.call("remove_history", {{"ids", {"", ""}}}).ok);
  EXPECT_EQ(inode(), ino);

  // Ids that match nothing rewrite the same entries; " a" is not "a".
  ASSERT_TRUE(h.call("remove_history", {{"ids", {"zz", " a"}}}).ok);
  // The inode is not compared here, since a rewrite is expected; what counts is that reading and
  // writing back gives the same bytes.
  EXPECT_EQ(slurp(file()), before);

  ASSERT_TRUE(h.call("remove_history", {{"ids", {"a"}}}).ok);
  EXPECT_EQ(ids_of(list()), std::vector<std::string>{"b"});
  ASSERT_TRUE(h.call("remove_history", {{"ids", {"b"}}}).ok);
  // Removing the last entry leaves an empty array; the file itself stays.
  EXPECT_EQ(slurp(file()), "[]");
}

TEST_F(HistoryTest, DamagedFileIsKeptAsABackupBeforeItIsReplaced) {
  struct Case {
    const char* command;
    json args;
    std::vector<std::string> ids_after;
  } cases[] = {
      {"append_history", {{"entry", entry("n")}}, {"n"}},
      {"remove_history", {{"ids", {"n"}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Clears the copy made by the previous case, so the count of one below belongs to this case.
    for (const auto& b : broken_copies(dir.path())) fs::remove(dir.path() / b);
    const std::string damaged = R"([{"id":"x","kind":"image"}])";  // entries lack fields
    spit(file(), damaged);
    auto listed = h.call("list_history");
    // The planted entry lacks createdAt too, but the error names title. Listing reports the
    // damage, while the command that follows succeeds and starts from an empty history.
    EXPECT_EQ(listed.error, "读取历史失败: missing field `title`");
    auto r = h.call(c.command, c.args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(ids_of(list()), c.ids_after);
    auto copies = broken_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(slurp(dir.path() / copies[0]), damaged);
  }
}

TEST_F(HistoryTest, ListReportsUnreadableAndUnparsableFiles) {
  // A missing file is an empty history, not an error.
  EXPECT_EQ(list(), json::array());  // no file yet
  struct Case {
    std::string bytes;
    std::string error;  // regex
  } cases[] = {
      {"{}", "读取历史失败: invalid type: map, expected a sequence"},
      {"[1]", "读取历史失败: invalid type: integer `1`, expected struct HistoryEntry"},
      {"[", R"(读取历史失败: .*unexpected end of input.* at line 1 column 1)"},
      {"[\"\xc3\x28\"]", "Invalid or incomplete multibyte or wide character"},
  };
  // Keep the invalid UTF-8 case last: its bytes stay in the file, and the append after the loop
  // runs against them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    spit(file(), c.bytes);
    auto r = h.call("list_history");
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(std::regex_match(r.error, std::regex(c.error))) << r.error;
  }
  // Invalid UTF-8 stops an append too, and nothing is written.
  auto r = h.call("append_history", {{"entry", entry("n")}});
  EXPECT_EQ(r.error, "Invalid or incomplete multibyte or wide character");
  // Unlike valid JSON of the wrong shape, which an append replaces after a backup, undecodable
  // bytes make the append fail and stay in place.
  EXPECT_EQ(slurp(file()), "[\"\xc3\x28\"]");
}

TEST_F(HistoryTest, AFailedStoreKeepsThePreviousFile) {
  append(entry("a"));
  const std::string before = slurp(file());
  test::CallResult r;
  {
    // The limit equals the size of the one-entry file, so writing two entries must run past it.
    // The block lifts the limit before the checks run, and r is declared outside it to outlive it.
    test::ScopedFileSizeLimit full(before.size());
    r = h.call("append_history", {{"entry", entry("b")}});
  }
  EXPECT_EQ(r.error, "写入历史失败: 写入临时文件失败: File too large");
  EXPECT_EQ(slurp(file()), before);
}

}  // namespace
}  // namespace lv
