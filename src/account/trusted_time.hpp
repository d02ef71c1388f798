#pragma once
// Trusted network time: the Date header of HTTPS servers, so the session's
// expiry does not depend on the machine's clock.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"

namespace lv {

class Runtime;

struct TrustedTime {
  std::optional<std::string> host;  // the server whose Date was used
  std::string source;               // "online" or "local"
  std::uint64_t now_ms = 0;         // milliseconds since the epoch

  json to_json() const;
};

// The relay station's base URL when it is https, then these public sites:
// a search engine, a cloud vendor, a web portal and two operating-system
// vendors. HEAD requests of 5 s each; any status counts when it carries a
// valid Date. A server's time is reused for 600 s of monotonic time; the
// machine's clock ("local") is the answer when every source fails, and is
// never reused. Never fails.
boost::asio::awaitable<TrustedTime> trusted_now(Runtime& rt);

// "https://{host}" of each public site, in the order they are tried.
const std::array<const char*, 5>& public_time_sites();

// Seconds since the epoch of an HTTP-date (RFC 9110: IMF-fixdate, RFC 850,
// asctime), checked strictly: the exact layout, names in their case, a
// weekday that fits the date, a real calendar day, and a year from 1970 to
// 9999. nullopt for anything else.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace lv
