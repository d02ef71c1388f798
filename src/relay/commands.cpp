/*
 * Registers the page's commands for the relay and official channels, then the two modules that
 * carry the actual requests. The handlers read their arguments, overrule values the page may not
 * choose, and leave the file and the credential store to the channel functions. Both save commands
 * answer with a snapshot read afterwards, so the page shows what was stored and not what it sent.
 */
#include "relay/commands.hpp"

#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "relay/channel.hpp"
#include "relay/fetch.hpp"
#include "relay/stream.hpp"

namespace lv {

namespace {

ChannelConfig config_argument(const Args& args) {
  const json value = args.any("config");
  // Only the array form is parsed here, with its ReadError reworded as an error of the "config"
  // argument. An array has no keys of its own, so no duplicate table is passed.
  if (!value.is_array()) return args.record<ChannelConfig>("config");
  try {
    return ChannelConfig::from_json(value, nullptr);
  } catch (const ReadError& e) {
    throw CommandError(args.arg_error("config", e.what()));
  }
}

void require_official(const std::string& id) {
  if (id != kOfficialEntry) throw CommandError("不支持的官方通道");
}

}  // namespace

void register_relay_commands(Dispatcher& d) {
  d.add_main("get_channel", [](AppContext&, const Args&) { return channel_snapshot(); });

  d.add_main("save_channel", [](AppContext&, const Args& args) {
    // Every argument is read before the first write, so a malformed one leaves file and key as
    // they were.
    ChannelConfig config = config_argument(args);
    const auto api_key = args.opt_text("apiKey");
    const bool clear_key = args.boolean("clearKey");
    config.id = kRelayEntry;
    config.kind = "custom";
    // Trimming comes first so that slashes before trailing blanks are found too: " host/v1// " is
    // stored as "host/v1".
    std::string_view base = trim_unicode(config.base_url);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    config.base_url = std::string(base);
    // A failed file write throws here, before the key is touched.
    write_channel_config(config);
    change_key(config.id, api_key, clear_key);
    return channel_snapshot();
  });

  d.add_main("reveal_channel_key", [](AppContext&, const Args&) {
    read_channel_config();  // a damaged file fails the reveal, as every relay call
    return json(read_saved_key(kRelayEntry));
  });

  d.add_main("get_direct_channel", [](AppContext&, const Args& args) {
    require_official(args.text("id"));
    return direct_key_snapshot();
  });

  d.add_main("save_direct_key", [](AppContext&, const Args& args) {
    const std::string id = args.text("id");
    const auto api_key = args.opt_text("apiKey");
    const bool clear_key = args.boolean("clearKey");
    require_official(id);
    change_key(kOfficialEntry, api_key, clear_key);
    return direct_key_snapshot();
  });

  d.add_main("reveal_direct_key", [](AppContext&, const Args& args) {
    require_official(args.text("id"));
    return json(read_saved_key(kOfficialEntry));
  });

  register_relay_fetch(d);
  register_relay_stream(d);
}

}  // namespace lv
