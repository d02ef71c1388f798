#pragma once
// The addresses of the robot platforms and the rules every webhook address
// passes. One parser (curl's) reads an address for the check and for the
// request, so what was checked is what is sent.
#include <optional>
#include <string>
#include <string_view>

#include "webhook/store.hpp"

namespace lv::webhook {

inline constexpr std::string_view kFeishuHosts[] = {"open.feishu.cn", "open.larksuite.com",
                                                    "open.larkoffice.com"};
// DingTalk's webhook and media-upload host, and the host of its "/v1.0/" APIs.
inline constexpr std::string_view kDingTalkRobotHost = "oapi.dingtalk.com";
inline constexpr std::string_view kDingTalkApiHost = "api.dingtalk.com";
inline constexpr std::string_view kWeComHost = "qyapi.weixin.qq.com";

inline constexpr const char* kNotOfficial = "这个地址不是飞书 / 钉钉 / 企微的官方机器人";

// An absolute address as sent: scheme and host in lower case, no fragment.
struct ParsedUrl {
  std::string url;  // the whole address, the form a request goes to
  std::string scheme;
  std::string host;
  std::string path;
  std::string query;  // without "?"
};

// Parses `text` (trimmed). Nullopt when it does not parse, or when another
// URL reader could take it for another address: backslashes, control
// characters, or a host that is percent-encoded, not ASCII or ends in ".".
std::optional<ParsedUrl> parse_url(std::string_view text);

// The host is exactly one of the platform's official webhook hosts.
bool host_allowed(Platform platform, std::string_view host);

// Checks the address against the platform's rules and answers the form to
// send. Throws CommandError: "请填写 Webhook", "Webhook 必须是 https" or
// kNotOfficial.
std::string validate_webhook_url(Platform platform, std::string_view url);

// The decoded value of the first pair named `name` of a form-encoded query.
std::optional<std::string> query_value(std::string_view query, std::string_view name);
// Whether some pair named `name` has a value that is not blank.
bool query_has_value(std::string_view query, std::string_view name);

// "https://{the webhook's Feishu/Lark host}{path}". Throws
// CommandError(kNotOfficial) for another host or an address that does not
// parse.
std::string feishu_api_url(std::string_view webhook_url, std::string_view path);

// `text` percent-encoded for a query value (all but the unreserved
// characters).
std::string query_escape(std::string_view text);

}  // namespace lv::webhook
