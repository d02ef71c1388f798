/*
 * Holds the dispatcher's registrations against a written list, in both directions. The first loop
 * finds each listed command and compares its executor, and the second looks for registered names
 * the list lacks. Adding, removing or moving a command therefore fails here until the list is
 * changed with it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "support/command_harness.hpp"

namespace lv {
namespace {

// The commands that exist so far and how each runs. Commands that rewrite a
// store file run on the main executor, so their read-modify-write cycles
// never overlap; network and long file work runs as tasks.
TEST(CommandTable, EveryCommandRunsWhereItMust) {
  using R = Dispatcher::Runs;
  // Commands of one family can differ. The library commands all run on the main executor and the
  // feedback ones all as tasks, while relay_stream is a task and relay_stream_cancel runs on the
  // main executor. update_state and update_check differ in the same way. account_verify_email_code
  // and account_save_nickname are tasks although they change the account file, because they also
  // talk to the service. Choose the executor by what the handler does, not by the prefix of its
  // name.
  const std::vector<std::pair<std::string, R>> expected = {
      {"app_hide_to_tray", R::Main},     {"app_show", R::Main},
      {"app_quit", R::Main},             {"app_quit_cancel", R::Main},
      {"tray_flash_stop", R::Main},      {"quit_app", R::Main},
      {"open_external_url", R::Main},    {"read_data_json", R::Main},
      {"write_data_json", R::Main},      {"backup_data_file", R::Main},
      {"list_data_json", R::Main},
      {"append_log", R::Main},           {"append_history", R::Main},
      {"list_history", R::Main},         {"remove_history", R::Main},
      {"get_app_settings", R::Main},     {"save_app_settings", R::Main},
      {"get_catalog_paths", R::Main},    {"save_local_file", R::Main},
      {"copy_into_app_data", R::Main},   {"read_app_data_file", R::Main},
      {"delete_app_data_file", R::Main}, {"app_data_files_exist", R::Main},
      {"write_user_file", R::Main},      {"unique_user_file", R::Main},
      {"system_download_dir", R::Main},  {"open_user_dir", R::Main},
      {"open_data_dir", R::Main},        {"download_to_local", R::Task},
      {"image_overwrite", R::Task},      {"get_channel", R::Main},
      {"save_channel", R::Main},         {"get_direct_channel", R::Main},
      {"save_direct_key", R::Main},      {"reveal_channel_key", R::Main},
      {"reveal_direct_key", R::Main},    {"relay_fetch", R::Task},
      {"relay_stream", R::Task},         {"relay_stream_cancel", R::Main},
      {"catalog_has_remote", R::Main},   {"fetch_server_catalog", R::Task},
      {"account_get", R::Main},          {"account_unbind_email", R::Main},
      {"account_avatar_path", R::Main},  {"account_set_avatar", R::Main},
      {"account_clear_avatar", R::Main}, {"account_send_email_code", R::Task},
      {"account_verify_email_code", R::Task}, {"account_save_nickname", R::Task},
      {"list_webhooks", R::Main},        {"save_webhook", R::Main},
      {"delete_webhook", R::Main},       {"test_webhook", R::Task},
      {"send_webhook", R::Task},
      {"template_market_list", R::Task}, {"template_market_get", R::Task},
      {"template_market_like", R::Task}, {"template_market_unlike", R::Task},
      {"template_market_installed", R::Task}, {"template_my_submissions", R::Task},
      {"template_withdraw", R::Task},    {"template_session", R::Task},
      {"template_market_download", R::Task}, {"template_submit", R::Task},
      {"feedback_ready", R::Task},       {"feedback_inbox", R::Task},
      {"feedback_thread", R::Task},      {"feedback_create", R::Task},
      {"feedback_reply", R::Task},       {"feedback_mark_seen", R::Task},
      {"fetch_agreement", R::Task},      {"fetch_notices", R::Task},
      {"fetch_public_json", R::Task},    {"notices_download_url", R::Main},
      {"update_state", R::Main},         {"update_clear_error", R::Main},
      {"update_check", R::Task},         {"update_download", R::Task},
      {"update_install_now", R::Task},   {"update_cancel", R::Task},
      {"library_root", R::Main},         {"library_set_root", R::Main},
      {"library_reset_root", R::Main},   {"library_list", R::Main},
      {"library_open", R::Main},         {"library_search", R::Main},
      {"library_favorite", R::Main},     {"library_favorites", R::Main},
      {"library_mkdir", R::Main},        {"library_rename", R::Main},
      {"library_move", R::Main},         {"library_delete", R::Main},
      {"library_import", R::Main},       {"library_read_text", R::Main},
      {"library_reveal", R::Main},       {"library_open_paged", R::Main},
      {"library_listing_page", R::Main},
      {"lan_start", R::Task},            {"lan_stop", R::Task},
      {"lan_refresh", R::Task},          {"lan_set_visible", R::Task},
      {"lan_peers", R::Task},            {"lan_avatars", R::Task},
      {"lan_history", R::Task},          {"lan_open_inbox", R::Main},
      {"lan_send", R::Task},             {"lan_respond", R::Task},
      {"lan_cancel", R::Task},           {"lan_add_to_shelf", R::Task},
      {"lan_work_refresh", R::Task},     {"lan_work_catalog", R::Task},
      {"lan_work_clone", R::Task},       {"lan_reveal_transfer", R::Main},
  };
  // Declared before the harness, so the temporary data directory is there when the harness is
  // built and, since locals are destroyed in reverse order, goes only after it.
  test::TempDataDir tmp;
  test::CommandHarness h;
  for (const auto& [name, runs] : expected) {
    // The result is an optional, empty for a name that is not registered.
    auto actual = h.dispatcher().runs(name);
    // Must be an ASSERT: the next line dereferences the optional, which is undefined when it is
    // empty. A missing command thus ends the test at once, before the remaining rows and the
    // second loop.
    ASSERT_TRUE(actual.has_value()) << name << " is not registered";
    // An EXPECT lets the loop go on, so one run reports every command found on the wrong executor.
    EXPECT_EQ(*actual, runs) << name;
  }
  // Nothing registered beyond the table: no placeholder handlers.
  auto names = h.dispatcher().names();
  // The first loop cannot see a command that was registered but never listed, so this one starts
  // from the dispatcher's own names.
  for (const auto& name : names) {
    // Comparing names is enough here, since the executor of each listed command was checked above.
    bool listed = std::any_of(expected.begin(), expected.end(), [&](const auto& e) { return e.first == name; });
    EXPECT_TRUE(listed) << name << " is registered but not in the table";
  }
}

}  // namespace
}  // namespace lv
