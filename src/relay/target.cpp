#include "relay/target.hpp"

#include "base/text.hpp"
#include "core/errors.hpp"
#include "relay/channel.hpp"

namespace lv {

RelayTarget resolve_relay_target(const std::optional<std::string>& channel) {
  if (channel && *channel == kOfficialEntry) {
    return RelayTarget{kOfficialBaseUrl, read_saved_key(kOfficialEntry), true};
  }
  const ChannelConfig config = read_channel_config();
  if (config.base_url.empty()) throw CommandError("尚未配置 Base URL");
  if (!config.base_url.starts_with("https://") && !config.base_url.starts_with("http://")) {
    throw CommandError("Base URL 必须以 http:// 或 https:// 开头");
  }
  return RelayTarget{config.base_url, read_saved_key(kRelayEntry), false};
}

namespace {

bool ends_with_v1_ignoring_case(std::string_view s) {
  if (s.size() < 3) return false;
  const std::string_view tail = s.substr(s.size() - 3);
  return tail[0] == '/' && (tail[1] == 'v' || tail[1] == 'V') && tail[2] == '1';
}

}  // namespace

std::string join_relay_url(std::string_view base_url, std::string_view path) {
  std::string_view base = trim_unicode(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string joined_path = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  if ((joined_path.starts_with("/v1beta") || joined_path.starts_with("/kling")) &&
      ends_with_v1_ignoring_case(base)) {
    base.remove_suffix(3);
  }
  return std::string(base) + joined_path;
}

}  // namespace lv
