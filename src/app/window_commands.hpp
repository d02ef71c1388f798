#pragma once
namespace lv {
class Dispatcher;
// app_hide_to_tray, app_show, app_quit, quit_app, app_quit_cancel,
// tray_flash_stop, open_external_url.
void register_window_commands(Dispatcher& d);
}  // namespace lv
