/*
 * Exercises the feedback commands from their arguments to the recorded HTTP request and back to
 * the value or text shown to the user. Input is checked first, then the session, and only then is
 * a request sent; the tests prove this order by counting requests to the feedback paths and to the
 * session touch. Most tests call `sign_in` and script the routes before running a command, since
 * both the stored session and the scripted answer must be in place by then. The last test skips
 * the harness and calls the image decoder directly.
 */
#include <gtest/gtest.h>

#include "account/account_fixture.hpp"
#include "account/service.hpp"
#include "base/base64.hpp"
#include "relay/raw_server.hpp"
#include "service/feedback.hpp"

namespace lv {
namespace {

using test::answer;

// The first bytes that tell the three image types apart.
const std::string kPng = "\x89PNG\r\n\x1a\n" + std::string(8, 'p');
const std::string kJpeg = "\xFF\xD8\xFF\xE0" + std::string(8, 'j');
// The four bytes between RIFF and WEBP hold a length that differs from file to file. Other tests
// put zeros there, so the type check must skip them.
const std::string kWebp = "RIFF\x01\x02\x03\x04WEBPVP8 ";
// A real image signature, but of a type the service does not take; it serves the refusal cases.
const std::string kGif = "GIF89a" + std::string(8, 'g');

// The claimed type is deliberately useless: when a sent part carries "image/png", that can only
// come from the bytes.
json file(const std::string& name, const std::string& bytes) {
  return json{{"name", name}, {"bytesBase64", base64_encode(bytes)}, {"mime", "image/whatever"}};
}

// Counts units, not bytes. `repeat("字", 2001)` is 2001 characters but 6003 bytes, which shows that
// the text limits are measured in characters.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A signed-in account with a session that never ends, a time site that
// answers (so trusted time is cached), and a touch the service accepts.
class FeedbackTest : public test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    fake_.time_site(test::FakeProductService::time_site_hosts()[0],
                    test::dated(200, test::imf_fixdate(std::time(nullptr))));
    fake_.route("POST", "/auth/session/touch", answer(200, {}, ""));
  }
  // A session needs both halves, the token among the secrets and the account record. The record
  // has no `sessionExpiresAt`, so no stored end applies; a later test adds one to make the session
  // run out.
  void sign_in() {
    write_secret("session-token", "tok");
    write_account(R"({"version":1,"nickname":"n","email":"a@b.com","emailVerifiedAt":5})");
  }
  // Requests to the feedback paths (the touch and time probes aside).
  std::size_t feedback_requests() const {
    std::size_t n = 0;
    // Matches "/feedback" itself and everything below it.
    for (const auto& r : fake_.requests()) n += r.path.rfind("/feedback", 0) == 0;
    return n;
  }
};

TEST_F(FeedbackTest, EachCommandSendsItsRequest) {
  sign_in();
  const json inbox = {{"unreadCount", 1}, {"items", json::array({{{"id", "t1"}, {"unread", true}}})}};
  fake_.route("GET", "/feedback", answer(200, {}, inbox.dump()));
  fake_.route("GET", "/feedback/t-1_A", answer(200, {}, R"({"id":"t-1_A","messages":[]})"));
  fake_.route("POST", "/feedback/t-1/seen", answer(200, {}, R"({"ok":true})"));
  fake_.route("POST", "/feedback", answer(200, {}, R"({"id":"new-1"})"));
  fake_.route("POST", "/feedback/t-1/messages", answer(201, {}, "[]"));
  // Several slashes at the end of the address still give one.
  test::ScopedEnv base("LUMAVESTA_SERVICE_URL", fake_.base_url() + "//");

  EXPECT_EQ(ok("feedback_ready"), json({{"ok", true}}));
  EXPECT_EQ(ok("feedback_inbox"), inbox);
  // The id is trimmed before it becomes part of the path; otherwise the blanks would end up in the
  // address.
  EXPECT_EQ(ok("feedback_thread", {{"id", " t-1_A "}}), json({{"id", "t-1_A"}, {"messages", json::array()}}));
  EXPECT_EQ(ok("feedback_mark_seen", {{"id", "t-1"}}), json({{"ok", true}}));
  EXPECT_EQ(ok("feedback_create", {{"kind", " bug "},
                                   {"body", "  正文\n"},
                                   {"files", json::array({file("photo.final.JPG", kPng), file("截图.png", kJpeg)})}}),
            json({{"id", "new-1"}}));
  EXPECT_EQ(ok("feedback_reply", {{"id", "t-1"}, {"body", "还有"}, {"files", json::array({file("dir/a b.webp", kWebp)})}}),
            json::array());

  std::vector<test::RecordedRequest> sent;
  for (const auto& r : fake_.requests()) {
    if (r.path.rfind("/feedback", 0) == 0) sent.push_back(r);
  }
  // Six commands ran but five requests are expected: `feedback_ready` answers from the session and
  // sends nothing to the feedback paths.
  ASSERT_EQ(sent.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> lines = {{"GET", "/feedback"},
                                                                  {"GET", "/feedback/t-1_A"},
                                                                  {"POST", "/feedback/t-1/seen"},
                                                                  {"POST", "/feedback"},
                                                                  {"POST", "/feedback/t-1/messages"}};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(lines[i].second);
    EXPECT_EQ(sent[i].method, lines[i].first);
    EXPECT_EQ(sent[i].path, lines[i].second);
    EXPECT_EQ(sent[i].header("Authorization"), "Bearer tok");
    // The first three requests have no form. The last two carry one, so their bodies are compared
    // part by part further down.
    const bool plain = i < 3;
    EXPECT_EQ(sent[i].header("Accept"), plain ? std::optional<std::string>("application/json") : std::nullopt)
        << "Accept goes only with requests without a form";
    if (plain) {
      EXPECT_EQ(sent[i].body, "");
      EXPECT_EQ(sent[i].header("Content-Type"), std::nullopt);
    }
  }

  // An empty `file_name` or `type` means the part had none, which is what plain text fields must
  // look like.
  struct Part {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> type;
  };
  auto parts_of = [](const test::RecordedRequest& r) {
    std::vector<Part> out;
    for (const auto& p : r.parts) out.push_back({p.name, p.data, p.filename, p.content_type});
    return out;
  };
  auto same = [](const std::vector<Part>& got, const std::vector<Part>& want) {
    // Stops the lambda before the loop could index past the shorter list. It leaves only the
    // lambda, so the test itself goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      EXPECT_EQ(got[i].name, want[i].name);
      EXPECT_EQ(got[i].data, want[i].data);
      EXPECT_EQ(got[i].file_name, want[i].file_name);
      EXPECT_EQ(got[i].type, want[i].type);
    }
  };
  // Order matters here, and a title that was not given still goes out as an empty field.
  // "photo.final.JPG" loses its ending and its inner dot and takes the ending of the sniffed type,
  // giving "photofinal.png". "截图.png" has no usable characters left, so it becomes "image", with
  // ".jpg" because its bytes are JPEG.
  same(parts_of(sent[3]), {{"kind", "bug", {}, {}},
                           {"title", "", {}, {}},
                           {"body", "正文", {}, {}},
                           {"appVersion", "0.1.5", {}, {}},
                           {"os", "linux", {}, {}},
                           {"images", kPng, "photofinal.png", "image/png"},
                           {"images", kJpeg, "image.jpg", "image/jpeg"}});
  // A reply's form holds only the body and the images, without kind, title, version or system.
  // From "dir/a b.webp" just the last path component is kept.
  same(parts_of(sent[4]), {{"body", "还有", {}, {}}, {"images", kWebp, "a b.webp", "image/webp"}});
}

TEST_F(FeedbackTest, TheServiceAnswerBecomesAValueOrOneText) {
  sign_in();
  // With `value` set the command must succeed; otherwise `text` is the whole error expected.
  struct Case {
    int status;
    std::string body;
    std::optional<json> value;
    std::string text;
  };
  // A blank body on success means an empty object. In a failure, a non-blank string under "error"
  // is trimmed and shown; if it is blank, a number or not JSON at all, the status picks the text:
  // one for 401, one for 409, and the general one otherwise. The bracketed body would be a valid
  // empty array, but at two bytes over `kServiceBodyLimit` it is refused for its size alone.
  const std::vector<Case> cases = {
      {200, "", json::object(), ""},
      {200, " \n\t", json::object(), ""},
      {200, "[1,2]", json{1, 2}, ""},
      {201, R"("done")", json("done"), ""},
      {200, "<html>ok</html>", std::nullopt, "暂时发不出去，稍后再试"},
      {200, "[" + std::string(kServiceBodyLimit, ' ') + "]", std::nullopt, "暂时发不出去，稍后再试"},
      {401, R"({"error":"  会话过期了 "})", std::nullopt, "会话过期了"},
      {401, R"({"error":"   "})", std::nullopt, "请重新验证邮箱"},
      {401, R"({"error":7})", std::nullopt, "请重新验证邮箱"},
      {401, "<html>401</html>", std::nullopt, "请重新验证邮箱"},
      {409, "", std::nullopt, "这条已经关闭，请新开一条"},
      {409, R"({"error":"已关闭"})", std::nullopt, "已关闭"},
      {500, "", std::nullopt, "暂时发不出去，稍后再试"},
      {503, R"({"error":"维护中"})", std::nullopt, "维护中"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 30));
    fake_.route("GET", "/feedback/t1", answer(c.status, {}, c.body));
    if (c.value) {
      EXPECT_EQ(ok("feedback_thread", {{"id", "t1"}}), *c.value);
    } else {
      EXPECT_EQ(err("feedback_thread", {{"id", "t1"}}), c.text);
    }
  }
  EXPECT_EQ(fake_.requests_to("/feedback/t1").size(), cases.size()) << "one attempt each, no retry";

  // Every command shows the service's words as they stand.
  const auto refused = answer(500, {}, R"({"error":"internal"})");
  fake_.route("POST", "/feedback", refused);
  fake_.route("POST", "/feedback/t1/messages", refused);
  fake_.route("POST", "/feedback/t1/seen", refused);
  fake_.route("GET", "/feedback", refused);
  EXPECT_EQ(err("feedback_create", {{"kind", "bug"}, {"title", "t"}, {"body", "b"}, {"files", json::array()}}), "internal");
  EXPECT_EQ(err("feedback_reply", {{"id", "t1"}, {"body", "b"}, {"files", json::array()}}), "internal");
  EXPECT_EQ(err("feedback_mark_seen", {{"id", "t1"}}), "internal");
  EXPECT_EQ(err("feedback_inbox"), "internal");
}

TEST_F(FeedbackTest, BadInputIsRefusedBeforeAnySessionOrRequest) {
  // No account at all: a request would fail on the session, so each text
  // below is the input check's own.
  const std::string big_png = kPng + std::string(4'194'304 - kPng.size() + 1, '\0');
  // Sixteen bytes encode to 24 characters ending in "==". Below, one case puts a line break inside
  // and another cuts off exactly those two padding characters. Both are refused with the text for
  // an unsupported type, so decoding is strict.
  const std::string b64 = base64_encode(kPng);
  // None of these is an image, yet the expected text is about the number: the count is checked
  // before any file is looked at.
  const json five = json::array({file("1", "x"), file("2", "x"), file("3", "x"), file("4", "x"), file("5", "x")});
  struct Case {
    std::string command;
    json args;
    std::string text;
  };
  const json body = "正文";
  // The id goes into the request path, so a slash or a dot must not get through; "../x" would
  // point at another address. Kinds are case-sensitive, as "FEATURE" fails where "feature" is
  // accepted elsewhere. The ideographic space U+3000 counts as blank in a body. One GIF among four
  // files refuses the whole message. `big_png` has a valid signature and is one byte over 4 × 1024
  // × 1024, so only its size can be the reason.
  const std::vector<Case> cases = {
      {"feedback_thread", {{"id", "a/b"}}, "编号无效"},
      {"feedback_thread", {{"id", "a.b"}}, "编号无效"},
      {"feedback_thread", {{"id", "a b"}}, "编号无效"},
      {"feedback_thread", {{"id", "编号"}}, "编号无效"},
      {"feedback_thread", {{"id", "  "}}, "编号无效"},
      {"feedback_mark_seen", {{"id", "../x"}}, "编号无效"},
      {"feedback_reply", {{"id", "a/b"}, {"body", body}}, "编号无效"},
      {"feedback_create", {{"kind", "FEATURE"}, {"body", body}}, "种类不对"},
      {"feedback_create", {{"kind", "bug"}, {"title", repeat("题", 41)}, {"body", body}}, "标题最多 40 字"},
      {"feedback_create", {{"kind", "bug"}, {"body", " \n\u3000 "}}, "请写正文"},
      {"feedback_create", {{"kind", "bug"}, {"body", repeat("字", 2001)}}, "正文最多 2000 字"},
      {"feedback_reply", {{"id", "t1"}, {"body", repeat("字", 2001)}}, "正文最多 2000 字"},
      {"feedback_reply", {{"id", "t1"}, {"body", "\n"}}, "请写正文"},
      {"feedback_create", {{"kind", "bug"}, {"body", body}, {"files", five}}, "最多 4 张图"},
      {"feedback_reply", {{"id", "t1"}, {"body", body}, {"files", five}}, "最多 4 张图"},
      {"feedback_create",
       {{"kind", "bug"}, {"body", body}, {"files", json::array({file("a", kPng), file("b", kGif), file("c", kPng), file("d", kPng)})}},
       "只支持 JPG、PNG 或 WebP"},
      {"feedback_create", {{"kind", "bug"}, {"body", body}, {"files", json::array({file("a", big_png)})}}, "单张图片不能超过 4MB"},
      {"feedback_create",
       {{"kind", "bug"},
        {"body", body},
        {"files", json::array({json::object({{"name", "a"}, {"bytesBase64", b64.substr(0, 8) + "\n" + b64.substr(8)}})})}},
       "只支持 JPG、PNG 或 WebP"},
      {"feedback_create",
       {{"kind", "bug"}, {"body", body}, {"files", json::array({json::object({{"name", "a"}, {"bytesBase64", b64.substr(0, b64.size() - 2)}})})}},
       "只支持 JPG、PNG 或 WebP"},
      {"feedback_create",
       {{"kind", "bug"}, {"body", body}, {"files", json::array({json::object({{"name", "a"}, {"mime", "image/png"}})})}},
       "invalid args `files` for command `feedback_create`: missing field `bytesBase64`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump().substr(0, 80));
    EXPECT_EQ(err(c.command, c.args), c.text);
  }
  EXPECT_EQ(feedback_requests(), 0u);
  // No touch either, so the input is turned down before the session is even examined.
  EXPECT_TRUE(fake_.requests_to("/auth/session/touch").empty());
}

TEST_F(FeedbackTest, InputAtTheLimitsIsSent) {
  sign_in();
  fake_.route("POST", "/feedback", answer(200, {}, R"({"id":"n"})"));
  fake_.route("POST", "/feedback/t1/messages", answer(200, {}, ""));
  const std::string exactly_4mib = kPng + std::string(4'194'304 - kPng.size(), '\0');
  // The shortest bytes that still pass: three for JPEG, twelve for WebP. The explicit 12 is needed
  // because the literal contains zero bytes, and without a length the string would end after
  // "RIFF".
  const json four = json::array({file("a", "\xFF\xD8\xFF"), file("b", std::string("RIFF\0\0\0\0WEBP", 12)), file("c", exactly_4mib),
                     file("d", kPng)});
  EXPECT_EQ(ok("feedback_create",
               {{"kind", "feature"}, {"title", repeat("题", 40)}, {"body", repeat("字", 2000)}, {"files", four}}),
            json({{"id", "n"}}));
  EXPECT_EQ(ok("feedback_reply", {{"id", "t1"}, {"body", repeat("字", 2000)}}), json::object())
      << "an answer has no title: only the body's limit applies";
  const auto created = fake_.requests_to("/feedback");
  ASSERT_EQ(created.size(), 1u);
  // Five text fields and then four images, so index 1 is the title and indexes 5 to 8 are the
  // files in the order given.
  ASSERT_EQ(created[0].parts.size(), 9u);
  EXPECT_EQ(created[0].parts[1].data, repeat("题", 40));
  EXPECT_EQ(created[0].parts[5].content_type, "image/jpeg");
  EXPECT_EQ(created[0].parts[6].content_type, "image/webp");
  EXPECT_EQ(created[0].parts[7].data.size(), 4'194'304u);
}

TEST_F(FeedbackTest, WithoutAValidSessionTheInboxIsEmptyAndNothingIsSent) {
  EXPECT_EQ(ok("feedback_ready"), json({{"ok", false}}));
  // The inbox reports emptiness rather than an error when nobody is signed in, whereas opening a
  // thread asks the user to verify first.
  EXPECT_EQ(ok("feedback_inbox"), json({{"unreadCount", 0}, {"items", json::array()}}));
  EXPECT_EQ(err("feedback_thread", {{"id", "t1"}}), "请先到「账号」验证邮箱");
  // The session has ended by the stored rule.
  write_secret("session-token", "tok");
  // The stored end lies far in the past, so the session is refused although the token is still
  // there.
  write_account(R"({"version":1,"nickname":"n","email":"a@b.com","emailVerifiedAt":5,"sessionExpiresAt":1000})");
  EXPECT_EQ(err("feedback_create", {{"kind", "bug"}, {"body", "x"}}), "请先到「账号」验证邮箱");
  EXPECT_EQ(feedback_requests(), 0u);
  // A touch the service refuses ends the session: still no request.
  write_account(R"({"version":1,"nickname":"n","email":"a@b.com","emailVerifiedAt":5})");
  // Seven hours later the session has to be confirmed with the service again. The time site's date
  // is moved by the same seven hours, so that it agrees with the advanced clocks.
  advance_clocks_for_tests(std::chrono::hours(7));
  fake_.route("POST", "/auth/session/touch", answer(401, {}, ""));
  fake_.time_site(test::FakeProductService::time_site_hosts()[0],
                  test::dated(200, test::imf_fixdate(std::time(nullptr) + 7 * 3600)));
  EXPECT_EQ(ok("feedback_inbox"), json({{"unreadCount", 0}, {"items", json::array()}}));
  // One in total: the steps above, with no account or with an expired session, were settled
  // locally and sent no touch.
  EXPECT_EQ(fake_.requests_to("/auth/session/touch").size(), 1u) << "the service ended the session";
  EXPECT_EQ(feedback_requests(), 0u);
}

// The head arrived, then the connection broke: the status stands, with an
// empty body.
TEST_F(FeedbackTest, AnAnswerThatBreaksOffCountsAsEmpty) {
  sign_in();
  // An empty second value means the command succeeds, with an empty object as its result.
  for (const auto& [head, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"HTTP/1.1 200 OK", std::nullopt},
           {"HTTP/1.1 401 Unauthorized", "请重新验证邮箱"},
           {"HTTP/1.1 409 Conflict", "这条已经关闭，请新开一条"}}) {
    SCOPED_TRACE(head);
    // The fragment begins like an error message, but it must not reach the user: 401 and 409 give
    // their own fixed texts. Fetching a service document differs, as there a broken body fails the
    // whole command.
    test::RawServer broken([head = head](int, int fd) {
      test::RawServer::read_request(fd);
      test::RawServer::write_all(fd, head + "\r\nContent-Length: 100\r\n\r\n{\"error\":\"x");
    });
    test::ScopedEnv base("LUMAVESTA_SERVICE_URL", broken.base_url());
    if (expected) {
      EXPECT_EQ(err("feedback_thread", {{"id", "t1"}}), *expected);
    } else {
      EXPECT_EQ(ok("feedback_thread", {{"id", "t1"}}), json::object());
    }
  }
}

TEST_F(FeedbackTest, NoAnswerIsOneText) {
  // Silence, a refused connection and a missing address all end in the same text. Unlike the
  // document commands, these do not tell the user which kind of failure it was.
  sign_in();
  test::ScriptedResponse silent;
  silent.stall = true;
  fake_.route("GET", "/feedback/t1", silent);
  EXPECT_EQ(err("feedback_thread", {{"id", "t1"}}), "暂时发不出去，稍后再试");
  test::ScopedEnv closed("LUMAVESTA_SERVICE_URL", "https://127.0.0.1:" + std::to_string(fake_.closed_port()));
  EXPECT_EQ(err("feedback_reply", {{"id", "t1"}, {"body", "x"}}), "暂时发不出去，稍后再试");
  repoint({.local_mode = true});
  EXPECT_EQ(err("feedback_thread", {{"id", "t1"}}), "暂时发不出去，稍后再试") << "no address to send to";
}

TEST(FeedbackImages, TheFileNameIsCleanedAndTheTypeSniffed) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string file_name;
    std::string mime;
  };
  // Only the last path component counts, with "." and a closing slash skipped, so "  a/./  " gives
  // "a". The ending goes, then inner dots and non-ASCII characters, and blanks at the ends are
  // trimmed: "截图 2024.png" leaves "2024". What remains is cut to 40 characters, as the 60 of
  // `repeat("ab", 30)` show. If nothing is left, as with "a/..", the name is "image".
  const std::vector<Case> cases = {
      {"photo.final.JPG", kPng, "photofinal.png", "image/png"},
      {"截图 2024.png", kPng, "2024.png", "image/png"},
      {"截图.png", kPng, "image.png", "image/png"},
      {"", kPng, "image.png", "image/png"},
      {"dir/a b.png", kPng, "a b.png", "image/png"},
      {"  a/./  ", kJpeg, "a.jpg", "image/jpeg"},
      {"a/..", kJpeg, "image.jpg", "image/jpeg"},
      {"noext", kWebp, "noext.webp", "image/webp"},
      {" -x_y- .gif", kJpeg, "-x_y-.jpg", "image/jpeg"},
      {repeat("ab", 30) + ".png", kPng, repeat("ab", 20) + ".png", "image/png"},
      {"\xFF\xD8\xFF", "\xFF\xD8\xFF", "image.jpg", "image/jpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No claimed type is passed in at all; name and Base64 text are enough.
    const feedback::DecodedImage img = feedback::decode_file({c.name, base64_encode(c.bytes)});
    EXPECT_EQ(img.file_name, c.file_name);
    EXPECT_EQ(img.mime, c.mime);
    EXPECT_EQ(img.bytes, c.bytes);
  }
  // Near misses: a JPEG start one byte short, a RIFF file of another kind, a bare RIFF, a PNG
  // signature cut off, and a complete GIF.
  for (const std::string& bytes : {std::string("\xFF\xD8"), std::string("RIFF\0\0\0\0WEBX", 12), std::string("RIFF"),
                                   std::string("\x89PN"), kGif}) {
    EXPECT_THROW(feedback::decode_file({"a.png", base64_encode(bytes)}), CommandError);
  }
}

}  // namespace
}  // namespace lv
