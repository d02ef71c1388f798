/*
 * Loads, changes and judges the stored account, which is split between a JSON file and one entry
 * of the credential store. update_file is the path for changes: it rereads both places under its
 * locks, runs the caller's edit and writes back if the edit answers true. session_refresh builds
 * on this: it takes a snapshot, asks the service with no lock held, then stores the outcome
 * through update_file. The moment of the last stored touch is process-wide, behind its own mutex,
 * and spaces those requests.
 */
#include "account/account.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "account/service.hpp"
#include "base/text.hpp"
#include "bridge/record.hpp"
#include "core/atomic_file.hpp"
#include "core/errors.hpp"
#include "core/file_lock.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"
#include "platform/credentials.hpp"
#include "platform/data_dir.hpp"
#include "store/json_store.hpp"
#include "store/paths.hpp"

namespace fs = std::filesystem;

namespace lv::account {

namespace {

constexpr std::uint64_t kTouchEvery = 21'600'000;  // 6 hours in ms
constexpr auto kTouchTimeout = std::chrono::seconds(8);

[[noreturn]] void damaged() { throw CommandError("账号数据损坏"); }

std::uint64_t u64_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  return read_u64(*it);
}

AccountFile parse_account(std::string_view text) {
  try {
    const ParsedJson parsed = parse_json_tracking_duplicates(text);
    RecordReader r(parsed.value, parsed.duplicates.get(), "AccountFile");
    const json& obj = r.value();
    AccountFile a;
    const std::uint64_t version = r.u64("version");
    // Checked before narrowing to 32 bits: 4294967296 fails as damaged instead of wrapping to
    // version 0.
    if (version > std::numeric_limits<std::uint32_t>::max()) damaged();
    a.version = static_cast<std::uint32_t>(version);
    a.nickname = r.text("nickname");
    a.email = r.text("email");
    a.email_verified_at = u64_member(obj, "emailVerifiedAt");
    // A token in the file is accepted, though file_bytes leaves it out. If the credential store
    // holds none, this one stays in use, and the next write_file puts it into the store.
    if (auto it = obj.find("sessionToken"); it != obj.end()) a.session_token = read_string(*it);
    a.session_expires_at = u64_member(obj, "sessionExpiresAt");
    return a;
  } catch (const CommandError&) {
    // Keeps the text of a CommandError; other exceptions become the damaged-account text below.
    throw;
  } catch (const std::exception&) {
    damaged();
  }
}

std::string read_failed(const std::string& detail) { return "读取账号失败: " + detail; }
std::string save_failed(const std::string& detail) { return "保存账号失败: " + detail; }

fs::path account_path() { return app_data_dir() / kAccountFileName; }

// The token of the entry when it holds one; a store that fails in any
// other way than "no such entry" fails the read.
std::optional<std::string> stored_token() {
  try {
    std::optional<std::string> value = open_credential_store()->read_secret(kSessionEntry);
    // Trimming serves only this test: a blank entry counts as none, while a real token is returned
    // untrimmed.
    if (value && trim_unicode(*value).empty()) return std::nullopt;
    return value;
  } catch (const CredentialError& e) {
    throw CommandError(read_failed(e.what()));
  }
}

void write_file(const AccountFile& a) {
  // Text and path are made before the store is touched, so an exception from either leaves both
  // the token and the file unchanged.
  const std::string bytes = a.file_bytes();
  const fs::path path = account_path();
  try {
    auto store = open_credential_store();
    if (a.session_token.empty()) {
      store->delete_secret(kSessionEntry);
    } else {
      store->write_secret(kSessionEntry, a.session_token);
    }
  } catch (const CredentialError& e) {
    throw CommandError(save_failed(e.what()));
  }
  if (std::error_code ec = write_data_file(path, bytes)) throw CommandError(save_failed(system_text(ec)));
}

// Moment of the last touch whose outcome was stored.
struct LastTouch {
  std::mutex mu;
  std::optional<std::uint64_t> at;
};

LastTouch& last_touch() {
  static LastTouch t;
  return t;
}

bool touched_recently(std::uint64_t now) {
  LastTouch& t = last_touch();
  std::lock_guard lock(t.mu);
  // A clock that moved back counts as zero time passed, since the unsigned subtraction would wrap
  // to a huge value. With a touch at 30,000,000, a `now` of 29,000,000 is recent, and 51,600,000
  // is not: the difference equals kTouchEvery.
  return t.at && (now <= *t.at ? 0 : now - *t.at) < kTouchEvery;
}

void record_touch(std::uint64_t now) {
  LastTouch& t = last_touch();
  std::lock_guard lock(t.mu);
  t.at = now;
}

// The touch answer's "sessionExpiresAt" as an unsigned 64-bit number; 0 when
// there is none.
std::uint64_t touched_expiry(const std::string& body) {
  try {
    const json v = parse_json_tracking_duplicates(body).value;
    if (!v.is_object()) return 0;
    auto it = v.find("sessionExpiresAt");
    if (it == v.end() || !it->is_number()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) return 0;  // negative
    const double d = it->get<double>();
    if (std::isnan(d) || d <= 0) return 0;
    // The bound is 2^64. Converting a double that large to the integer type is undefined, so 1e20
    // is capped at the maximum; smaller values drop their fraction.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  } catch (const std::exception&) {
    return 0;
  }
}

// The session rule on a fresh read of the account.
boost::asio::awaitable<bool> stored_session_valid(Runtime& rt, std::uint64_t now);

}  // namespace

bool AccountFile::session_valid_at(std::uint64_t now) const {
  return !session_token.empty() && (session_expires_at == 0 || session_expires_at > now);
}

std::string AccountFile::file_bytes() const {
  ordered_json doc;
  doc["version"] = version;
  doc["nickname"] = nickname;
  doc["email"] = email;
  doc["emailVerifiedAt"] = email_verified_at;
  // Left out when 0, which u64_member gives back for an absent key, so the value survives a round
  // trip.
  if (session_expires_at != 0) doc["sessionExpiresAt"] = session_expires_at;
  return dump_pretty(doc);
}

ordered_json AccountFile::profile() const {
  ordered_json out{{"nickname", nickname}, {"email", email}};
  if (email_verified_at != 0) out["emailVerifiedAt"] = email_verified_at;
  // The page shows the session's end when it comes, not at the next check of it.
  if (session_expires_at != 0) out["sessionExpiresAt"] = session_expires_at;
  out["mode"] = service_is_remote() ? "remote" : "local";
  return out;
}

void AccountFile::end_session() {
  session_token.clear();
  session_expires_at = 0;
}

AccountFile read_file(Token token) {
  const fs::path path = account_path();
  struct stat st {};
  // stat tells a file that does not exist, which means a fresh account, from one that cannot be
  // reached, which is an error. The file can still vanish before the read, hence the second check
  // on `text`.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return AccountFile{};
    throw CommandError(read_failed(system_text({errno, std::generic_category()})));
  }
  std::optional<std::string> text;
  try {
    text = read_text_if_present(path);
  } catch (const CommandError& e) {
    throw CommandError(read_failed(e.what()));
  }
  if (!text) return AccountFile{};
  AccountFile a = parse_account(*text);
  if (token == Token::Read) {
    if (std::optional<std::string> entry = stored_token()) a.session_token = std::move(*entry);
  } else {
    // An account read this way must not reach write_file, which takes an empty token as the order
    // to delete the credential entry.
    a.session_token.clear();
  }
  return a;
}

AccountFile update_file(const std::function<bool(AccountFile&)>& change) {
  static std::mutex mu;
  // The mutex orders the threads of this process, the file lock other processes. The mutex is not
  // recursive, so `change` must not call update_file.
  std::lock_guard lock(mu);
  FileLock across(account_path());  // `invoke` beside the window changes it too
  AccountFile a = read_file(Token::Read);
  if (change(a)) write_file(a);
  return a;
}

std::string session_token(std::uint64_t now) {
  const AccountFile a = read_file();
  if (!a.session_valid_at(now)) throw CommandError("请重新验证邮箱");
  return a.session_token;
}

namespace {

boost::asio::awaitable<bool> stored_session_valid(Runtime& rt, std::uint64_t now) {
  const AccountFile fresh = co_await run_blocking(rt, [] { return read_file(); });
  co_return fresh.session_valid_at(now);
}

}  // namespace

boost::asio::awaitable<bool> session_refresh(Runtime& rt, std::uint64_t now) {
  const AccountFile before = co_await run_blocking(rt, [] { return read_file(); });
  const std::string& token = before.session_token;
  if (token.empty()) co_return false;
  if (touched_recently(now)) co_return co_await stored_session_valid(rt, now);
  // Without a service the stored session is all there is.
  if (!service_is_remote()) co_return before.session_valid_at(now);

  HttpClient& client = http_client();
  HttpRequest req;
  req.method = "POST";
  req.url = service_url("/auth/session/touch");
  // A token that cannot be sent is judged like a touch that got no answer.
  if (!add_bearer(req, token)) co_return before.session_valid_at(now);
  req.headers.push_back({"Content-Type", " "});  // no body, so no type
  req.timeout = kTouchTimeout;
  std::optional<ServiceAnswer> answer;
  try {
    answer = co_await send_service_request(rt, client, std::move(req));
  } catch (const HttpError&) {
  }
  // No answer and any status but 200 or 401 say nothing about the session. The account is read
  // again because it may have changed during the request, and no touch is recorded, so the next
  // call may ask again.
  if (!answer || (answer->status != 200 && answer->status != 401)) {
    co_return co_await stored_session_valid(rt, now);
  }

  const bool ended = answer->status == 401;
  const std::uint64_t expiry = ended ? 0 : touched_expiry(answer->body_or_empty());
  bool saved = false;
  // Only the session fields change, and only while the token is still the
  // one touched: an unbind or a verification meanwhile stays.
  const AccountFile after = co_await run_blocking(rt, [&token, &saved, ended, expiry] {
    return update_file([&](AccountFile& a) {
      if (a.session_token != token) return false;
      if (ended) {
        a.end_session();
      } else if (expiry != 0) {
        // A 200 without a usable expiry leaves the stored one in place.
        a.session_expires_at = expiry;
      }
      saved = true;
      return true;
    });
  });
  // The token was replaced or removed meanwhile, so the answer concerns an old session. Returning
  // before record_touch lets the new token be touched without waiting out the interval.
  if (!saved) co_return after.session_valid_at(now);
  record_touch(now);
  co_return !ended;
}

}  // namespace lv::account
