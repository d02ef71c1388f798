/*
 * Pins the JSON and query text that LAN devices exchange, down to key order and the wording of
 * faults. Reading cases pass literal JSON through read_wire and compare the fields of DeviceInfo,
 * PrepareReq and PrepareRes, while wire_fault turns a thrown WireError into a comparable pair.
 * Writing cases run to_json through wire_text and compare whole strings, so a moved key or an
 * extra blank fails. The last tests cover read_query, which reports through ReadError and gives no
 * line or column, and the percent-encoding that builds pin queries.
 */
#include "lan/messages.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace lv::lan {
namespace {

// The reader's message for `text`, with whether it was a syntax fault.
template <class T>
std::pair<bool, std::string> wire_fault(const std::string& text) {
  try {
    read_wire<T>(text);
  } catch (const WireError& e) {
    return {e.syntax(), e.what()};
  }
  // Reached only when nothing was thrown. The marker equals none of the expected messages, so a
  // text that should have been refused but was read shows up as a mismatch.
  return {false, "(read)"};
}

TEST(LanMessages, DeviceInfoReadsWithItsDefaults) {
  // A null deviceModel reads like a missing one, and the unknown key "x" is skipped whatever its
  // value holds.
  const DeviceInfo minimal =
      read_wire<DeviceInfo>(R"({"alias":"a","version":"2.0","fingerprint":"f","deviceModel":null,"x":[1]})");
  EXPECT_EQ(minimal.alias, "a");
  EXPECT_EQ(minimal.version, "2.0");
  EXPECT_EQ(minimal.fingerprint, "f");
  EXPECT_EQ(minimal.port, 53317);
  EXPECT_EQ(minimal.protocol, "https");
  EXPECT_FALSE(minimal.download);
  EXPECT_FALSE(minimal.device_model);
  EXPECT_FALSE(minimal.device_type);
  EXPECT_FALSE(minimal.announce);

  // Empty texts are kept as sent; the edges of the port range read.
  const DeviceInfo full = read_wire<DeviceInfo>(
      R"({"announce":false,"download":true,"protocol":"http","port":0,"fingerprint":"","deviceType":"mobile",)"
      R"("deviceModel":"Pixel","version":"2.1","alias":""})");
  EXPECT_EQ(full.alias, "");
  EXPECT_EQ(full.fingerprint, "");
  EXPECT_EQ(full.port, 0);
  EXPECT_EQ(full.protocol, "http");
  EXPECT_TRUE(full.download);
  EXPECT_EQ(full.device_model, "Pixel");
  EXPECT_EQ(full.device_type, "mobile");
  // announce is an optional, so this passes only if false was really sent; an absent announce is
  // empty and compares unequal to false.
  EXPECT_EQ(full.announce, false);
  EXPECT_EQ(read_wire<DeviceInfo>(R"({"alias":"a","version":"2","fingerprint":"f","port":65535})").port, 65535);
}

// The column is where the reader stood when it noticed the fault. For port 70000 the value begins
// at column 53 and its last digit is at 57; a missing field is noticed at the closing brace (27),
// a repeated one at the end of its second key (20). A number outside u16 is an "invalid value",
// while another kind of JSON value is an "invalid type". Line breaks count: the third line of the
// indented case starts again at column 1.
TEST(LanMessages, FaultsAreNamedWithTheirPlace) {
  const struct {
    const char* text;
    bool syntax;
    const char* message;
  } device_cases[] = {
      {R"({"alias":"a","version":"2","fingerprint":"f","port":70000})", false,
       "port: invalid value: integer `70000`, expected u16 at line 1 column 57"},
      {R"({"alias":"a","version":"2","fingerprint":"f","port":-1})", false,
       "port: invalid value: integer `-1`, expected u16 at line 1 column 54"},
      {R"({"alias":"a","version":"2","fingerprint":"f","port":null})", false,
       "port: invalid type: null, expected u16 at line 1 column 56"},
      {R"({"alias":"a","version":"2","fingerprint":"f","protocol":7})", false,
       "protocol: invalid type: integer `7`, expected a string at line 1 column 57"},
      {R"({"alias":"a","version":"2"})", false, "missing field `fingerprint` at line 1 column 27"},
      {R"({"alias":"a","alias":"b","version":"2","fingerprint":"f"})", false,
       "duplicate field `alias` at line 1 column 20"},
      {"[1]", false, "invalid type: sequence, expected struct DeviceInfo at line 1 column 3"},
      {"{\n  \"alias\": \"a\",\n  \"version\": 2\n}", false,
       "version: invalid type: integer `2`, expected a string at line 3 column 14"},
      {R"({"alias":"a","version":"2","fingerprint":"f"} x)", true, ""},
      {R"({"alias":"a",)", true, ""},
      {"", true, ""},
  };
  for (const auto& c : device_cases) {
    SCOPED_TRACE(c.text);
    const auto [syntax, message] = wire_fault<DeviceInfo>(c.text);
    EXPECT_EQ(syntax, c.syntax);
    // For broken JSON only the flag and the presence of a position are pinned; the wording before
    // it is left open, which is why those cases carry an empty message.
    if (c.syntax) {
      EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }

  // This text is 45 characters long and follows the 8 of `{"info":`, so the value ends at column
  // 53 and the columns below can be counted from there. For example, the brace that closes an
  // offer without files is at 54.
  const std::string info = R"({"alias":"a","version":"2","fingerprint":"f"})";
  const struct {
    std::string text;
    const char* message;
  } offer_cases[] = {
      {R"({"info":{"alias":"a","version":"2","fingerprint":"f","port":-1},"files":{}})",
       "info.port: invalid value: integer `-1`, expected u16 at line 1 column 62"},
      {R"({"info":{"alias":"a","version":"2","fingerprint":"f"},"files":{"x":{"id":"x","fileName":"n","size":1.5,"fileType":"t"}}})",
       "files.x.size: invalid type: floating point `1.5`, expected u64 at line 1 column 102"},
      {R"({"info":)" + info + R"(,"files":{"x":{"id":"x","fileName":"n","size":-3,"fileType":"t"}}})",
       "files.x.size: invalid value: integer `-3`, expected u64 at line 1 column 101"},
      {R"({"info":)" + info + R"(,"files":{"x":{"id":"x","fileName":"n","fileType":"t"}}})",
       "files.x: missing field `size` at line 1 column 107"},
      {R"({"info":{"alias":"a","alias":"b"},"files":{}})", "info: duplicate field `alias` at line 1 column 28"},
      {R"({"info":)" + info + R"(,"files":[]})", "files: invalid type: sequence, expected a map at line 1 column 64"},
      {R"({"info":)" + info + "}", "missing field `files` at line 1 column 54"},
      {R"({"info":5,"files":{}})", "info: invalid type: integer `5`, expected struct DeviceInfo at line 1 column 9"},
  };
  // The prefix is the dotted path to the faulty value, with map keys such as "x" as steps. A
  // missing or repeated field is charged to the object that holds it: "files.x: missing field
  // `size`", and no prefix at all for the outermost object.
  for (const auto& c : offer_cases) {
    SCOPED_TRACE(c.text);
    const auto [syntax, message] = wire_fault<PrepareReq>(c.text);
    EXPECT_FALSE(syntax);
    EXPECT_EQ(message, c.message);
  }

  EXPECT_EQ(wire_fault<PrepareRes>(R"({"sessionId":"s"})").second, "missing field `files` at line 1 column 17");
  EXPECT_EQ(wire_fault<PrepareRes>(R"({"sessionId":"s","files":{"a":1}})").second,
            "files.a: invalid type: integer `1`, expected a string at line 1 column 31");
}

// Keys of the files map may repeat, unlike the named fields of a record, where a second alias is a
// fault. The later entry replaces the earlier one whole: "two" with its own size and hash.
TEST(LanMessages, OffersKeepTheLastOfARepeatedFileIdAndAcceptFilesWithoutSha256) {
  const PrepareReq req = read_wire<PrepareReq>(
      R"({"files":{"a":{"id":"a","fileName":"one","size":1,"fileType":"text/plain"},)"
      R"("a":{"id":"a","fileName":"two","size":18446744073709551615,"fileType":"image/png","sha256":"ab","z":1},)"
      R"("b":{"id":"c","fileName":"三","size":0,"fileType":""}},"info":{"alias":"a","version":"2","fingerprint":"f"}})");
  ASSERT_EQ(req.files.size(), 2u);
  EXPECT_EQ(req.files.at("a").file_name, "two");
  // The largest u64 must survive exactly; a detour through a double would round it.
  EXPECT_EQ(req.files.at("a").size, 18446744073709551615ull);
  EXPECT_EQ(req.files.at("a").sha256, "ab");
  // Files are found by their map key, not by the id inside: the entry under "b" carries the id
  // "c".
  EXPECT_EQ(req.files.at("b").id, "c");
  EXPECT_FALSE(req.files.at("b").sha256);
  EXPECT_EQ(req.info.alias, "a");

  const PrepareRes res = read_wire<PrepareRes>(R"({"sessionId":"s","files":{"a":"t1","a":"t2","b":"t3"}})");
  EXPECT_EQ(res.session_id, "s");
  EXPECT_EQ(res.files, (std::map<std::string, std::string>{{"a", "t2"}, {"b", "t3"}}));
}

// An empty optional leaves its key out instead of writing null, as deviceModel shows once it is
// reset. The other keys keep their places, and announce comes last when it is set.
TEST(LanMessages, RecordsAreWrittenCompactInTheirOrder) {
  DeviceInfo own;
  own.alias = "小明";
  own.version = "2.0";
  own.device_model = "Lumavesta";
  own.device_type = "desktop";
  own.fingerprint = "ab";
  EXPECT_EQ(wire_text(own.to_json()),
            R"({"alias":"小明","version":"2.0","deviceModel":"Lumavesta","deviceType":"desktop","fingerprint":"ab",)"
            R"("port":53317,"protocol":"https","download":false})");
  own.announce = true;
  own.device_model.reset();
  EXPECT_EQ(wire_text(own.to_json()),
            R"({"alias":"小明","version":"2.0","deviceType":"desktop","fingerprint":"ab",)"
            R"("port":53317,"protocol":"https","download":false,"announce":true})");

  FileDto file{"f1", "a b.txt", 12, "text/plain", std::nullopt};
  PrepareReq offer{own, {{"f1", file}}};
  // The offer copied `own` while announce was true, so it must be cleared here for the expected
  // text to go without the key.
  offer.info.announce.reset();
  EXPECT_EQ(wire_text(offer.to_json()),
            R"({"info":{"alias":"小明","version":"2.0","deviceType":"desktop","fingerprint":"ab","port":53317,)"
            R"("protocol":"https","download":false},"files":{"f1":{"id":"f1","fileName":"a b.txt","size":12,)"
            R"("fileType":"text/plain"}}})");
  file.sha256 = "00";
  EXPECT_EQ(wire_text(file.to_json()), R"({"id":"f1","fileName":"a b.txt","size":12,"fileType":"text/plain","sha256":"00"})");

  PrepareRes answer{"s-1", {{"f1", "tok"}}};
  EXPECT_EQ(wire_text(answer.to_json()), R"({"sessionId":"s-1","files":{"f1":"tok"}})");
  // What is written reads back the same.
  EXPECT_EQ(wire_text(read_wire<PrepareReq>(wire_text(offer.to_json())).to_json()), wire_text(offer.to_json()));
}

TEST(LanMessages, QueriesReadAsFormUrlencoded) {
  // A plus sign and %20 both read as a blank, %2B as a real plus. The unknown key x and the empty
  // piece between the two ampersands are skipped. The malformed %zz stays as written, and the byte
  // FF, which is not UTF-8, becomes U+FFFD (EF BF BD).
  const UploadQuery q = read_query<UploadQuery>("token=a+b%20c%2B&fileId=%E4%B8%AD&x=1&&sessionId=s%zz%FF");
  EXPECT_EQ(q.token, "a b c+");
  EXPECT_EQ(q.file_id, "中");
  EXPECT_EQ(q.session_id, "s%zz\xEF\xBF\xBD");
  // A key without an equals sign counts as present with an empty value, so it is no missing field.
  EXPECT_EQ(read_query<CancelQuery>("sessionId").session_id, "");

  const struct {
    const char* query;
    const char* message;
  } bad[] = {
      {"sessionId=s&fileId=f", "missing field `token`"},
      {"", "missing field `sessionId`"},
      {"sessionId=a&fileId=f&token=t&sessionId=b", "duplicate field `sessionId`"},
  };
  // With several fields missing only one is named: the empty query reports sessionId alone.
  // Unknown keys are tolerated, but a known key given twice is refused.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.query);
    try {
      read_query<UploadQuery>(c.query);
      ADD_FAILURE() << "read";
    } catch (const ReadError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// An empty pin yields no query at all, not an empty pin parameter. Encoding works on UTF-8 bytes,
// so one Chinese character becomes three escapes, and a blank becomes %20, not a plus, which is
// itself escaped as %2B.
TEST(LanMessages, ThePinIsPercentEncodedKeepingTheUnreservedCharacters) {
  const struct {
    const char* pin;
    const char* query;
  } cases[] = {
      {"", ""},
      {"1234", "?pin=1234"},
      {"a b", "?pin=a%20b"},
      {"Az09-._~", "?pin=Az09-._~"},
      {"中", "?pin=%E4%B8%AD"},
      {"a+b&c=d/e?%", "?pin=a%2Bb%26c%3Dd%2Fe%3F%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(pin_query(c.pin), c.query) << c.pin;
  // The same encoder with another unreserved set.
  EXPECT_EQ(percent_encode("a~b-c", "-._"), "a%7Eb-c");
  EXPECT_EQ(localsend_url("192.168.1.5", 53317, "upload"), "https://192.168.1.5:53317/api/localsend/v2/upload");
}

}  // namespace
}  // namespace lv::lan
