#pragma once
// settings.json (AppSettings) and the paths of the catalog files.
#include <string>

#include "bridge/record.hpp"

namespace lv {

class Dispatcher;

struct AppSettings {
  static constexpr const char* record_name = "AppSettings";

  std::string catalog_url;

  // `catalogUrl` is optional (default ""), but when present it must be a
  // string: null is refused like any other non-string.
  static AppSettings read(RecordReader& r);
};

// get_app_settings, save_app_settings, get_catalog_paths (all main).
void register_settings_commands(Dispatcher& d);

}  // namespace lv
