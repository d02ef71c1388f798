#pragma once

namespace lv {

class Dispatcher;

// Every command of the store area: the JSON store, history, settings and
// catalog paths, app-data and user files, downloads and image overwrite.
void register_store_commands(Dispatcher& d);

}  // namespace lv
