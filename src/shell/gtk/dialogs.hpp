#pragma once
// The window door's native save, open and folder dialogs and its image clipboard.
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "bridge/dispatcher.hpp"

namespace lv::shell {

// Answers `dialog_save`, `dialog_open` (one file), `dialog_open_files`, `dialog_pick_folder` and
// `clipboard_write_png`; false
// for any other command. A dialog answers from its "response" signal, so the
// main loop keeps running (no nested loop) while the user chooses; cancel → null.
bool handle_dialog_command(GtkWindow* parent, const std::string& cmd, const json& args,
                           const std::shared_ptr<Reply>& reply);

}  // namespace lv::shell
