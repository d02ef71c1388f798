/*
 * Checks session_refresh, which asks the service whether the stored session still holds and falls
 * back on the stored expiry when no answer comes. Tests pass in the current moment themselves, so
 * hours go by without waiting, and count the touch requests at the fake service. The memory of the
 * last touch is shared by the whole process; therefore moments come from fresh_moment and tests
 * depend on it moving forward. The last test holds an answer back to let other commands overtake
 * it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "account/account.hpp"
#include "account/account_fixture.hpp"
#include "account/service.hpp"
#include "support/run_sync.hpp"

namespace lv {
namespace {

using test::answer;

// In milliseconds, as are all moments here: 6 * 3600 * 1000.
constexpr std::uint64_t kSixHours = 21'600'000;

// Moments for session_refresh: the 6-hour memory of the last touch lives
// as long as the process, so every test takes moments after all earlier ones.
std::uint64_t fresh_moment() {
  static std::uint64_t next = 3'000'000'000'000;
  // Sixty hours per step, so that a moment also clears the small offsets a test adds to the one
  // before.
  next += 10 * kSixHours;
  return next;
}

class SessionTest : public test::AccountTest {
 protected:
  void SetUp() override {
    // The base class empties the keyring entries, so signing in has to come after it.
    AccountTest::SetUp();
    signed_in();
  }
  void signed_in(const std::string& token = "tok", std::uint64_t expires = 0) {
    write_secret("session-token", token);
    std::string bytes = R"({"version":1,"nickname":"n","email":"a@b.com","emailVerifiedAt":5)";
    // Zero leaves the key out, which means a session without expiry.
    if (expires != 0) bytes += R"(,"sessionExpiresAt":)" + std::to_string(expires);
    write_account(bytes + "}");
  }
  bool refresh(std::uint64_t now) {
    return test::run_sync(h_.runtime(), account::session_refresh(h_.runtime(), now));
  }
  std::future<bool> refresh_later(std::uint64_t now) {
    // Returns while the touch is still under way, so the test can run other commands before asking
    // for its result.
    return boost::asio::co_spawn(h_.runtime().io(), account::session_refresh(h_.runtime(), now),
                                 boost::asio::use_future);
  }
  std::size_t touches() const { return fake_.requests_to("/auth/session/touch").size(); }
};

TEST_F(SessionTest, TheTouchAnswerDecidesTheSession) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool usable;
    std::optional<std::string> token;  // the entry afterwards
    std::uint64_t expires;             // sessionExpiresAt afterwards
    bool remembered;                   // no touch for 6 hours after it
  };
  const std::uint64_t stored = 9'000'000'000'000;
  // An expiry may be written as 1.9e12 and loses its fraction; a negative or unreadable one leaves
  // the stored value. Only 401 ends the session. It is marked as remembered because no token is
  // left to send, while after 500 and 403 the next refresh asks again.
  const std::vector<Case> cases = {
      {"200, empty", 200, "", true, "tok", stored, true},
      {"200, new expiry", 200, R"({"sessionExpiresAt":1.9e12})", true, "tok", 1'900'000'000'000, true},
      {"200, fraction", 200, R"({"sessionExpiresAt":2000000000000.7})", true, "tok", 2'000'000'000'000, true},
      {"200, negative", 200, R"({"sessionExpiresAt":-5})", true, "tok", stored, true},
      {"200, not JSON", 200, "<html>ok</html>", true, "tok", stored, true},
      {"200, beyond the bound", 200, R"({"sessionExpiresAt":1.9e12})" + std::string(kServiceBodyLimit, ' '), true,
       "tok", stored, true},
      {"401", 401, R"({"error":"gone"})", false, std::nullopt, 0, true},
      {"500", 500, "", true, "tok", stored, false},
      {"403", 403, "", true, "tok", stored, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signs in anew because the previous case may have changed the expiry or removed the token.
    signed_in("tok", stored);
    fake_.route("POST", "/auth/session/touch", answer(c.status, {}, c.body));
    const std::uint64_t now = fresh_moment();
    const std::size_t before = touches();
    EXPECT_EQ(refresh(now), c.usable);
    ASSERT_EQ(touches(), before + 1);
    const auto touch = fake_.requests_to("/auth/session/touch").back();
    EXPECT_EQ(touch.header("Authorization"), "Bearer tok");
    EXPECT_EQ(touch.body, "");

    EXPECT_EQ(keyring_lookup("session-token"), c.token);
    const account::AccountFile a = account::read_file();
    EXPECT_EQ(a.session_expires_at, c.expires);
    EXPECT_EQ(a.email, "a@b.com") << "only the session changes";
    EXPECT_EQ(a.email_verified_at, 5u);

    // One millisecond short of six hours: a remembered answer leaves the count at before + 1,
    // otherwise this call sends the second touch.
    refresh(now + kSixHours - 1);
    EXPECT_EQ(touches(), before + (c.remembered ? 1 : 2));
  }
}

TEST_F(SessionTest, ATouchIsRepeatedSixHoursAfterTheLastAnsweredOne) {
  fake_.route("POST", "/auth/session/touch", answer(200, {}, ""));
  const std::uint64_t now = fresh_moment();
  EXPECT_TRUE(refresh(now));
  EXPECT_TRUE(refresh(now + kSixHours - 1));
  // Moments are unsigned, so a plain difference would wrap round to a huge elapsed time and send a
  // touch.
  EXPECT_TRUE(refresh(now - 1000)) << "an earlier moment counts as no time passed";
  EXPECT_EQ(touches(), 1u);
  EXPECT_TRUE(refresh(now + kSixHours));
  EXPECT_EQ(touches(), 2u);
}

TEST_F(SessionTest, WithoutAnAnswerTheStoredSessionDecides) {
  signed_in("tok", 4'000'000'000'000'000);
  auto closed = test::ScopedEnv("LUMAVESTA_SERVICE_URL", "https://127.0.0.1:" + std::to_string(fake_.closed_port()));
  const std::uint64_t now = fresh_moment();
  EXPECT_TRUE(refresh(now));
  // This moment lies far beyond those of fresh_moment. Were it remembered as a touch, later tests
  // would seem to run before it and send nothing.
  EXPECT_FALSE(refresh(4'000'000'000'000'000)) << "expired by the stored rule";
  EXPECT_EQ(account::read_file().session_token, "tok") << "nothing is cleared";
}

TEST_F(SessionTest, NoTokenOrLocalModeSendsNothing) {
  // With 401 as the answer, a touch sent by mistake would also end the session, not just raise the
  // count.
  fake_.route("POST", "/auth/session/touch", answer(401, {}, ""));
  repoint({.local_mode = true});
  signed_in("tok", 4'000'000'000'000'000);
  EXPECT_TRUE(refresh(fresh_moment()));
  EXPECT_FALSE(refresh(4'000'000'000'000'000));
  // Back in remote mode, the missing token is the only reason left for sending nothing.
  repoint({});
  ok("account_unbind_email");
  EXPECT_FALSE(refresh(fresh_moment()));
  EXPECT_EQ(touches(), 0u);
}

// A touch that is still under way when the user unbinds or verifies again
// must not bring back or end what the user did meanwhile.
TEST_F(SessionTest, ALateTouchNeverUndoesANewerAccount) {
  auto gate = std::make_shared<test::Gate>();
  test::ScriptedResponse held = answer(200, {}, R"({"sessionExpiresAt":1.9e12})");
  held.hold = gate;
  fake_.route("POST", "/auth/session/touch", held);
  std::future<bool> touch = refresh_later(fresh_moment());
  // The request must have arrived before the unbinding; otherwise the refresh could find no token
  // and never send the touch that is to come late.
  ASSERT_TRUE(fake_.wait_for("/auth/session/touch"));
  ok("account_unbind_email");
  gate->open();
  EXPECT_FALSE(touch.get());
  // The expiry in the late answer must not be written into the unbound account.
  EXPECT_EQ(account_bytes(), "{\n  \"version\": 1,\n  \"nickname\": \"n\",\n  \"email\": \"\",\n  \"emailVerifiedAt\": 0\n}");
  EXPECT_EQ(keyring_lookup("session-token"), std::nullopt);

  signed_in("tok");
  // The first gate is already open and would not hold this answer back.
  gate = std::make_shared<test::Gate>();
  held = answer(401, {}, "");
  held.hold = gate;
  fake_.route("POST", "/auth/session/touch", held);
  fake_.route("POST", "/auth/email/verify", answer(200, {}, R"({"sessionToken":"tok-2"})"));
  touch = refresh_later(fresh_moment());
  // Waits for the second request, since the fake still counts the one from the first half.
  ASSERT_TRUE(fake_.wait_for("/auth/session/touch", 2));
  // The 401 held back concerns "tok". By the time it arrives the entry holds "tok-2", which it
  // must not remove.
  ok("account_verify_email_code", {{"email", "c@d.com"}, {"code", "654321"}});
  gate->open();
  EXPECT_TRUE(touch.get()) << "the new session is usable";
  EXPECT_EQ(keyring_lookup("session-token"), "tok-2");
  EXPECT_EQ(account::read_file().email, "c@d.com");
}

}  // namespace
}  // namespace lv
