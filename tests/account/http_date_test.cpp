/*
 * Runs parse_http_date over a table of texts and expected seconds since 1970, covering the three
 * date forms of HTTP and near misses of them.
 */
#include <gtest/gtest.h>

#include "account/trusted_time.hpp"

namespace lv {
namespace {

TEST(HttpDate, OnlyTheThreeFormsOfRealMomentsFrom1970) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // The weekday is checked against the completed year: year 69 becomes 2069, whose 31 December is
  // a Tuesday, while that of 1969 is a Wednesday. asctime pads a one-digit day with a second
  // blank, so "Nov  6" passes and "Nov 6" does not. The year 9999 needs more than 32 bits.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},    // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},   // RFC 850
      {"Sun Nov  6 08:49:37 1994", 784111777},         // asctime
      {"Sun Nov 06 08:49:37 1994", 784111777},         // asctime, two-digit day
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},  // below 70: 20xx
      {"Tuesday, 31-Dec-69 23:59:59 GMT", 3155759999},  // 2069
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},          // 70 and above: 19xx
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},    // the weekday does not fit
      {"Monday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},    // before 1970
      {"not a date", std::nullopt},
      {"", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},    // names keep their case
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},     // two-digit day
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},   // nothing after the form
      {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Fri, 29 Feb 2019 12:00:00 GMT", std::nullopt},    // no such day
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals keeps the valid moment 0 apart from a refused text, which gives nullopt.
    EXPECT_EQ(parse_http_date(c.text), c.seconds);
  }
}

}  // namespace
}  // namespace lv
