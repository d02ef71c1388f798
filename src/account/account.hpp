#pragma once
// The service account: account.json in the data directory, the session
// token in the credential entry "session-token", and the session rules.
// Moments are trusted network time (trusted_now), passed in by the caller.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"

namespace lv {

class Runtime;

namespace account {

inline constexpr const char* kAccountFileName = "account.json";
// The account avatar: a JPEG of at most this many bytes, in the data directory.
inline constexpr const char* kAvatarFileName = "avatar.jpg";
inline constexpr std::size_t kAvatarMaxBytes = 400'000;
inline constexpr const char* kSessionEntry = "session-token";

struct AccountFile {
  std::uint32_t version = 1;
  std::string nickname;
  std::string email;                   // trimmed, lower case; "" when none
  std::uint64_t email_verified_at = 0;  // 0: never
  std::string session_token;           // lives in the credential store only
  std::uint64_t session_expires_at = 0;  // 0: no expiry stated

  // A token, and no expiry or one later than `now`.
  bool session_valid_at(std::uint64_t now) const;
  // The exact bytes of account.json (the token is never among them).
  std::string file_bytes() const;
  // {"nickname","email","emailVerifiedAt" (left out when 0),"mode"}.
  ordered_json profile() const;
  // Forgets the session: no token, no expiry.
  void end_session();
};

// Whether read_file asks the credential store for the token.
enum class Token { Read, Skip };

// account.json, or the account before any file when it does not exist.
// Throws CommandError: the data directory's text, "读取账号失败: {}" (the
// file, or the credential store with Token::Read), "账号数据损坏".
AccountFile read_file(Token token = Token::Read);

// Every change of the account: reads it (with the token), lets `change`
// edit it, and writes it back when `change` answers true, all under one
// process-wide lock that is never held across a request. Answers the
// account as it stands afterwards. The token entry is brought in line
// before the file is replaced, so a refused store leaves the file as it
// was. Throws CommandError: read_file's texts, "保存账号失败: {}".
AccountFile update_file(const std::function<bool(AccountFile&)>& change);

// The token while the session is valid at `now`, else CommandError
// ("请重新验证邮箱", or read_file's texts).
std::string session_token(std::uint64_t now);

// Touches the session at the service at most every 6 hours of `now` per
// process and answers whether the session is usable. A 401 ends the session;
// a 200 keeps it, with the expiry it names. Either outcome is stored only
// while the stored token is still the one touched, so a concurrent unbind
// or verification wins. In local mode, on network failures and on other
// statuses the stored session decides. Throws CommandError.
boost::asio::awaitable<bool> session_refresh(Runtime& rt, std::uint64_t now);

}  // namespace account
}  // namespace lv
