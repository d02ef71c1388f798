#pragma once
namespace lv {
class Dispatcher;
// feedback_ready, feedback_inbox, feedback_thread, feedback_create,
// feedback_reply, feedback_mark_seen (tasks).
void register_feedback_commands(Dispatcher& d);
// fetch_agreement, fetch_notices, fetch_public_json (tasks);
// notices_download_url (main).
void register_document_commands(Dispatcher& d);
// update_state, update_clear_error (main); update_check, update_download,
// update_install_now, update_cancel (tasks).
void register_update_commands(Dispatcher& d);
}  // namespace lv
