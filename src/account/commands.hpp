#pragma once
namespace lv {
class Dispatcher;
// account_get, account_unbind_email, account_avatar_path, account_set_avatar,
// account_clear_avatar (main); account_send_email_code,
// account_verify_email_code, account_save_nickname (tasks).
void register_account_commands(Dispatcher& d);
// catalog_has_remote (main), fetch_server_catalog (task).
void register_catalog_commands(Dispatcher& d);
}  // namespace lv
