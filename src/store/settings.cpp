/*
 * Answers the commands that read and save settings.json and that tell the page where the catalog
 * files lie. Reading and saving build their answer with settings_reply, so the page gets the same
 * shape from both. The file is read again for each get, as no copy is kept in memory.
 */
#include "store/settings.hpp"

#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "core/errors.hpp"
#include "core/atomic_file.hpp"
#include "store/json_store.hpp"
#include "store/paths.hpp"

namespace fs = std::filesystem;

namespace lv {

AppSettings AppSettings::read(RecordReader& r) {
  AppSettings s;
  if (r.value().contains("catalogUrl")) s.catalog_url = r.text("catalogUrl");
  return s;
}

namespace {

json settings_reply(const AppSettings& s) { return json{{"catalogUrl", s.catalog_url}}; }

json get_app_settings(AppContext&, const Args&) {
  std::optional<std::string> text = read_text_if_present(app_data_dir() / "settings.json");
  // No file yet means default settings, here an empty catalogUrl. A file that exists but throws
  // ReadError is reported instead of being taken for defaults.
  if (!text) return settings_reply({});
  try {
    return settings_reply(read_record<AppSettings>(parse_stored_json(*text)));
  } catch (const ReadError& e) {
    throw CommandError(std::string("读取设置失败: ") + e.what());
  }
}

json save_app_settings(AppContext&, const Args& args) {
  AppSettings s = args.record<AppSettings>("settings");
  s.catalog_url = std::string(trim_unicode(s.catalog_url));
  fs::path path = app_data_dir() / "settings.json";
  // The document is built anew, so a save drops whatever other keys the file held.
  ordered_json doc = ordered_json::object();
  doc["catalogUrl"] = s.catalog_url;
  // Atomic like every other file of the core, so a failed save never leaves
  // a torn settings file behind.
  if (std::error_code ec = write_data_file(path, dump_pretty(doc))) {
    throw CommandError("保存设置失败: " + system_text(ec));
  }
  // Answers the trimmed address as stored, which may differ from what was sent.
  return settings_reply(s);
}

ordered_json get_catalog_paths(AppContext&, const Args&) {
  fs::path dir = app_data_dir();
  ordered_json out = ordered_json::object();
  out["dataDir"] = to_utf8_lossy(dir.string());
  out["modelsPath"] = to_utf8_lossy((dir / "models.json").string());
  out["cachePath"] = to_utf8_lossy((dir / "models.cache.json").string());
  return out;
}

}  // namespace

void register_settings_commands(Dispatcher& d) {
  d.add_main("get_app_settings", get_app_settings);
  d.add_main("save_app_settings", save_app_settings);
  d.add_main("get_catalog_paths", get_catalog_paths);
}

}  // namespace lv
