#pragma once
// Where a model request goes: the user's relay station or the official
// DeepSeek endpoint, with the key it carries.
#include <optional>
#include <string>
#include <string_view>

namespace lv {

#ifndef LUMAVESTA_OFFICIAL_BASE_URL
#define LUMAVESTA_OFFICIAL_BASE_URL "https://api.deepseek.com"
#endif
inline constexpr const char* kOfficialBaseUrl = LUMAVESTA_OFFICIAL_BASE_URL;

inline constexpr const char* kRelayLabel = "中转站";
inline constexpr const char* kOfficialLabel = "DeepSeek 官方";

struct RelayTarget {
  std::string base_url;
  std::string api_key;
  bool official = false;

  const char* label() const { return official ? kOfficialLabel : kRelayLabel; }
};

// "deepseek" (exactly) selects the official endpoint; anything else, or none,
// the relay station from channel.json. Checks in this order: the config, an
// empty base URL ("尚未配置 Base URL"), its scheme ("Base URL 必须以 http:// 或
// https:// 开头"), then the key (texts of read_saved_key). Throws
// CommandError. Blocks on the file and the credential store.
RelayTarget resolve_relay_target(const std::optional<std::string>& channel);

// Base URL (trimmed, trailing "/" removed) + path (given a leading "/"). A
// base ending in "/v1" loses it for paths that carry their own version
// ("/v1beta…", "/kling…"). Never fails.
std::string join_relay_url(std::string_view base_url, std::string_view path);

}  // namespace lv
