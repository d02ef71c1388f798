/*
 * Carries out the account commands: profile, email verification, nickname and avatar. Edits of the
 * account record go through account::update_file and so apply to a fresh read, while the avatar is
 * a file of its own beside it. The commands that may contact the service are coroutines, which
 * hand file and credential work to run_blocking. Without a remote service, verification is decided
 * here and the nickname is only saved locally. Replies that describe the account are built by
 * profile(), which leaves the token out.
 */
#include "account/commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "account/account.hpp"
#include "account/device.hpp"
#include "account/service.hpp"
#include "account/sign_in.hpp"
#include "account/trusted_time.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "core/atomic_file.hpp"
#include "core/errors.hpp"
#include "net/http_client.hpp"
#include "platform/data_dir.hpp"
#include "store/json_store.hpp"
#include "store/paths.hpp"

namespace fs = std::filesystem;

namespace lv {

namespace {

using account::AccountFile;
using account::kAvatarFileName;
using account::kAvatarMaxBytes;

constexpr std::size_t kNicknameMaxChars = 20;
// Without a service, verification takes this fixed code (the account page
// says so).
constexpr const char* kLocalCode = "482913";

const json kCooldown = json{{"cooldownSec", 60}};

// A non-negative whole number however it is written: 1.5e12 is the integer
// 1500000000000 as much as its digits are. A fraction, a negative number,
// one past 64 bits or no number at all: 0, no expiry.
std::uint64_t whole_millis(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (!v.is_number_float()) return 0;
  const double d = v.get<double>();
  // The negated comparison also rejects NaN, and the upper bound, 2^64, has to be tested before
  // the cast, which is undefined beyond it. 1500.5 differs from its floor, 1500, and gives 0.
  if (!(d >= 0) || d >= 18446744073709551616.0 || std::floor(d) != d) return 0;
  return static_cast<std::uint64_t>(d);
}

// The profile holds no token, so Token::Skip spares the credential store and a failing store
// cannot fail this command.
ordered_json account_get(AppContext&, const Args&) { return account::read_file(account::Token::Skip).profile(); }

ordered_json account_unbind_email(AppContext&, const Args&) {
  const AccountFile a = account::update_file([](AccountFile& f) {
    f.email.clear();
    f.email_verified_at = 0;
    // The emptied token makes update_file delete the credential entry as well. The nickname stays,
    // and the service is not told.
    f.end_session();
    return true;
  });
  return a.profile();
}

json account_avatar_path(AppContext&, const Args&) {
  const fs::path path = app_data_dir() / kAvatarFileName;
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined answers null like a missing
  // avatar instead of throwing.
  if (!fs::is_regular_file(path, ec)) return nullptr;
  // A Linux path may hold bytes that are not UTF-8, which JSON text cannot carry.
  return to_utf8_lossy(path.string());
}

json account_set_avatar(AppContext&, const Args& args) {
  const std::string b64 = args.text("contentsBase64");
  const std::optional<std::string> bytes = base64_decode_strict(b64);
  if (!bytes) throw CommandError("头像数据不是合法的 base64");
  // The limit applies to the decoded bytes: 400,000 of them arrive as 533,336 base64 characters.
  if (bytes->size() > kAvatarMaxBytes) throw CommandError("头像太大");
  // Compares only the bytes that open a JPEG stream; the image is not decoded here.
  if (bytes->size() < 3 || !starts_with(*bytes, "\xFF\xD8\xFF")) throw CommandError("头像须是 JPEG");
  const fs::path path = app_data_dir() / kAvatarFileName;
  if (std::error_code ec = write_data_file(path, *bytes)) {
    throw CommandError("保存头像失败: " + system_text(ec));
  }
  return to_utf8_lossy(path.string());
}

json account_clear_avatar(AppContext&, const Args&) {
  const fs::path path = app_data_dir() / kAvatarFileName;
  // A missing file counts as removed, so clearing twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw CommandError("移除头像失败: " + system_text({errno, std::generic_category()}));
  }
  return nullptr;
}

boost::asio::awaitable<json> account_send_email_code(AppContext& ctx, const Args& args) {
  const std::string email = normalize_email(args.text("email"));
  if (!email_ok(email)) throw CommandError("邮箱格式不对");
  if (!service_is_remote()) co_return kCooldown;  // the code is fixed: nothing to send
  Runtime& rt = ctx.runtime();
  // Fills the time cache for the verification that follows.
  co_await trusted_now(rt);
  // Built apart: GCC 12 cannot keep a braced literal across a co_await.
  json body;
  body["email"] = email;
  co_await remote_auth(rt, "/auth/email/code", std::move(body));
  co_return kCooldown;
}

// The verification's outcome applied to a fresh read of the account, so
// that what changed meanwhile (a new nickname) stays.
AccountFile store_verification(const std::string& email, std::uint64_t now, const json& answer) {
  return account::update_file([&](AccountFile& a) {
    a.email = email;
    a.email_verified_at = now;
    // The old session goes first, so a token or expiry of the previous address cannot survive an
    // answer that names none.
    a.end_session();
    // Local mode passes null: the address is stored as verified, without a session.
    if (!answer.is_object()) return true;
    // The service's nickname only fills a blank one; a name chosen here is never overwritten.
    if (trim_unicode(a.nickname).empty()) {
      auto nick = answer.find("nickname");
      if (nick != answer.end() && nick->is_string() && !nick->get_ref<const std::string&>().empty()) {
        a.nickname = nick->get<std::string>();
      }
    }
    auto token = answer.find("sessionToken");
    if (token != answer.end() && token->is_string()) a.session_token = token->get<std::string>();
    if (auto expires = answer.find("sessionExpiresAt"); expires != answer.end()) {
      a.session_expires_at = whole_millis(*expires);
    }
    return true;
  });
}

boost::asio::awaitable<ordered_json> account_verify_email_code(AppContext& ctx, const Args& args) {
  const std::string email = normalize_email(args.text("email"));
  const std::string code(trim_unicode(args.text("code")));
  Runtime& rt = ctx.runtime();
  if (!service_is_remote()) {
    // Nothing checks the address but us here: never mark a malformed one
    // as verified.
    if (!email_ok(email)) throw CommandError("邮箱格式不对");
    if (code != kLocalCode) throw CommandError("验证码不对");
    const std::uint64_t now = (co_await trusted_now(rt)).now_ms;
    const json none = nullptr;
    // The lambda may borrow these locals because the coroutine frame keeps them alive until the
    // co_await ends.
    const AccountFile a =
        co_await run_blocking(rt, [&email, &now, &none] { return store_verification(email, now, none); });
    co_return a.profile();
  }
  const std::uint64_t now = (co_await trusted_now(rt)).now_ms;
  // Read for the nickname sent below. An unreadable account throws here, before the code goes to
  // the service.
  const AccountFile before = co_await run_blocking(rt, [] { return account::read_file(); });
  json body{{"email", email}, {"code", code}};
  body["deviceHash"] = co_await run_blocking(rt, [] { return device_hash(); });
  if (!trim_unicode(before.nickname).empty()) body["nickname"] = before.nickname;
  const json answer = co_await remote_auth(rt, "/auth/email/verify", body);
  const AccountFile a =
      co_await run_blocking(rt, [&email, &now, &answer] { return store_verification(email, now, answer); });
  co_return a.profile();
}

boost::asio::awaitable<ordered_json> account_save_nickname(AppContext& ctx, const Args& args) {
  const std::string raw = args.text("nickname");
  // Trimmed before the cut, so leading blanks do not use up the 20 characters.
  const std::string nickname(utf8_prefix(trim_unicode(raw), kNicknameMaxChars));
  Runtime& rt = ctx.runtime();
  const AccountFile saved = co_await run_blocking(rt, [&nickname] {
    return account::update_file([&](AccountFile& a) {
      a.nickname = nickname;
      return true;
    });
  });
  if (!service_is_remote()) co_return saved.profile();
  const std::uint64_t now = (co_await trusted_now(rt)).now_ms;
  std::optional<std::string> token;
  try {
    // Throws when the session is missing or over, which leaves `token` empty and skips the request
    // below.
    token = co_await run_blocking(rt, [&now] { return account::session_token(now); });
  } catch (const CommandError&) {
    // No valid session: the nickname stays local.
  }
  HttpRequest req;
  req.method = "PUT";
  req.url = service_url("/auth/nickname");
  if (token && add_bearer(req, *token)) {
    // The service learns the nickname when it can; the local save decides
    // the answer either way.
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = dump_compact(json{{"nickname", nickname}});
    try {
      // The answer is dropped unread, so a refusal by the service changes the reply no more than a
      // network failure does.
      co_await send_service_request(rt, http_client(), std::move(req));
    } catch (const std::exception&) {
    }
  }
  co_return saved.profile();
}

}  // namespace

// Plain functions are registered with add_main, coroutines with add_task. The strings are the
// names callers send, so a rename here must be matched there.
void register_account_commands(Dispatcher& d) {
  d.add_main("account_get", account_get);
  d.add_main("account_unbind_email", account_unbind_email);
  d.add_main("account_avatar_path", account_avatar_path);
  d.add_main("account_set_avatar", account_set_avatar);
  d.add_main("account_clear_avatar", account_clear_avatar);
  d.add_task("account_send_email_code", account_send_email_code);
  d.add_task("account_verify_email_code", account_verify_email_code);
  d.add_task("account_save_nickname", account_save_nickname);
}

}  // namespace lv
