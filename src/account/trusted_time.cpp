/*
 * Gets the current time from the Date header of HTTPS servers and keeps one reading for reuse.
 * trusted_now first looks in the cache; otherwise it goes through time_sources in order, and the
 * first probe that yields a valid date fills the cache and is returned. parse_http_date tries
 * three layouts with a Cursor, then checks the fields against the calendar. The cache is shared by
 * all callers under its mutex, and its age is measured on the monotonic clock, so changes to the
 * wall clock do not affect it.
 */
#include "account/trusted_time.hpp"

#include <limits>
#include <mutex>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/errors.hpp"
#include "net/http_client.hpp"
#include "relay/channel.hpp"

namespace lv {

namespace {

constexpr auto kCacheLife = std::chrono::seconds(600);
constexpr auto kProbeTimeout = std::chrono::seconds(5);

const std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const std::array<const char*, 7> kLongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
const std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  // m must be 1 to 12, as it indexes the table; Fields holds months from 0, so the caller adds
  // one.
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// A cursor over the date text; every step consumes exactly what it names.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool lit(std::string_view t) {
    // Near the end substr comes back shorter than t and compares unequal. The position moves only
    // on a full match and so never passes the end of the text.
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  // A failure leaves the position alone, so another form can be tried at the same place, but out
  // may already have been overwritten.
  bool digits(std::size_t n, int& out) {
    if (s_.size() - i_ < n) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i_ += n;
    return true;
  }
  // Index of the name that stands here, or -1.
  template <std::size_t N>
  int name(const std::array<const char*, N>& names) {
    // Short names also match the start of long ones: "Sunday" matches "Sun" in imf_fixdate, and it
    // is the ", " expected next that rejects the text and leaves it to rfc850_date.
    for (std::size_t k = 0; k < N; ++k) {
      if (lit(names[k])) return static_cast<int>(k);
    }
    return -1;
  }
  bool at_end() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// weekday counts from 0 for Sunday and month from 0 for January, as in the name tables; day counts
// from 1.
struct Fields {
  int weekday = -1;
  int day = 0, month = -1, year = 0;
  int hour = 0, minute = 0, second = 0;
};

bool time_of_day(Cursor& c, Fields& f) {
  return c.digits(2, f.hour) && c.lit(":") && c.digits(2, f.minute) && c.lit(":") && c.digits(2, f.second);
}

bool imf_fixdate(std::string_view s, Fields& f) {
  Cursor c(s);
  return (f.weekday = c.name(kDayNames)) >= 0 && c.lit(", ") && c.digits(2, f.day) && c.lit(" ") &&
         (f.month = c.name(kMonths)) >= 0 && c.lit(" ") && c.digits(4, f.year) && c.lit(" ") &&
         time_of_day(c, f) && c.lit(" GMT") && c.at_end();
}

bool rfc850_date(std::string_view s, Fields& f) {
  Cursor c(s);
  int yy = 0;
  if (!((f.weekday = c.name(kLongDayNames)) >= 0 && c.lit(", ") && c.digits(2, f.day) && c.lit("-") &&
        (f.month = c.name(kMonths)) >= 0 && c.lit("-") && c.digits(2, yy) && c.lit(" ") &&
        time_of_day(c, f) && c.lit(" GMT") && c.at_end())) {
    return false;
  }
  // Two-digit years map to 1970 through 2069: 70 gives 1970 and 69 gives 2069.
  f.year = yy < 70 ? 2000 + yy : 1900 + yy;
  return true;
}

bool asctime_date(std::string_view s, Fields& f) {
  Cursor c(s);
  if (!((f.weekday = c.name(kDayNames)) >= 0 && c.lit(" ") && (f.month = c.name(kMonths)) >= 0 &&
        c.lit(" "))) {
    return false;
  }
  // A day below 10 may be padded with a blank: for " 6" the two-digit read fails without moving,
  // then the blank and one digit are taken.
  if (!c.digits(2, f.day)) {
    if (!(c.lit(" ") && c.digits(1, f.day))) return false;
  }
  return c.lit(" ") && time_of_day(c, f) && c.lit(" ") && c.digits(4, f.year) && c.at_end();
}

// One reading: now_ms is the server's time at the monotonic moment read_at, so the two must be
// written together under mu.
struct Cache {
  std::mutex mu;
  bool filled = false;
  std::string host;
  std::chrono::steady_clock::time_point read_at;
  std::uint64_t now_ms = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The host (and port) of a source URL: what stands between the scheme and
// the first "/".
std::string host_of(std::string_view url) {
  url = trim_unicode(url);
  if (starts_with_ascii_ci(url, "https://")) {
    url.remove_prefix(8);
  } else if (starts_with_ascii_ci(url, "http://")) {
    url.remove_prefix(7);
  }
  // Without a "/" find gives npos and substr takes the rest. A port stays: "h:8443/v1" gives
  // "h:8443".
  return std::string(url.substr(0, url.find('/')));
}

std::vector<std::string> time_sources() {
  std::vector<std::string> out;
  try {
    const std::string base = without_trailing_slashes(trim_unicode(read_channel_config().base_url));
    // A relay base on plain http is left out, because its Date header would arrive without TLS
    // protection.
    if (starts_with_ascii_ci(base, "https://")) out.push_back(base);
  } catch (const CommandError&) {
    // No relay source; the public sites still answer.
  }
  for (const char* site : public_time_sites()) out.emplace_back(site);
  return out;
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The source's time in milliseconds, or nullopt when it gives none.
boost::asio::awaitable<std::optional<std::uint64_t>> probe(Runtime& rt, const std::string& url) {
  HttpClient* client = nullptr;
  try {
    // A client that cannot be had counts as a source without a time, so trusted_now can still fall
    // back to the local clock.
    client = &http_client();
  } catch (const CommandError&) {
    co_return std::nullopt;
  }
  HttpRequest req;
  req.method = "HEAD";
  req.url = url;
  req.timeout = kProbeTimeout;
  std::optional<std::string> date;
  try {
    HttpResponse res = co_await client->perform(rt, std::move(req), 0);
    date = res.header("Date");
  } catch (const HttpError&) {
    co_return std::nullopt;
  }
  if (!date || !visible_ascii(*date)) co_return std::nullopt;
  const auto seconds = parse_http_date(trim_ascii(*date));
  if (!seconds) co_return std::nullopt;
  // The parser accepts no year before 1970, so the value is not negative and the cast keeps it.
  // HTTP dates carry whole seconds, hence the multiplication.
  co_return static_cast<std::uint64_t>(*seconds) * 1000;
}

}  // namespace

json TrustedTime::to_json() const {
  json out{{"source", source}, {"nowMs", now_ms}};
  if (host) out["host"] = *host;
  return out;
}

const std::array<const char*, 5>& public_time_sites() {
  static const std::array<const char*, 5> sites = {
      "https://www.baidu.com",      // search engine
      "https://www.aliyun.com",     // cloud vendor
      "https://www.qq.com",         // web portal
      "https://www.apple.com",      // operating-system vendor
      "https://www.microsoft.com",  // operating-system vendor
  };
  return sites;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  Fields f;
  // A failed layout leaves some fields filled in, so each further attempt starts from fresh
  // Fields.
  if (!imf_fixdate(text, f) && !rfc850_date(text, (f = Fields{})) && !asctime_date(text, (f = Fields{}))) {
    return std::nullopt;
  }
  if (f.year < 1970 || f.year > 9999) return std::nullopt;
  const int month = f.month + 1;
  // The day is checked before the date is turned into a day count, which would silently carry 30
  // February over into March.
  if (f.day < 1 || f.day > days_in_month(f.year, month)) return std::nullopt;
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  // For Sun, 06 Nov 1994 08:49:37 GMT, days is 9075; (9075 + 4) % 7 is 0, Sunday, and the result
  // is 784111777.
  const std::int64_t days = days_from_civil(f.year, static_cast<unsigned>(month), static_cast<unsigned>(f.day));
  if ((days + 4) % 7 != f.weekday) return std::nullopt;  // 1970-01-01 was a Thursday
  return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

boost::asio::awaitable<TrustedTime> trusted_now(Runtime& rt) {
  {
    // The lock ends with this block and is not held across the co_await below. Callers that find
    // the cache stale at the same time may therefore each probe, and the last to finish sets the
    // entry.
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    const auto now = monotonic_now();
    if (c.filled && now - c.read_at < kCacheLife) {
      // The stored time is moved on by its age: a reading of 5000 ms taken 90 s ago gives 95000.
      // read_at stays as it is, so reuse does not prolong the entry's life. The sum stops at the
      // largest value instead of wrapping.
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.read_at).count();
      const std::uint64_t add = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
      const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      co_return TrustedTime{c.host, "online", c.now_ms > max - add ? max : c.now_ms + add};
    }
  }
  // Sources are tried one after another, at most six with the relay, so with none answering the 5
  // s limits can add up to about 30 s.
  for (const std::string& url : time_sources()) {
    const std::optional<std::uint64_t> ms = co_await probe(rt, url);
    if (!ms) continue;
    std::string host = host_of(url);
    {
      Cache& c = cache();
      std::lock_guard lock(c.mu);
      c.filled = true;
      c.host = host;
      c.read_at = monotonic_now();
      c.now_ms = *ms;
    }
    co_return TrustedTime{std::move(host), "online", *ms};
  }
  // This result is not cached, so the next call tries the servers again. A clock set before 1970
  // counts as 0.
  const std::int64_t local = now_ms_i64();
  co_return TrustedTime{std::nullopt, "local", local > 0 ? static_cast<std::uint64_t>(local) : 0};
}

}  // namespace lv
