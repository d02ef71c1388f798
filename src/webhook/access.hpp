#pragma once
// The robot code's only road to the platforms: its own HTTP client, JSON and
// multipart requests, the reading of replies into success or one sentence
// for the user, the per-robot rate windows, the application tokens, the
// Feishu signature and the image operations. Every failure is a
// CommandError whose text is already masked; no request, header, body or
// token is ever logged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"
#include "webhook/store.hpp"

namespace lv::webhook {

// A robot as a delivery target: its record and its three credentials ("" when
// not stored). `url` is the checked form of the webhook address, or "".
struct WebhookTarget {
  WebhookItem item;
  std::string url;
  std::string secret;
  std::string app_secret;
};

// Masks the secret values of one robot in texts built from its platform's
// answers, which may echo them bare or percent-encoded ("invalid credential:
// <key>"), where the pattern rules of sanitize see no marker. The values:
// the secret parts of the webhook address (WeCom key, DingTalk access
// token, Feishu hook id), the signing secret, the application secret and
// the tokens cached for its application.
class RobotMask {
 public:
  // No values: the pattern rules alone.
  RobotMask() = default;
  explicit RobotMask(const WebhookTarget& robot);

  // `text` with each value masked ("***"), bare and percent-encoded, then
  // passed through sanitize.
  std::string operator()(std::string_view text) const;

 private:
  void add(std::string_view value);
  std::vector<std::string> needles_;  // longest first
};

// Shorter values are no credential these platforms hand out, and masking
// them would garble ordinary words of a message.
inline constexpr std::size_t kMinMaskedSecret = 6;

struct PlatformReply {
  long status = 0;
  std::string body;
};

inline constexpr const char* kNoConnection = "连不上平台，检查网络或代理";
inline constexpr const char* kTooFast = "群机器人发太快了，等一分钟再跑";
inline constexpr const char* kRequestFailed = "群机器人请求失败";
inline constexpr const char* kFeishuNeedsApp = "飞书机器人要填应用凭证才能发图";
inline constexpr const char* kDingTalkNeedsApp = "钉钉要配置企业机器人才能发图";
// A 3xx answer: followed, it would send the body (tokens and secrets with
// it) wherever the Location says.
inline constexpr const char* kRedirected =
    "群机器人请求被转到了别的地址（HTTP {}），为保护密钥没有跟过去：请检查 Webhook 地址或网络代理";

// A reply body longer than this counts as one that cannot be read ("").
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// The robots' client: connect 10 s, whole request 15 s, idle connections
// closed after 15 s, 2 per host, no redirect followed. Throws
// CommandError(masked build error).
HttpClient& webhook_client();

// POST of compact JSON (keys sorted, non-ASCII as is) with "Content-Type:
// application/json" and then `headers`. A transport failure, 429 or 5xx is
// tried once more at once; then any answer is returned whatever its status.
// Throws CommandError(kNoConnection) when neither attempt got an answer, and
// CommandError(kRedirected) at once for a 3xx.
boost::asio::awaitable<PlatformReply> post_json(Runtime& rt, const std::string& url, const json& body,
                                                const std::vector<HttpHeader>& headers);

// One multipart POST, never retried. Throws CommandError(kNoConnection)
// without an answer, CommandError(kRedirected) for a 3xx.
boost::asio::awaitable<PlatformReply> post_multipart(Runtime& rt, const std::string& url,
                                                     const std::vector<MultipartPart>& form,
                                                     const std::vector<HttpHeader>& headers);

// Success, or CommandError with the user's sentence for the reply. `label`
// says what the reply answers: "text", "image", "file", "upload", "send",
// "token". The platform's own words are masked with `mask`.
void parse_official(Platform platform, long status, std::string_view body, std::string_view label,
                    const RobotMask& mask);
// The friendly sentence for a platform's refusal (never fails).
std::string friendly_error(Platform platform, const json& reply, std::string_view label, const RobotMask& mask);
// The platform's own message, masked; "群机器人请求失败" when it has none.
std::string official_raw_message(Platform platform, const json& reply, const RobotMask& mask);

// A reply body as JSON; null when it does not parse.
json parse_reply(std::string_view body);

namespace rate {
// One take from the window of `key` (per-minute limit: Feishu 100 with 220 ms
// between takes, DingTalk 18 or 20 with `dingtalk_app`, WeCom 20). Throws
// CommandError(kTooFast) when refused; a refusal records nothing. An unpaced
// take (a token fetch, which posts nothing to the group) counts against the
// window but neither checks nor moves Feishu's gap.
void take(const std::string& key, Platform platform, bool dingtalk_app, bool paced = true);
// Milliseconds until Feishu's gap for `key` has passed; 0 for the others.
std::int64_t gap_left_ms(const std::string& key, Platform platform);
}  // namespace rate

// A DingTalk robot whose enterprise application is complete, its secret
// included: it sends through the application.
bool dingtalk_app_ready(const WebhookItem& item, std::string_view app_secret);

// rate::take for a robot, the DingTalk flag set for dingtalk_app_ready.
void take_rate(const std::string& key, const WebhookItem& item, std::string_view app_secret);
// take_rate after waiting out Feishu's gap: the messages of one delivery
// (text, then each image) follow each other faster than 220 ms, and a refusal
// there would drop them although the window has room.
boost::asio::awaitable<void> paced_take_rate(const std::string& key, const WebhookItem& item,
                                             std::string_view app_secret);

// Application tokens, cached until five minutes before they expire, by
// platform, API host, application id and the application secret's digest.
boost::asio::awaitable<std::string> feishu_token(Runtime& rt, const WebhookTarget& robot);
boost::asio::awaitable<std::string> dingtalk_token(Runtime& rt, const WebhookTarget& robot);

// Base64 of HMAC-SHA256 over nothing, keyed with "{timestamp}\n{secret}".
std::string sign_feishu(std::string_view timestamp, std::string_view secret);
// The current Unix time in whole seconds ("0" before 1970).
std::string now_secs_str();

// Image operations. The plain forms fetch the token themselves; the `_with`
// forms take one already fetched.
boost::asio::awaitable<std::string> feishu_upload_image(Runtime& rt, const WebhookTarget& robot,
                                                        const std::string& bytes, const std::string& name);
boost::asio::awaitable<std::string> feishu_upload_image_with(Runtime& rt, const WebhookTarget& robot,
                                                             const std::string& token, const std::string& bytes,
                                                             const std::string& name);
boost::asio::awaitable<void> feishu_send_image_key(Runtime& rt, const WebhookTarget& robot,
                                                   const std::string& image_key);
boost::asio::awaitable<std::string> dingtalk_upload_image(Runtime& rt, const WebhookTarget& robot,
                                                          const std::string& bytes, const std::string& name);
boost::asio::awaitable<std::string> dingtalk_upload_image_with(Runtime& rt, const WebhookTarget& robot,
                                                               const std::string& token, const std::string& bytes,
                                                               const std::string& name);
boost::asio::awaitable<void> dingtalk_send_image_id(Runtime& rt, const WebhookTarget& robot,
                                                    const std::string& media_id);

// A multipart upload of one part "media" (WeCom files, DingTalk images),
// checked with parse_official ("upload"); answers the reply's "media_id",
// else fails with `without_media_id`.
boost::asio::awaitable<std::string> upload_media(Runtime& rt, Platform platform, const std::string& url,
                                                 const std::string& bytes, const std::string& name,
                                                 const char* without_media_id, const RobotMask& mask);

// "https://{DingTalk's open-API host}{path}".
std::string dingtalk_api_url(std::string_view path);

}  // namespace lv::webhook
