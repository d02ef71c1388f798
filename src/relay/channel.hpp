#pragma once
// The relay channel (channel.json) and the API keys of both channels, which
// live only in the credential store.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "bridge/record.hpp"
#include "platform/credentials.hpp"  // has_key

namespace lv {

inline constexpr const char* kRelayEntry = "custom-default";
inline constexpr const char* kOfficialEntry = "deepseek";
inline constexpr const char* kChannelFileName = "channel.json";

struct ChannelConfig {
  std::string id = kRelayEntry;
  std::string kind = "custom";
  std::string name = "自定义中转站";
  std::string base_url;

  static constexpr const char* record_name = "ChannelConfig";
  // Object form; other keys are ignored.
  static ChannelConfig read(RecordReader& r);
  // Object form or the four values as an array in declared order. Throws
  // ReadError.
  static ChannelConfig from_json(const json& v, const DuplicateKeys* dups);

  // {"id","kind","name","baseUrl"} in that order.
  ordered_json to_json() const;
  // The exact bytes of channel.json: two-space indent, no final newline.
  std::string file_bytes() const;
};

// channel.json, or the default config when the file does not exist. Throws
// CommandError: the data directory's text, "读取通道配置失败: …" or
// "通道配置损坏: …".
ChannelConfig read_channel_config();

// Replaces channel.json atomically. Throws CommandError("保存通道配置失败: …").
void write_channel_config(const ChannelConfig& config);

// The trimmed key. Throws CommandError: "无法打开系统凭据库: …" when the store
// cannot be opened, "尚未保存 API Key" for no entry, a refused read or a blank
// key.
std::string read_saved_key(std::string_view entry);

// A masked form of the key for the page ("sk••••••abcd"); "" without a key.
std::string key_hint(std::string_view entry);

// `apiKey`/`clearKey` of the save commands applied to one entry: clear wins
// and ignores failures; a blank or missing key changes nothing. Throws
// CommandError("无法打开系统凭据库: …" / "保存 Key 失败: …").
void change_key(std::string_view entry, const std::optional<std::string>& api_key, bool clear_key);

// {config, hasApiKey, keyHint}. Throws like read_channel_config.
ordered_json channel_snapshot();
// {hasApiKey, keyHint} of the official channel.
ordered_json direct_key_snapshot();

}  // namespace lv
