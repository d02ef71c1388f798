/*
 * Keeps the relay's settings in channel.json and both channels' API keys in the credential store.
 * Reading runs from file text through a duplicate-tracking parse to ChannelConfig, and a failure
 * on the way becomes a CommandError worded for the page; writing goes back through file_bytes.
 * read_saved_key and change_key open the store anew for each call, so nothing is cached between
 * them. The snapshots join the two sources, with the key present only as a masked hint.
 */
#include "relay/channel.hpp"

#include <filesystem>
#include <system_error>

#include "base/text.hpp"
#include "core/errors.hpp"
#include "platform/credentials.hpp"
#include "core/atomic_file.hpp"
#include "store/json_store.hpp"
#include "store/paths.hpp"

namespace fs = std::filesystem;

namespace lv {

namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string parser_message(const std::exception& e) {
  std::string_view m = e.what();
  // Both the prefix and its closing bracket must be found before anything is cut, so a message of
  // another shape passes through whole. "[json.exception.type_error.302] type must be string"
  // becomes "type must be string".
  if (m.starts_with("[json.exception.")) {
    const auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

fs::path channel_file() { return app_data_dir() / kChannelFileName; }

}  // namespace

ChannelConfig ChannelConfig::read(RecordReader& r) {
  ChannelConfig c;
  c.id = r.text("id");
  c.kind = r.text("kind");
  c.name = r.text("name");
  c.base_url = r.text("baseUrl");
  return c;
}

ChannelConfig ChannelConfig::from_json(const json& v, const DuplicateKeys* dups) {
  if (v.is_array()) {
    // Position alone decides the field in this form, so the length must be exactly four before
    // v[3] is touched. Three elements give "invalid length 3, expected struct ChannelConfig with 4
    // elements".
    if (v.size() != 4) {
      throw ReadError("invalid length " + std::to_string(v.size()) +
                      ", expected struct ChannelConfig with 4 elements");
    }
    ChannelConfig c;
    c.id = read_string(v[0]);
    c.kind = read_string(v[1]);
    c.name = read_string(v[2]);
    c.base_url = read_string(v[3]);
    return c;
  }
  RecordReader r(v, dups, record_name);
  return read(r);
}

ordered_json ChannelConfig::to_json() const {
  return ordered_json{{"id", id}, {"kind", kind}, {"name", name}, {"baseUrl", base_url}};
}

std::string ChannelConfig::file_bytes() const {
  nlohmann::ordered_json doc;
  doc["id"] = id;
  doc["kind"] = kind;
  doc["name"] = name;
  doc["baseUrl"] = base_url;
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw a json
  // exception, which write_channel_config does not catch.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ChannelConfig read_channel_config() {
  // Reached as every file of the data directory (a FIFO never waited on).
  std::optional<std::string> read;
  try {
    read = read_text_if_present(channel_file());
  } catch (const CommandError& e) {
    throw CommandError(std::string("读取通道配置失败: ") + e.what());
  }
  if (!read) return ChannelConfig{};
  const std::string& text = *read;
  try {
    ParsedJson parsed = parse_json_tracking_duplicates(text);
    ChannelConfig config = ChannelConfig::from_json(parsed.value, parsed.duplicates.get());
    // The file is the page's to reach; the credential entry is not: whatever
    // id it names, the relay's key is the relay's own entry.
    config.id = kRelayEntry;
    return config;
  } catch (const ReadError& e) {
    // Handled apart from the parser's exceptions because only those carry the prefix that
    // parser_message strips.
    throw CommandError(std::string("通道配置损坏: ") + e.what());
  } catch (const json::exception& e) {
    throw CommandError("通道配置损坏: " + parser_message(e));
  }
}

void write_channel_config(const ChannelConfig& config) {
  const fs::path path = channel_file();
  if (std::error_code ec = write_data_file(path, config.file_bytes())) {
    throw CommandError("保存通道配置失败: " + ec.message());
  }
}

namespace {

std::string open_failed(const CredentialError& e) { return std::string("无法打开系统凭据库: ") + e.what(); }

}  // namespace

std::string read_saved_key(std::string_view entry) {
  std::unique_ptr<CredentialStore> store;
  try {
    store = open_credential_store();
  } catch (const CredentialError& e) {
    throw CommandError(open_failed(e));
  }
  auto key = read_key(*store, entry);
  if (!key) throw CommandError("尚未保存 API Key");
  return *key;
}

std::string key_hint(std::string_view entry) {
  std::string key;
  try {
    key = read_saved_key(entry);
  } catch (const CommandError&) {
    return "";
  }
  const std::size_t n = count_scalars(key);
  std::string hint;
  // Two leading and four trailing characters would give away all of a six-character key, so up to
  // that length every character is masked.
  if (n <= 6) {
    for (std::size_t i = 0; i < n; ++i) hint += "•";
    return hint;
  }
  hint = std::string(first_scalars(key, 2));
  // n is above 6 here, so the unsigned subtraction cannot wrap. A 12-character key shows 2
  // characters, 6 dots and 4 characters.
  for (std::size_t i = 0; i < n - 6; ++i) hint += "•";
  // The prefix without the last four characters is measured in bytes, which gives substr an offset
  // on a character boundary.
  hint += key.substr(first_scalars(key, n - 4).size());
  return hint;
}

void change_key(std::string_view entry, const std::optional<std::string>& api_key, bool clear_key) {
  std::unique_ptr<CredentialStore> store;
  try {
    // The store is opened before either argument is looked at, so a store that will not open fails
    // the call even when no key would change.
    store = open_credential_store();
  } catch (const CredentialError& e) {
    throw CommandError(open_failed(e));
  }
  if (clear_key) {
    try {
      store->delete_secret(entry);
    } catch (const CredentialError&) {
      // The answer's hasApiKey shows the key is still there.
    }
    return;
  }
  if (!api_key) return;
  const std::string_view trimmed = trim_unicode(*api_key);
  if (trimmed.empty()) return;
  try {
    store->write_secret(entry, trimmed);
  } catch (const CredentialError& e) {
    throw CommandError(std::string("保存 Key 失败: ") + e.what());
  }
}

ordered_json channel_snapshot() {
  // Read first, so a damaged file ends the snapshot before the store is asked for anything.
  const ChannelConfig config = read_channel_config();
  return ordered_json{{"config", config.to_json()}, {"hasApiKey", has_key(kRelayEntry)}, {"keyHint", key_hint(kRelayEntry)}};
}

ordered_json direct_key_snapshot() {
  return ordered_json{{"hasApiKey", has_key(kOfficialEntry)}, {"keyHint", key_hint(kOfficialEntry)}};
}

}  // namespace lv
