/*
 * Drives the account commands against a scripted HTTP service and compares their replies and error
 * texts with the requests the service recorded and the state left behind. A test first sets the
 * routes on fake_, then makes a command succeed through ok or fail through err, and last reads the
 * recorded requests back. A signed-in state lives in two places, the keyring entry session-token
 * and the fields of account.json, so the verification tests look at both. Local mode runs the same
 * commands without a service, and the avatar test works on the data directory alone.
 */
#include <gtest/gtest.h>

#include <future>

#include "account/account.hpp"
#include "account/account_fixture.hpp"
#include "account/service.hpp"
#include "account/sign_in.hpp"
#include "base/base64.hpp"
#include "core/errors.hpp"

namespace lv {
namespace {

using test::answer;

class SignInTest : public test::AccountTest {
 protected:
  // Counts what the service has recorded for the path so far. Looking does not clear the record,
  // so the expected numbers add up over a test.
  std::size_t requests_to(const std::string& path) const { return fake_.requests_to(path).size(); }
};

TEST(EmailOk, AnAtInsideADotAfterItAndNoWhiteSpace) {
  // The rule is loose on purpose of these rows: a second at sign passes, and in "a@.b" the dot may
  // follow the at sign directly.
  for (const char* good : {"a@b.c", "first.last+tag@example.com", "a@b@c.d", "a@.b", "用户@例子.中国"}) {
    EXPECT_TRUE(email_ok(good)) << good;
  }
  // "a.b@c" fails because its only dot comes before the at sign, and "@b.c" because nothing does.
  // The ideographic space U+3000 and the no-break space U+00A0 count as white space too.
  for (const char* bad : {"", "ab.c", "@b.c", "a@", "a@b", "a.b@c", "a @b.c", "a@b.c\t", "a\u3000b@c.d",
                          "a@b.c\u00a0"}) {
    EXPECT_FALSE(email_ok(bad)) << bad;
  }
}

TEST_F(SignInTest, ACodeRequestSendsTheNormalisedAddress) {
  // The service answers 5 seconds, yet the command replies 60 below: the cooldown is not taken
  // from the answer.
  fake_.route("POST", "/auth/email/code", answer(200, {}, R"({"cooldownSec":5})"));
  EXPECT_EQ(ok("account_send_email_code", {{"email", "  Foo.Bar@Example.COM \u3000"}}), (json{{"cooldownSec", 60}}));
  // Lower-casing reaches past ASCII: Ä, Ö and the ä of the domain come out as the lower-case
  // letters in sent[1].
  EXPECT_EQ(ok("account_send_email_code", {{"email", "ÄÖ@Exämple.com"}}), (json{{"cooldownSec", 60}}));
  const auto sent = fake_.requests_to("/auth/email/code");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"email":"foo.bar@example.com"})");
  EXPECT_EQ(sent[1].body, R"({"email":"äö@exämple.com"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);

  // In the last address the space stands inside, where trimming cannot remove it.
  for (const char* bad : {"ab.c", "@b.c", "a@b", "a b@c.d"}) {
    EXPECT_EQ(err("account_send_email_code", {{"email", bad}}), "邮箱格式不对") << bad;
  }
  EXPECT_EQ(requests_to("/auth/email/code"), 2u) << "a refused address is never sent";
}

TEST_F(SignInTest, TheServiceErrorTextShowsOrAFixedOne) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // A failure status shows the answer's "error" only if it is a string with something left after
  // trimming; a number, an array or HTML gives the fixed "unavailable" text. A success status with
  // a body that cannot be read gives the other fixed text. The last row is one byte over
  // kServiceBodyLimit.
  const std::vector<Case> cases = {
      // The service's own words, trimmed, with nothing before them.
      {400, R"({"error":"  发送太频繁，请稍后再试 \n"})", "发送太频繁，请稍后再试"},
      {500, R"({"error":"internal"})", "internal"},
      {429, R"({"error":"   "})", "账号服务暂时不可用"},
      {500, "<html><body>Bad Gateway</body></html>", "账号服务暂时不可用"},
      {503, R"({"error":42})", "账号服务暂时不可用"},
      {502, R"(["error"])", "账号服务暂时不可用"},
      {200, "ok", "账号服务返回无法解析"},
      {201, std::string(kServiceBodyLimit + 1, ' '), "账号服务返回无法解析"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.route("POST", "/auth/email/code", answer(c.status, {}, c.body));
    EXPECT_EQ(err("account_send_email_code", {{"email", "a@b.com"}}), c.text);
  }
  // An empty body on success is not a parse error, unlike the "ok" of status 200 above.
  fake_.route("POST", "/auth/email/code", answer(204, {}, ""));
  EXPECT_EQ(ok("account_send_email_code", {{"email", "a@b.com"}}), (json{{"cooldownSec", 60}}));

  // The base URL ends in a slash and the path begins with one, but the expected message has a
  // single slash between them. With no answer to quote, the text names the URL that failed.
  test::ScopedEnv closed("LUMAVESTA_SERVICE_URL", "https://127.0.0.1:" + std::to_string(fake_.closed_port()) + "/");
  EXPECT_EQ(err("account_send_email_code", {{"email", "a@b.com"}}),
            "request to https://127.0.0.1:" + std::to_string(fake_.closed_port()) + "/auth/email/code failed");
}

TEST_F(SignInTest, AVerificationSendsTheCodeAndKeepsTheSession) {
  fake_.route("POST", "/auth/email/verify",
              answer(200, {}, R"({"sessionToken":"tok-1","sessionExpiresAt":1.5e12,"nickname":"服务端名字"})"));
  // Both fields are trimmed and the address is lower-cased before sending, as the recorded body
  // below shows.
  json profile = ok("account_verify_email_code", {{"email", " A@B.com "}, {"code", " 123456 "}});
  EXPECT_EQ(profile["email"], "a@b.com");
  EXPECT_EQ(profile["nickname"], "服务端名字") << "a blank nickname takes the service's";
  EXPECT_GT(profile["emailVerifiedAt"].get<std::uint64_t>(), 0u);
  auto sent = fake_.requests_to("/auth/email/verify");
  ASSERT_EQ(sent.size(), 1u);
  // No nickname is stored yet, so the body has no nickname key at all rather than an empty one.
  EXPECT_EQ(sent[0].body, std::string(R"({"code":"123456","deviceHash":")") + test::kMachineHash +
                              R"(","email":"a@b.com"})");
  EXPECT_EQ(keyring_lookup("session-token"), "tok-1");
  EXPECT_EQ(account::read_file().session_expires_at, 1'500'000'000'000u) << "1.5e12 is a whole number";

  // A stored nickname is sent untrimmed and wins over the service's.
  write_account(R"({"version":1,"nickname":"  Bob ","email":""})");
  // The route still answers with the service's nickname, so this shows the stored one winning,
  // blanks included.
  profile = ok("account_verify_email_code", {{"email", "c@d.com"}, {"code", "654321"}});
  EXPECT_EQ(profile["nickname"], "  Bob ");
  sent = fake_.requests_to("/auth/email/verify");
  EXPECT_EQ(sent.back().body, std::string(R"({"code":"654321","deviceHash":")") + test::kMachineHash +
                                  R"(","email":"c@d.com","nickname":"  Bob "})");
}

TEST_F(SignInTest, AnAnswerWithoutASessionVerifiesTheAddressOnly) {
  // None of these bodies yields a session: nothing, blanks, JSON that is no object, and an object
  // with an empty token. Each still counts as a successful verification.
  for (const std::string body : {"", "  ", "[1,2]", R"({"sessionToken":"","sessionExpiresAt":-1})"}) {
    SCOPED_TRACE(body);
    // The old session is put back in each round, so that its removal is tested for every body and
    // not just the first.
    write_secret("session-token", "old");
    write_account(R"({"version":1,"nickname":"n","email":"old@b.com","sessionExpiresAt":77})");
    fake_.route("POST", "/auth/email/verify", answer(200, {}, body));
    const json profile = ok("account_verify_email_code", {{"email", "new@b.com"}, {"code", "1"}});
    EXPECT_EQ(profile["email"], "new@b.com");
    EXPECT_TRUE(profile.contains("emailVerifiedAt"));
    EXPECT_EQ(keyring_lookup("session-token"), std::nullopt);
    EXPECT_EQ(account::read_file().session_expires_at, 0u);
    // A stored expiry of 0 sets no limit, so the throw comes from the missing token and not from
    // the time 1.
    EXPECT_THROW(account::session_token(1), CommandError);
  }
}

TEST_F(SignInTest, TheAnsweredExpiryIsAWholeNumberHoweverItIsWritten) {
  const struct {
    const char* written;
    std::uint64_t stored;  // 0: no expiry
  } cases[] = {
      {"1900000000000", 1'900'000'000'000},
      {"1.5e12", 1'500'000'000'000},
      {"15E11", 1'500'000'000'000},
      {"1500000000000.0", 1'500'000'000'000},
      {"1500000000000.5", 0},  // a fraction counts as none
      {"-1.5e12", 0},
      {"1e30", 0},             // past 64 bits
      {"\"1900000000000\"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // The number is spliced into the JSON as text, since building it from a C++ value would lose
    // the spelling under test.
    fake_.route("POST", "/auth/email/verify",
                answer(200, {}, std::string(R"({"sessionToken":"tok","sessionExpiresAt":)") + c.written + "}"));
    ok("account_verify_email_code", {{"email", "a@b.com"}, {"code", "1"}});
    EXPECT_EQ(account::read_file().session_expires_at, c.stored);
    if (c.stored != 0) {
      // The expiry is exclusive. For 1500000000000 the token is still given at 1499999999999 and
      // refused at 1500000000000 itself.
      EXPECT_EQ(account::session_token(c.stored - 1), "tok");
      EXPECT_THROW(account::session_token(c.stored), CommandError) << "the session ends locally";
    }
  }
}

TEST_F(SignInTest, ARefusedCodeStoresNothing) {
  fake_.route("POST", "/auth/email/verify", answer(400, {}, R"({"error":"验证码错误"})"));
  EXPECT_EQ(err("account_verify_email_code", {{"email", "a@b.com"}, {"code", "482913"}}), "验证码错误")
      << "with a service the fixed code is a code like any other";
  // Not even an account file with the unverified address may appear.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "account.json"));
}

TEST_F(SignInTest, ANicknameSavedDuringAVerificationStays) {
  auto gate = std::make_shared<test::Gate>();
  test::ScriptedResponse held = answer(200, {}, R"({"sessionToken":"tok","nickname":"服务端名字"})");
  // The answer is held back until the gate opens, which keeps the verification in flight while the
  // nickname is saved.
  held.hold = gate;
  fake_.route("POST", "/auth/email/verify", held);
  auto verify = std::async(std::launch::async, [this] {
    return h_.call("account_verify_email_code", {{"email", "a@b.com"}, {"code", "111111"}});
  });
  // The save must wait until the request has reached the service; otherwise it could finish first
  // and nothing would overlap.
  ASSERT_TRUE(fake_.wait_for("/auth/email/verify"));
  EXPECT_EQ(ok("account_save_nickname", {{"nickname", "本地名"}})["nickname"], "本地名");
  gate->open();
  const test::CallResult r = verify.get();
  ASSERT_TRUE(r.ok) << r.error;
  // A verification that wrote back the account as it stood when its request left would lose this
  // name, and one that saw it blank would take the service's.
  EXPECT_EQ(r.value["nickname"], "本地名");
  EXPECT_EQ(r.value["email"], "a@b.com");
  EXPECT_EQ(account::read_file().nickname, "本地名");
}

TEST_F(SignInTest, NicknamesAreTrimmedCutAndSentWhileASessionLasts) {
  // The service fails every nickname update, yet the saves below succeed: the local name does not
  // depend on the service.
  fake_.route("PUT", "/auth/nickname", answer(500, {}, "broken"));
  EXPECT_EQ(ok("account_save_nickname", {{"nickname", "  Bob  "}}),
            (json{{"nickname", "Bob"}, {"email", ""}, {"mode", "remote"}}));
  EXPECT_EQ(requests_to("/auth/nickname"), 0u) << "no session, nothing sent";

  write_secret("session-token", "tok");
  write_account(R"({"version":1,"nickname":"","email":"a@b.com"})");
  const std::string long_name = "一二三四五六七八九十abcdefghijklmno";  // 25 characters
  // The limit is 20 characters, not bytes: ten Chinese characters, 30 bytes in UTF-8, plus the ten
  // letters a to j. The service gets the same cut name.
  EXPECT_EQ(ok("account_save_nickname", {{"nickname", long_name}})["nickname"], "一二三四五六七八九十abcdefghij");
  const auto put = fake_.requests_to("/auth/nickname");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(put[0].body, R"({"nickname":"一二三四五六七八九十abcdefghij"})");
  EXPECT_EQ(ok("account_save_nickname", {{"nickname", ""}})["nickname"], "") << "an empty nickname is allowed";
}

TEST_F(SignInTest, WithoutAServiceTheFixedCodeVerifies) {
  repoint({.local_mode = true});
  EXPECT_EQ(ok("account_send_email_code", {{"email", "a@b.com"}}), (json{{"cooldownSec", 60}}));
  EXPECT_EQ(err("account_verify_email_code", {{"email", "a@b.com"}, {"code", "123456"}}), "验证码不对");
  // The address is checked even when the code is the right one.
  EXPECT_EQ(err("account_verify_email_code", {{"email", "not-an-address"}, {"code", "482913"}}), "邮箱格式不对");
  const json profile = ok("account_verify_email_code", {{"email", " A@B.com"}, {"code", " 482913 "}});
  EXPECT_EQ(profile["email"], "a@b.com");
  EXPECT_EQ(profile["mode"], "local");
  EXPECT_EQ(keyring_lookup("session-token"), std::nullopt);
  // With a token present only local mode can be what keeps the nickname from being sent.
  write_secret("session-token", "tok");
  ok("account_save_nickname", {{"nickname", "n"}});
  for (const auto& r : fake_.requests()) EXPECT_EQ(r.method, "HEAD") << r.path << ": only time probes";
}

TEST_F(SignInTest, AnAvatarIsAJpegOfAtMost400000Bytes) {
  EXPECT_EQ(ok("account_avatar_path"), nullptr);
  EXPECT_EQ(ok("account_clear_avatar"), nullptr);
  // Four header bytes and 399996 of filling make exactly 400000, the largest size accepted.
  std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(400'000 - 4, 'x');
  const std::string path = (data_.path() / "avatar.jpg").string();
  // White space around the base64 is dropped; a line break inside it is refused in the cases
  // below.
  EXPECT_EQ(ok("account_set_avatar", {{"contentsBase64", "\n " + base64_encode(jpeg) + " \n"}}), path);
  EXPECT_EQ(test::slurp(path), jpeg);
  EXPECT_EQ(ok("account_avatar_path"), path);

  struct Case {
    std::string b64;
    const char* text;
  };
  // The size rows are one byte over the limit. Two bytes of a JPEG header are too few to pass as
  // one. The base64 rows have a line break inside, text after the padding, and a character of the
  // URL alphabet.
  const std::vector<Case> cases = {
      {base64_encode(jpeg + "y"), "头像太大"},
      {base64_encode(std::string(400'001, 'x')), "头像太大"},  // size is checked before the type
      {base64_encode("\x89PNG\r\n\x1a\n"), "头像须是 JPEG"},
      {base64_encode("\xFF\xD8"), "头像须是 JPEG"},
      {base64_encode(""), "头像须是 JPEG"},
      {"/9j/\n4AAA", "头像数据不是合法的 base64"},
      {"/9j/4A==x", "头像数据不是合法的 base64"},
      {"/9j_", "头像数据不是合法的 base64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(err("account_set_avatar", {{"contentsBase64", c.b64}}), c.text) << c.b64.substr(0, 20);
  }
  EXPECT_EQ(test::slurp(path), jpeg) << "a refused avatar leaves the old one";
  // Refused attempts leave no temporary file beside the avatar.
  EXPECT_EQ(test::names_in(data_.path()), (std::vector<std::string>{"avatar.jpg", "machine-id"}));

  EXPECT_EQ(ok("account_clear_avatar"), nullptr);
  EXPECT_EQ(ok("account_avatar_path"), nullptr);
  std::filesystem::create_directory(path);
  EXPECT_EQ(ok("account_avatar_path"), nullptr) << "a directory is no avatar";
  // Only the start is compared, because the system's reason follows it.
  EXPECT_EQ(err("account_clear_avatar").rfind("移除头像失败: ", 0), 0u);
}

}  // namespace
}  // namespace lv
