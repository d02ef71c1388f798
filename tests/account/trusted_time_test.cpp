/*
 * Checks where trusted_now takes its time from and how long it keeps it. It sends HEAD requests
 * and reads the Date header of the answer, asking an HTTPS relay station from channel.json first
 * and then a fixed list of sites, until one date is valid. That time is reused for 600 seconds of
 * the monotonic clock; if no source answers, the machine clock is used and not kept. The tests
 * script the sites, move the clocks by hand and count the probes to tell a cached answer from a
 * fresh one.
 */
#include <gtest/gtest.h>

#include "account/account_fixture.hpp"
#include "account/trusted_time.hpp"
#include "support/run_sync.hpp"

namespace lv {
namespace {

using test::dated;

// Sun, 06 Nov 1994 08:49:37 GMT in Unix milliseconds, the moment most dates below spell out.
constexpr std::uint64_t kNov1994Ms = 784111777000;

class TrustedTimeTest : public test::AccountTest {
 protected:
  TrustedTime now() { return test::run_sync(h_.runtime(), trusted_now(h_.runtime())); }
  std::vector<std::string> probed_hosts() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      if (r.method == "HEAD") out.push_back(r.header("Host").value_or("") + r.path);
    }
    return out;
  }
};

TEST_F(TrustedTimeTest, ServerTimeIsKeptFor600SecondsOfMonotonicTime) {
  fake_.time_site("www.baidu.com", dated(200, "Sun, 06 Nov 1994 08:49:37 GMT"));
  const TrustedTime first = now();
  EXPECT_EQ(first.source, "online");
  EXPECT_EQ(first.host, "www.baidu.com");
  EXPECT_EQ(first.now_ms, kNov1994Ms);
  ASSERT_EQ(probed_hosts(), std::vector<std::string>{"www.baidu.com/"});

  advance_clocks_for_tests(std::chrono::seconds(599));
  const TrustedTime cached = now();
  EXPECT_EQ(cached.source, "online");
  EXPECT_EQ(cached.host, "www.baidu.com");
  // A range, because real time also passes between the two calls.
  EXPECT_GE(cached.now_ms, kNov1994Ms + 599'000) << "the cached time moves with the monotonic clock";
  EXPECT_LT(cached.now_ms, kNov1994Ms + 600'000);
  EXPECT_EQ(probed_hosts().size(), 1u) << "no request within 600 s";

  fake_.time_site("www.baidu.com", dated(200, "Sun, 06 Nov 1994 09:00:00 GMT"));
  // 599 and 1 make 600 seconds, at which the kept time is already too old.
  advance_clocks_for_tests(std::chrono::seconds(1));
  const TrustedTime again = now();
  // 09:00:00 is 10 minutes 23 seconds after 08:49:37, so 623 seconds. The kept time would have
  // given about 600.
  EXPECT_EQ(again.now_ms, kNov1994Ms + 623'000);
  EXPECT_EQ(probed_hosts().size(), 2u);
}

TEST_F(TrustedTimeTest, SitesAreTriedInOrderUntilOneGivesAValidDate) {
  fake_.time_site("www.baidu.com", dated(200, "Mon, 06 Nov 1994 08:49:37 GMT"));  // wrong weekday
  fake_.time_site("www.aliyun.com", dated(200, "not a date"));
  // One second before the Unix epoch, so a well-formed date can still be refused.
  fake_.time_site("www.qq.com", dated(200, "Wed, 31 Dec 1969 23:59:59 GMT"));
  // The older form with the full weekday and a two-digit year is read too, with 94 as 1994 and the
  // blanks around it ignored.
  fake_.time_site("www.apple.com", dated(404, "  Sunday, 06-Nov-94 08:49:37 GMT "));  // any status counts
  const TrustedTime t = now();
  EXPECT_EQ(t.source, "online");
  EXPECT_EQ(t.host, "www.apple.com");
  EXPECT_EQ(t.now_ms, kNov1994Ms);
  EXPECT_EQ(probed_hosts(),
            (std::vector<std::string>{"www.baidu.com/", "www.aliyun.com/", "www.qq.com/", "www.apple.com/"}));
  for (const auto& r : fake_.requests()) EXPECT_EQ(r.body, "");
}

TEST_F(TrustedTimeTest, AnHttpsRelayStationIsAskedFirst) {
  const std::string self = "127.0.0.1:" + std::to_string(fake_.port());
  // The third date form, that of C's asctime, which pads a one-digit day with a second space.
  fake_.time_site(self, dated(500, "Sun Nov  6 08:49:37 1994"));
  // Written by hand: the scheme in capitals and slashes at the end.
  test::spit(data_.path() / "channel.json",
             R"({"id":"custom-default","kind":"custom","name":"x","baseUrl":" HTTPS://)" + self + R"(/// "})");
  const TrustedTime t = now();
  EXPECT_EQ(t.host, self);
  EXPECT_EQ(t.now_ms, kNov1994Ms);
  // One probe at the root of the station, so the fixed sites are not asked once it has answered.
  EXPECT_EQ(probed_hosts(), std::vector<std::string>{self + "/"});
}

TEST_F(TrustedTimeTest, RelayStationsThatAreNotHttpsOrUnreadableAreNoSource) {
  fake_.time_site("www.baidu.com", dated(200, "Sun, 06 Nov 1994 08:49:37 GMT"));
  // Plain http, a scheme that begins with a full-width letter, and a file that is not JSON. Each
  // is passed over without an error.
  for (const std::string& channel : std::vector<std::string>{R"({"id":"custom-default","kind":"custom","name":"x","baseUrl":"http://127.0.0.1:1"})",
                                    R"({"id":"custom-default","kind":"custom","name":"x","baseUrl":"ｈttps://127.0.0.1:1"})",
                                    std::string("{damaged")}) {
    SCOPED_TRACE(channel);
    // Lets the time kept by the round before run out; otherwise the later rounds would send no
    // probe.
    advance_clocks_for_tests(std::chrono::seconds(601));
    test::spit(data_.path() / "channel.json", channel);
    const std::size_t before = probed_hosts().size();
    const TrustedTime t = now();
    EXPECT_EQ(t.host, "www.baidu.com");
    ASSERT_EQ(probed_hosts().size(), before + 1);
    EXPECT_EQ(probed_hosts().back(), "www.baidu.com/");
  }
}

TEST_F(TrustedTimeTest, WithoutAnyServerTimeTheMachineClockAnswersAndIsNotKept) {
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "every site refuses" : "no site gives a Date");
    repoint({.time_sites_refused = refused});
    // The machine clock is read before and after, so the answer must lie between the two.
    const std::int64_t before = now_ms_i64();
    const TrustedTime t = now();
    const std::int64_t after = now_ms_i64();
    EXPECT_EQ(t.source, "local");
    EXPECT_EQ(t.host, std::nullopt);
    EXPECT_GE(static_cast<std::int64_t>(t.now_ms), before);
    EXPECT_LE(static_cast<std::int64_t>(t.now_ms), after);
    // Without a host the JSON leaves the key out instead of writing null.
    EXPECT_EQ(t.to_json(), (json{{"source", "local"}, {"nowMs", t.now_ms}}));
  }
  // The second round asked all five sites: nothing was cached by the first.
  EXPECT_EQ(probed_hosts().size(), 5u);
  now();
  EXPECT_EQ(probed_hosts().size(), 10u) << "a local answer is never reused";
}

}  // namespace
}  // namespace lv
