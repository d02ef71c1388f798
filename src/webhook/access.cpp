/*
 * Talks to the Feishu, DingTalk and WeCom robot platforms and turns their answers into results or
 * into error texts for the user. Requests go through post_json or post_multipart to one shared
 * client; replies are judged by parse_official or friendly_error, which mask the robot's secrets
 * in platform text. Access tokens and rate windows live in two process-wide maps, each behind its
 * own mutex. An image is sent in steps: get a token, upload the bytes, then post the key or id
 * that came back. The upload and send functions take from the rate window only for a token
 * request, so their callers must take for the message.
 */
#include "webhook/access.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unicode/utf8.h>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/text.hpp"
#include "core/errors.hpp"
#include "net/mask.hpp"
#include "webhook/url.hpp"

namespace lv::webhook {

namespace asio = boost::asio;

namespace {

// A cached token is given up five minutes before its end, so that one just handed out doesn't
// expire during the request it is used for.
constexpr std::int64_t kTokenMarginMs = 300'000;
constexpr std::int64_t kDefaultTokenLifetimeSecs = 7'200;

// The value of a JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> json_i64(const json& v) {
  // Unsigned must be tested first: is_number_integer is true for unsigned values too, and reading
  // one above the signed maximum as signed would change its value. Floats and strings give
  // nullopt, so neither 0.0 nor "0" counts as an integer.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// reply[key] is the JSON integer 0.
bool zero_at(const json& reply, const char* key) {
  // Accepts any JSON value, including the null that parse_reply gives for a broken body. A missing
  // key or a non-integer is false, as an empty optional doesn't equal 0.
  if (!reply.is_object()) return false;
  auto it = reply.find(key);
  return it != reply.end() && json_i64(*it) == 0;
}

bool string_at(const json& reply, const char* key) {
  if (!reply.is_object()) return false;
  auto it = reply.find(key);
  return it != reply.end() && it->is_string();
}

bool success_status(long status) { return status >= 200 && status <= 299; }

std::string request_body(const json& body) { return dump_compact(body); }

// What the stream handlers have gathered so far. It outlives a failed transfer, which is how
// send_once can still report a status whose body broke off.
struct Received {
  bool head_seen = false;
  bool unreadable = false;
  long status = 0;
  std::string body;
};

// One request; nullopt when no answer came. A reply whose head arrived is an
// answer even when its body then fails or is too long (the body counts as "").
asio::awaitable<std::optional<PlatformReply>> send_once(Runtime& rt, HttpClient& client, HttpRequest req) {
  // Shared because the handlers are moved into the client, yet their findings are read here after
  // the stream ended or threw.
  auto got = std::make_shared<Received>();
  StreamHandlers handlers;
  handlers.on_head = [got](long status, const std::vector<HttpHeader>&) {
    got->head_seen = true;
    got->status = status;
  };
  handlers.on_chunk = [got](std::string_view chunk) {
    // Written as room left so that it can't wrap: the body never exceeds kMaxReplyBytes. A chunk
    // that doesn't fit is dropped whole and marks the body unreadable.
    if (chunk.size() > kMaxReplyBytes - got->body.size()) {
      got->unreadable = true;
      return false;
    }
    got->body.append(chunk);
    return true;
  };
  req.timeout = client.settings().timeout;
  const std::chrono::milliseconds no_idle_limit(0);
  bool failed = false;
  try {
    HttpStreamResult head = co_await client.stream(rt, std::move(req), std::move(handlers), no_idle_limit);
    got->status = head.status;
  } catch (const HttpError&) {
    failed = true;
  }
  // Decides between no answer and an answer: with no head there is no status to judge, and
  // post_json may try again.
  if (!got->head_seen) co_return std::nullopt;
  PlatformReply reply;
  reply.status = got->status;
  if (!failed && !got->unreadable) reply.body = std::move(got->body);
  co_return reply;
}

// The statuses for which post_json makes its second attempt. Other 4xx answers are final, since
// the same request would be judged the same way.
bool worth_retry(long status) { return status == 0 || status == 429 || (status >= 500 && status <= 599); }

// A 3xx ends the request: nothing goes to the address it names, nor again.
void refuse_redirect(long status) {
  if (status < 300 || status > 399) return;
  std::string text = kRedirected;
  // kRedirected must contain "{}": without it find gives npos and replace throws std::out_of_range
  // instead of the CommandError.
  text.replace(text.find("{}"), 2, std::to_string(status));
  throw CommandError(text);
}

// ---- rate windows -------------------------------------------------------

struct BotWindow {
  std::deque<std::uint64_t> moments;  // granted takes of the last minute, oldest first
  std::uint64_t last = 0;             // the last granted take, 0 for none
};

std::mutex& windows_mutex() {
  static std::mutex m;
  return m;
}

// One window for each rate key, created by its first take. Touch the map only with windows_mutex
// held, as take and gap_left_ms do; references into it must not leave the lock.
std::map<std::string, BotWindow>& windows() {
  static std::map<std::string, BotWindow> w;
  return w;
}

// ---- token cache ----------------------------------------------------------

struct CachedToken {
  std::string token;
  std::int64_t expires_at = 0;
};

std::mutex& tokens_mutex() {
  static std::mutex m;
  return m;
}

// Touch only with tokens_mutex held. Expired entries stay until a new token for the same key
// replaces them, which lets cached_tokens_of still find them for masking.
std::map<std::string, CachedToken>& tokens() {
  static std::map<std::string, CachedToken> t;
  return t;
}

// Builds "platform:host:app id:hash of the secret". A changed secret gives another key, so a token
// obtained with the old one isn't reused, and the secret itself doesn't sit in the map's keys.
std::string token_cache_key(Platform platform, std::string_view host, std::string_view app_id,
                            std::string_view app_secret) {
  return std::string(platform_text(platform)) + ":" + std::string(host) + ":" + std::string(app_id) + ":" +
         to_hex(sha256(app_secret));
}

std::optional<std::string> cached_token(const std::string& key) {
  std::lock_guard lock(tokens_mutex());
  auto it = tokens().find(key);
  if (it == tokens().end()) return std::nullopt;
  // Example: a token stored with 7200 seconds is handed out for just under 6900. One that lives
  // 300 seconds or less is never served from here, so each use fetches anew.
  if (now_ms_i64() + kTokenMarginMs < it->second.expires_at) return it->second.token;
  return std::nullopt;
}

void store_token(const std::string& key, const std::string& token, std::int64_t lifetime_secs) {
  std::lock_guard lock(tokens_mutex());
  // Stores the full end time; the margin is applied on reading. Two coroutines that fetched for
  // the same key at once simply overwrite each other, the later one staying.
  tokens()[key] = CachedToken{token, now_ms_i64() + lifetime_secs * 1000};
}

// "expire"/"expireIn" seconds when a non-negative integer, else two hours.
std::int64_t lifetime_of(const json& reply, const char* key) {
  if (reply.is_object()) {
    auto it = reply.find(key);
    if (it != reply.end()) {
      if (auto v = json_i64(*it); v && *v >= 0) return *v;
    }
  }
  return kDefaultTokenLifetimeSecs;
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

// Every token cached for the application of `robot`, expired or not.
std::vector<std::string> cached_tokens_of(const WebhookTarget& robot) {
  if (!robot.item.app) return {};
  std::vector<std::string> keys;
  const WebhookApp& app = *robot.item.app;
  keys.push_back(token_cache_key(Platform::DingTalk, kDingTalkApiHost, app.app_id, robot.app_secret));
  // The host is part of the key, so each Feishu host is tried instead of working out which one
  // this robot used.
  for (std::string_view host : kFeishuHosts) {
    keys.push_back(token_cache_key(Platform::Feishu, host, app.app_id, robot.app_secret));
  }
  std::vector<std::string> out;
  std::lock_guard lock(tokens_mutex());
  for (const std::string& key : keys) {
    if (auto it = tokens().find(key); it != tokens().end()) out.push_back(it->second.token);
  }
  return out;
}

std::string lower_hex_escapes(std::string text) {
  // Lowers only the two characters after a "%", as in "A%2FB" to "A%2fB". Letters elsewhere keep
  // their case, since they belong to the value.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '%') continue;
    for (std::size_t j = i + 1; j <= i + 2; ++j) {
      if (text[j] >= 'A' && text[j] <= 'F') text[j] = static_cast<char>(text[j] - 'A' + 'a');
    }
  }
  return text;
}

// `text` with each `from` written as `to`.
std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a `to` that contains `from` doesn't loop.
  // `from` must not be empty, as an empty one would match forever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A text with what its escapes stand for decoded (percent escapes, HTML
// entities, JSON's \u escapes), each decoded byte knowing the span of the
// original text it came from.
struct DecodedView {
  // Both members always have the same length: from[i] tells where byte i of text came from. A
  // character decoded to several bytes gives each of them the span of the whole escape.
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> from;  // [begin, end) in the original, per byte
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point as UTF-8, by ICU.
void append_utf8(std::string& out, std::uint32_t cp) {
  char buf[U8_MAX_LENGTH];
  std::size_t n = 0;
  // The unsafe macro doesn't check the code point. Callers must have ruled out surrogates and
  // values above 0x10FFFF, as escape_at does.
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(cp));
  out.append(buf, n);
}

// The escape at `i` of `s`: its length and the bytes it stands for; 0 when
// none begins there.
std::size_t escape_at(std::string_view s, std::size_t i, std::string& bytes) {
  const auto rest = s.substr(i);
  if (rest.size() >= 3 && rest[0] == '%' && hex_digit(rest[1]) >= 0 && hex_digit(rest[2]) >= 0) {
    // "%61" gives 6 * 16 + 1 = 97, the letter a. The result is a single byte, which may be just a
    // part of a UTF-8 character.
    bytes = std::string(1, static_cast<char>(hex_digit(rest[1]) * 16 + hex_digit(rest[2])));
    return 3;
  }
  if (rest.size() >= 6 && rest[0] == '\\' && rest[1] == 'u') {
    std::uint32_t cp = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      if (hex_digit(rest[k]) < 0) return 0;
      cp = cp * 16 + static_cast<std::uint32_t>(hex_digit(rest[k]));
    }
    // A surrogate half has no UTF-8 form of its own, so the escape is left as written, and so are
    // both halves of a pair.
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    bytes.clear();
    append_utf8(bytes, cp);
    return 6;
  }
  if (rest.size() >= 3 && rest[0] == '&' && rest[1] == '#') {
    const bool hex = rest[2] == 'x' || rest[2] == 'X';
    std::size_t k = hex ? 3 : 2;
    std::uint32_t cp = 0;
    const std::size_t digits_from = k;
    // At most eight digits are read, which keeps cp within 32 bits in hex as well as in decimal;
    // the range check below relies on that.
    for (; k < rest.size() && k < digits_from + 8; ++k) {
      const int d = hex ? hex_digit(rest[k]) : (rest[k] >= '0' && rest[k] <= '9' ? rest[k] - '0' : -1);
      if (d < 0) break;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    if (k == digits_from || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    // The semicolon is optional: "&#97;" has length 5 and "&#97" length 4, and both stand for the
    // letter a.
    if (k < rest.size() && rest[k] == ';') ++k;
    bytes.clear();
    append_utf8(bytes, cp);
    return k;
  }
  if (rest.empty() || rest[0] != '&') return 0;
  // HTML's named references of ASCII punctuation, the four that may go
  // without their ";" too (tried after the full forms).
  static const std::pair<std::string_view, char> kNamed[] = {
      {"&excl;", '!'},   {"&quot;", '"'},    {"&QUOT;", '"'},   {"&num;", '#'},       {"&dollar;", '$'},
      {"&percnt;", '%'}, {"&amp;", '&'},     {"&AMP;", '&'},    {"&apos;", '\''},     {"&lpar;", '('},
      {"&rpar;", ')'},   {"&ast;", '*'},     {"&midast;", '*'}, {"&plus;", '+'},      {"&comma;", ','},
      {"&period;", '.'}, {"&sol;", '/'},     {"&colon;", ':'},  {"&semi;", ';'},      {"&lt;", '<'},
      {"&LT;", '<'},     {"&equals;", '='},  {"&gt;", '>'},     {"&GT;", '>'},        {"&quest;", '?'},
      {"&commat;", '@'}, {"&lsqb;", '['},    {"&lbrack;", '['}, {"&bsol;", '\\'},     {"&rsqb;", ']'},
      {"&rbrack;", ']'}, {"&Hat;", '^'},     {"&lowbar;", '_'}, {"&UnderBar;", '_'},  {"&grave;", '`'},
      {"&DiacriticalGrave;", '`'},           {"&lcub;", '{'},   {"&lbrace;", '{'},    {"&verbar;", '|'},
      {"&vert;", '|'},   {"&VerticalLine;", '|'},               {"&rcub;", '}'},      {"&rbrace;", '}'},
      {"&amp", '&'},     {"&AMP", '&'},      {"&lt", '<'},      {"&LT", '<'},         {"&gt", '>'},
      {"&GT", '>'},      {"&quot", '"'},     {"&QUOT", '"'},
  };
  // The first match wins, so a full name must stand before its short form. If "&amp" came first,
  // "&amp;" would leave its semicolon in the decoded text.
  for (const auto& [name, c] : kNamed) {
    if (rest.starts_with(name)) {
      bytes = std::string(1, c);
      return name.size();
    }
  }
  return 0;
}

// Peels off one layer of escapes and copies other bytes unchanged. Decoded bytes aren't examined
// again in the same pass, so "%2561" becomes "%61" here and "a" in the next one.
DecodedView decode_once(const DecodedView& in) {
  DecodedView out;
  std::string bytes;
  for (std::size_t i = 0; i < in.text.size();) {
    std::size_t len = escape_at(in.text, i, bytes);
    if (len == 0) {
      bytes = std::string(1, in.text[i]);
      len = 1;
    }
    // The span runs from the first to the last original byte of the escape. For "%2561", the
    // second pass sees "%61" with spans [0,3), [3,4) and [4,5), so its "a" gets [0,5).
    const std::pair<std::size_t, std::size_t> span{in.from[i].first, in.from[i + len - 1].second};
    for (char c : bytes) {
      out.text += c;
      out.from.push_back(span);
    }
    i += len;
  }
  return out;
}

}  // namespace

// ---- masks ----------------------------------------------------------------------

RobotMask::RobotMask(const WebhookTarget& robot) {
  // Gathers what must not show up in a message: both secrets, the credentials inside the webhook
  // address and the cached tokens. The cache is read now, so a token stored later needs a new
  // mask.
  add(robot.secret);
  add(robot.app_secret);
  if (const std::optional<ParsedUrl> url = parse_url(robot.url)) {
    for (const char* name : {"key", "access_token"}) {
      if (auto v = query_value(url->query, name)) add(*v);
    }
    // The id is the path segment after "/hook/", whose six characters are skipped:
    // "/v2/hook/abcd/x" gives "abcd".
    if (const std::size_t hook = url->path.find("/hook/"); hook != std::string::npos) {
      std::string_view id = std::string_view(url->path).substr(hook + 6);
      add(id.substr(0, id.find('/')));
    }
  }
  for (const std::string& token : cached_tokens_of(robot)) add(token);
  std::sort(needles_.begin(), needles_.end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  });
}

void RobotMask::add(std::string_view value) {
  // Short values are left out, as they would also match ordinary words and numbers in a message.
  if (value.size() < kMinMaskedSecret) return;
  const std::string encoded = percent_encode(value, "-._~");
  // Three spellings: as is, percent-encoded, and the same with lower-case hex. The search is
  // case-sensitive, so "%2F" and "%2f" need a needle each.
  std::vector<std::string> forms = {std::string(value), encoded, lower_hex_escapes(encoded)};
  // A form's encoding writes a space as "+" (and a "+" as %2B).
  if (value.find(' ') != std::string_view::npos) {
    // For "a b+c" the encoded form is "a%20b%2Bc", which gives "a+b%2Bc" here. These forms are
    // needed because decode_once leaves a plain "+" alone.
    const std::string form_encoded = replaced_all(encoded, "%20", "+");
    for (std::string form : {replaced_all(std::string(value), " ", "+"), form_encoded, lower_hex_escapes(form_encoded)}) {
      forms.push_back(std::move(form));
    }
  }
  for (std::string& form : forms) {
    if (std::find(needles_.begin(), needles_.end(), form) == needles_.end()) needles_.push_back(std::move(form));
  }
}

std::string RobotMask::operator()(std::string_view text) const {
  // The values are looked for in the text as it stands and in each decoding
  // of it (an answer may write every byte of a secret as %61 or &#97;, or
  // encode twice); what is found is masked where it stands in the original.
  DecodedView view;
  view.text = std::string(text);
  // At first each byte stems from itself, so spans found before any decoding are already positions
  // in the original.
  for (std::size_t i = 0; i < text.size(); ++i) view.from.emplace_back(i, i + 1);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // Searches the text as it stands and then up to three decodings of it. The pass stops early once
  // decoding changes nothing, and with no needles it doesn't run at all.
  for (int depth = 0; depth < 4 && !needles_.empty(); ++depth) {
    for (const std::string& needle : needles_) {
      // Steps on by one byte, not by the needle's length, so overlapping occurrences are found as
      // well.
      for (std::size_t at = view.text.find(needle); at != std::string::npos; at = view.text.find(needle, at + 1)) {
        spans.emplace_back(view.from[at].first, view.from[at + needle.size() - 1].second);
      }
    }
    DecodedView next = decode_once(view);
    if (next.text == view.text) break;
    view = std::move(next);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& span : spans) {
    // Overlapping spans must become one, or the second replacement would work on changed text.
    // [0,5) and [3,8) become [0,8); spans that only touch stay apart and give "***" twice.
    if (!merged.empty() && span.first < merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  std::string out(text);
  // Goes from the last span to the first, because "***" may change the length and would shift the
  // positions of spans behind it.
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) out.replace(it->first, it->second - it->first, "***");
  return sanitize(out);
}

// ---- client and requests ----------------------------------------------------

HttpClient& webhook_client() {
  static HttpClientSlot slot([] {
    HttpClientSettings s;
    s.connect_timeout = std::chrono::seconds(10);
    s.timeout = std::chrono::seconds(15);
    s.idle_timeout = std::chrono::seconds(15);
    s.max_idle_per_host = 2;
    // A 3xx therefore comes back as a plain status, which refuse_redirect turns into an error.
    s.follow_redirects = false;
    return std::make_unique<HttpClient>(s);
  });
  return slot.get();
}

// Makes up to two attempts. The second follows when no answer came or the first status is worth a
// retry; its own answer is returned whatever the status, except for a redirect.
asio::awaitable<PlatformReply> post_json(Runtime& rt, const std::string& url, const json& body,
                                         const std::vector<HttpHeader>& headers) {
  HttpClient& client = webhook_client();
  // Serialized once, so both attempts send the same bytes, including a timestamp and signature set
  // by the caller.
  const std::string text = request_body(body);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Built anew for each attempt, as send_once takes the request by move.
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.push_back(HttpHeader{"Content-Type", "application/json"});
    for (const HttpHeader& h : headers) req.headers.push_back(h);
    req.body = text;
    std::optional<PlatformReply> reply = co_await send_once(rt, client, std::move(req));
    if (!reply) continue;
    // Checked before the retry decision, so a redirect ends the call on either attempt.
    refuse_redirect(reply->status);
    if (attempt == 1 && worth_retry(reply->status)) continue;
    co_return std::move(*reply);
  }
  throw CommandError(kNoConnection);
}

asio::awaitable<PlatformReply> post_multipart(Runtime& rt, const std::string& url,
                                              const std::vector<MultipartPart>& form,
                                              const std::vector<HttpHeader>& headers) {
  HttpClient& client = webhook_client();
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  req.multipart = form;
  // An upload gets one attempt only; a 429 or 5xx goes back to the caller as a reply.
  std::optional<PlatformReply> reply = co_await send_once(rt, client, std::move(req));
  if (!reply) throw CommandError(kNoConnection);
  refuse_redirect(reply->status);
  co_return std::move(*reply);
}

// ---- replies ------------------------------------------------------------------

json parse_reply(std::string_view body) {
  // A broken body becomes JSON null instead of an error. The callers' helpers treat null like an
  // object without the key, so the status still decides the message.
  try {
    return parse_json_tracking_duplicates(body).value;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Returns quietly on success and throws CommandError otherwise. A 2xx alone isn't enough: the body
// must also carry the platform's sign of success, so an empty or cut-off body fails.
void parse_official(Platform platform, long status, std::string_view body, std::string_view label,
                    const RobotMask& mask) {
  if (status == 429) throw CommandError(kTooFast);
  if (status == 0 || (status >= 500 && status <= 599)) throw CommandError(kNoConnection);
  const json reply = parse_reply(body);
  if (success_status(status)) {
    // This send is confirmed by a string processQueryKey, without a zero errcode.
    if (platform == Platform::DingTalk && label == "send" && string_at(reply, "processQueryKey")) return;
    if (platform == Platform::Feishu) {
      if (zero_at(reply, "code") || zero_at(reply, "StatusCode")) return;
    } else if (zero_at(reply, "errcode")) {
      return;
    }
    throw CommandError(friendly_error(platform, reply, label, mask));
  }
  if (reply.is_object()) throw CommandError(friendly_error(platform, reply, label, mask));
  // Without a JSON object there is no platform text to explain, so the status is shown instead.
  throw CommandError(sanitize(std::string(kRequestFailed) + " (" + std::to_string(status) + ")"));
}

std::string official_raw_message(Platform platform, const json& reply, const RobotMask& mask) {
  static const std::vector<const char*> feishu_keys = {"msg", "message", "StatusMessage"};
  static const std::vector<const char*> other_keys = {"errmsg", "message"};
  std::string message = kRequestFailed;
  if (reply.is_object()) {
    for (const char* key : platform == Platform::Feishu ? feishu_keys : other_keys) {
      auto it = reply.find(key);
      if (it == reply.end()) continue;
      if (it->is_string()) message = it->get<std::string>();
      // The first key present decides, even with an unusable value: {"msg": 5, "message": "x"}
      // keeps kRequestFailed.
      break;
    }
  }
  return mask(message);
}

std::string friendly_error(Platform platform, const json& reply, std::string_view label, const RobotMask& mask) {
  std::optional<std::int64_t> code;
  if (reply.is_object()) {
    auto it = reply.find(platform == Platform::Feishu ? "code" : "errcode");
    if (it != reply.end()) code = json_i64(*it);
  }
  // Is false for every code when the reply carries none, so such replies fall through to the label
  // cases or to the raw text.
  auto is = [&](std::int64_t c) { return code && *code == c; };
  const bool nonzero = code && *code != 0;
  std::optional<std::string> friendly;
  switch (platform) {
    case Platform::Feishu:
      // Known codes come before the labels, so a rate limit during a token request reads as too
      // fast, not as wrong credentials.
      if (is(11232)) {
        friendly = kTooFast;
      } else if (is(19021)) {
        friendly = "签名校验失败：签名密钥不对，或电脑时间不准";
      } else if (is(19022)) {
        friendly = "群里开了 IP 白名单，本机出口 IP 不在里面";
      } else if (is(19024)) {
        friendly = "群里开了关键词，请在「关键词」里填其中一个";
      } else if (label == "token" && nonzero) {
        friendly = "App ID 或 App Secret 不对";
      } else if (label == "upload" && nonzero) {
        friendly = "上传图片失败：检查应用是否开了机器人能力和「获取与上传图片或文件资源」权限，并已发布版本";
      }
      break;
    case Platform::DingTalk:
      if (is(130101)) {
        friendly = kTooFast;
      } else if (is(310000)) {
        friendly = "签名或关键词不匹配（也可能是 IP 白名单）";
      } else if (label == "send") {
        friendly = "企业机器人发送失败：检查机器人是否已加进这个群、群会话 ID 和 RobotCode 是否正确、应用是否有机器人发消息权限";
      } else if (label == "token" && nonzero) {
        friendly = "AppKey 或 AppSecret 不对";
      }
      break;
    case Platform::WeCom:
      if (is(40058)) {
        friendly = "消息内容不合法（多半是图片不符合要求）";
      } else if (is(45009)) {
        friendly = kTooFast;
      } else if (is(93000)) {
        friendly = "Webhook 失效：机器人可能已被删，或地址复制错了";
      }
      break;
  }
  // Masked whole before the clip, so the clipped copy holds no head of a value.
  const std::string raw = official_raw_message(platform, reply, mask);
  if (!friendly) friendly = raw;
  const std::string official = clip_message(raw);
  // Adds the platform's own words in brackets unless the text already contains them, which is also
  // the case when friendly is the raw message itself and clipping left it unchanged.
  if (official.empty() || friendly->find(official) != std::string::npos) return *friendly;
  return *friendly + "（" + official + "）";
}

// ---- rate windows -------------------------------------------------------------

namespace rate {

namespace {

constexpr std::uint64_t kFeishuGapMs = 220;

// A moment ahead of now, after the clock was set back, counts as age 0; the unsigned subtraction
// would otherwise wrap to a huge age and free the window at once.
std::uint64_t age_at(std::uint64_t now, std::uint64_t moment) { return moment > now ? 0 : now - moment; }

// Milliseconds until Feishu's gap after the window's last paced take has passed.
std::uint64_t gap_left(const BotWindow& w, std::uint64_t now) {
  // With last at 1000 and now at 1100 the age is 100, so 120 ms are left; from 1220 on it is 0.
  if (w.last == 0) return 0;
  const std::uint64_t age = age_at(now, w.last);
  return age >= kFeishuGapMs ? 0 : kFeishuGapMs - age;
}

}  // namespace

// Grants one request for the key or throws kTooFast. Checking and recording happen under one lock,
// so two callers can't both get the last place. A refused take isn't recorded and doesn't lengthen
// the wait.
void take(const std::string& key, Platform platform, bool dingtalk_app, bool paced) {
  constexpr std::uint64_t kWindowMs = 60'000;
  const auto now = static_cast<std::uint64_t>(now_ms_i64());
  const std::size_t limit = platform == Platform::Feishu ? 100 : platform == Platform::DingTalk ? (dingtalk_app ? 20 : 18) : 20;

  std::lock_guard lock(windows_mutex());
  BotWindow& w = windows()[key];
  while (!w.moments.empty() && age_at(now, w.moments.front()) >= kWindowMs) w.moments.pop_front();
  if (paced && platform == Platform::Feishu && gap_left(w, now) > 0) throw CommandError(kTooFast);
  if (w.moments.size() >= limit) throw CommandError(kTooFast);
  w.moments.push_back(now);
  // Unpaced takes count toward the minute's limit but leave the gap untouched.
  if (paced) w.last = now;
}

std::int64_t gap_left_ms(const std::string& key, Platform platform) {
  if (platform != Platform::Feishu) return 0;
  const auto now = static_cast<std::uint64_t>(now_ms_i64());
  std::lock_guard lock(windows_mutex());
  auto it = windows().find(key);
  return it == windows().end() ? 0 : static_cast<std::int64_t>(gap_left(it->second, now));
}

}  // namespace rate

// Decides which DingTalk limit applies in take: 20 a minute when the app can send images, else 18.
// A blank secret counts as none.
bool dingtalk_app_ready(const WebhookItem& item, std::string_view app_secret) {
  return item.platform == Platform::DingTalk && can_send_images(item, !is_blank(app_secret));
}

void take_rate(const std::string& key, const WebhookItem& item, std::string_view app_secret) {
  rate::take(key, item.platform, dingtalk_app_ready(item, app_secret));
}

asio::awaitable<void> paced_take_rate(const std::string& key, const WebhookItem& item, std::string_view app_secret) {
  // Waits outside the lock for the rest of the gap. The place isn't reserved meanwhile: take_rate
  // checks again and throws kTooFast if another paced take for the key came first.
  if (const std::int64_t wait = rate::gap_left_ms(key, item.platform); wait > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(wait));
    co_await timer.async_wait(asio::use_awaitable);
  }
  take_rate(key, item, app_secret);
}

// ---- tokens -------------------------------------------------------------------

asio::awaitable<std::string> feishu_token(Runtime& rt, const WebhookTarget& robot) {
  if (!robot.item.app) throw CommandError(kFeishuNeedsApp);
  const WebhookApp& app = *robot.item.app;
  const std::string url = feishu_api_url(robot.url, "/open-apis/auth/v3/tenant_access_token/internal");
  const std::string key = token_cache_key(Platform::Feishu, parse_url(url)->host, app.app_id, robot.app_secret);
  // A cached token returns before the rate take, so only a real token request uses up a place in
  // the window.
  if (auto cached = cached_token(key)) co_return *cached;
  // Unpaced, so the message that follows the token request isn't refused for coming within 220 ms
  // of it.
  rate::take(robot.item.id, Platform::Feishu, false, /*paced=*/false);
  const json body{{"app_id", app.app_id}, {"app_secret", robot.app_secret}};
  const std::vector<HttpHeader> no_headers;
  const PlatformReply reply = co_await post_json(rt, url, body, no_headers);
  const json parsed = parse_reply(reply.body);
  // Both the status and a zero "code" are required; a broken body parses to null and ends here as
  // well.
  if (!success_status(reply.status) || !zero_at(parsed, "code")) {
    throw CommandError(friendly_error(Platform::Feishu, parsed, "token", RobotMask(robot)));
  }
  if (!string_at(parsed, "tenant_access_token")) throw CommandError("App ID 或 App Secret 不对");
  const std::string token = parsed["tenant_access_token"].get<std::string>();
  store_token(key, token, lifetime_of(parsed, "expire"));
  co_return token;
}

std::string dingtalk_api_url(std::string_view path) { return "https://" + std::string(kDingTalkApiHost) + std::string(path); }

asio::awaitable<std::string> dingtalk_token(Runtime& rt, const WebhookTarget& robot) {
  if (!robot.item.app) throw CommandError(kDingTalkNeedsApp);
  const WebhookApp& app = *robot.item.app;
  const std::string key = token_cache_key(Platform::DingTalk, kDingTalkApiHost, app.app_id, robot.app_secret);
  if (auto cached = cached_token(key)) co_return *cached;
  // Counts against the robot's own window with the app limit of 20.
  rate::take(robot.item.id, Platform::DingTalk, true);
  const std::string url = dingtalk_api_url("/v1.0/oauth2/accessToken");
  const json body{{"appKey", app.app_id}, {"appSecret", robot.app_secret}};
  const std::vector<HttpHeader> no_headers;
  const PlatformReply reply = co_await post_json(rt, url, body, no_headers);
  const json parsed = parse_reply(reply.body);
  // Success is judged by the accessToken string itself, not by a code in the body.
  if (!success_status(reply.status) || !string_at(parsed, "accessToken")) {
    throw CommandError(friendly_error(Platform::DingTalk, parsed, "token", RobotMask(robot)));
  }
  const std::string token = parsed["accessToken"].get<std::string>();
  store_token(key, token, lifetime_of(parsed, "expireIn"));
  co_return token;
}

// ---- signature ------------------------------------------------------------------

std::string sign_feishu(std::string_view timestamp, std::string_view secret) {
  // The HMAC key is the timestamp, a newline and the secret. The signature therefore holds only
  // together with the same timestamp in the message.
  const std::string key = std::string(timestamp) + "\n" + std::string(secret);
  return base64_encode(hmac_sha256(key, ""));
}

std::string now_secs_str() { return std::to_string(now_ms_i64() / 1000); }

// ---- images ---------------------------------------------------------------------

asio::awaitable<std::string> feishu_upload_image_with(Runtime& rt, const WebhookTarget& robot,
                                                      const std::string& token, const std::string& bytes,
                                                      const std::string& name) {
  const std::string url = feishu_api_url(robot.url, "/open-apis/im/v1/images");
  std::vector<MultipartPart> form;
  form.push_back(MultipartPart{"image_type", "message", std::nullopt, std::nullopt});
  form.push_back(MultipartPart{"image", bytes, name, std::nullopt});
  const std::vector<HttpHeader> headers{HttpHeader{"Authorization", bearer(token)}};
  const PlatformReply reply = co_await post_multipart(rt, url, form, headers);
  const json parsed = parse_reply(reply.body);
  if (success_status(reply.status) && zero_at(parsed, "code")) {
    const json::json_pointer at("/data/image_key");
    // A reply with code 0 but no string at /data/image_key falls through to the error below
    // instead of giving an empty key.
    if (parsed.contains(at) && parsed.at(at).is_string()) co_return parsed.at(at).get<std::string>();
  }
  throw CommandError(friendly_error(Platform::Feishu, parsed, "upload", RobotMask(robot)));
}

asio::awaitable<std::string> feishu_upload_image(Runtime& rt, const WebhookTarget& robot, const std::string& bytes,
                                                 const std::string& name) {
  if (!robot.item.app) throw CommandError(kFeishuNeedsApp);
  // Gets the token from the cache or the platform, then uploads. A caller that already holds a
  // token can use feishu_upload_image_with directly.
  const std::string token = co_await feishu_token(rt, robot);
  co_return co_await feishu_upload_image_with(rt, robot, token, bytes, name);
}

asio::awaitable<void> feishu_send_image_key(Runtime& rt, const WebhookTarget& robot, const std::string& image_key) {
  json body{{"msg_type", "image"}, {"content", {{"image_key", image_key}}}};
  if (!is_blank(robot.secret)) {
    // Read once and used for both fields; a second reading could fall in the next second and no
    // longer match the signature.
    const std::string ts = now_secs_str();
    body["timestamp"] = ts;
    body["sign"] = sign_feishu(ts, robot.secret);
  }
  const std::vector<HttpHeader> no_headers;
  const PlatformReply reply = co_await post_json(rt, robot.url, body, no_headers);
  parse_official(Platform::Feishu, reply.status, reply.body, "image", RobotMask(robot));
}

// Uploads the bytes as one "media" part and returns the media id. parse_official throws first for
// a refused upload, so `without_media_id` is the text for an accepted one that names no id.
asio::awaitable<std::string> upload_media(Runtime& rt, Platform platform, const std::string& url,
                                          const std::string& bytes, const std::string& name,
                                          const char* without_media_id, const RobotMask& mask) {
  std::vector<MultipartPart> form;
  form.push_back(MultipartPart{"media", bytes, name, std::nullopt});
  const std::vector<HttpHeader> no_headers;
  const PlatformReply reply = co_await post_multipart(rt, url, form, no_headers);
  parse_official(platform, reply.status, reply.body, "upload", mask);
  const json parsed = parse_reply(reply.body);
  if (!string_at(parsed, "media_id")) throw CommandError(without_media_id);
  co_return parsed["media_id"].get<std::string>();
}

asio::awaitable<std::string> dingtalk_upload_image_with(Runtime& rt, const WebhookTarget& robot,
                                                        const std::string& token, const std::string& bytes,
                                                        const std::string& name) {
  // The token travels in the query, so it is escaped: a "+" or "&" in it would otherwise change
  // the value or end the parameter.
  const std::string url = "https://" + std::string(kDingTalkRobotHost) + "/media/upload?access_token=" +
                          query_escape(token) + "&type=image";
  co_return co_await upload_media(rt, Platform::DingTalk, url, bytes, name, "上传图片失败", RobotMask(robot));
}

asio::awaitable<std::string> dingtalk_upload_image(Runtime& rt, const WebhookTarget& robot,
                                                   const std::string& bytes, const std::string& name) {
  if (!robot.item.app) throw CommandError(kDingTalkNeedsApp);
  const std::string token = co_await dingtalk_token(rt, robot);
  co_return co_await dingtalk_upload_image_with(rt, robot, token, bytes, name);
}

asio::awaitable<void> dingtalk_send_image_id(Runtime& rt, const WebhookTarget& robot, const std::string& media_id) {
  if (!robot.item.app) throw CommandError(kDingTalkNeedsApp);
  const std::string token = co_await dingtalk_token(rt, robot);
  const WebhookApp& app = *robot.item.app;
  // msgParam is a string holding JSON, not a nested object. For the id "m1" it carries the text
  // {"photoURL":"m1"}, which is then escaped within the outer body.
  const json body{{"robotCode", app.robot_code.value_or("")},
                  {"openConversationId", app.conversation_id.value_or("")},
                  {"msgKey", "sampleImageMsg"},
                  {"msgParam", dump_compact(json{{"photoURL", media_id}})}};
  const std::string url = dingtalk_api_url("/v1.0/robot/groupMessages/send");
  const std::vector<HttpHeader> headers{HttpHeader{"x-acs-dingtalk-access-token", token}};
  const PlatformReply reply = co_await post_json(rt, url, body, headers);
  // The label "send" matters: it makes parse_official accept processQueryKey and picks the
  // group-message hint on failure.
  parse_official(Platform::DingTalk, reply.status, reply.body, "send", RobotMask(robot));
}

}  // namespace lv::webhook
