/*
 * Runs the native file choosers and the picture copy for the page's door commands. A chooser is
 * only shown here and the call returns at once; the answer comes later, when the response signal
 * reaches a handler that resolves the stored reply. The clipboard command has no such wait and is
 * answered before the call returns. Cancelling a dialog is no error: the page gets null.
 */
#include "shell/gtk/dialogs.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "shell/common/door_commands.hpp"

namespace lv::shell {

namespace {

// Carries the reply from the call that shows a dialog to its response handler. It is allocated
// with new for the signal's data pointer, and the handler takes ownership and deletes it.
struct PendingDialog {
  std::shared_ptr<Reply> reply;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // GTK returns null when the choice has no local path; the answer then stays null, as for a
    // cancelled dialog.
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      answer = to_utf8_lossy(file);
      g_free(file);
    }
  }
  pending->reply->resolve(answer);
  // The chooser was created with a reference owned by this code, which keeps it alive while it is
  // shown. This releases it, so the dialog must not be used afterwards.
  g_object_unref(dialog);
}

// The open dialog with multiple selection: the chosen paths in order, or null.
void on_files_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    answer = json::array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) answer.push_back(to_utf8_lossy(static_cast<char*>(f->data)));
    // The list and its strings both belong to the caller, so both are freed, after the answer has
    // copied the text.
    g_slist_free_full(files, g_free);
    // An accepted dialog without a local path answers null, so the page never has to handle an
    // empty array.
    if (answer.empty()) answer = nullptr;
  }
  pending->reply->resolve(answer);
  g_object_unref(dialog);
}

// Entries that are not objects with a text name are skipped rather than failing the command, as
// are extensions that are not text. An extension comes without its dot: "png" gives the patterns
// "*.png" and "*.PNG".
void add_filters(GtkFileChooser* chooser, const std::optional<json>& filters) {
  if (!filters || !filters->is_array()) return;
  for (const json& f : *filters) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
    for (const json& ext : f.value("extensions", json::array())) {
      if (!ext.is_string()) continue;
      // Patterns match case-sensitively: offer both spellings.
      std::string lower = ext.get<std::string>(), upper = lower;
      for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
      gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
    }
    // The chooser takes over the new filter's floating reference, so there is nothing to release
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void show_chooser(GtkWindow* parent, GtkFileChooserAction action, const Args& args,
                  const std::shared_ptr<Reply>& reply) {
  std::string default_path(trim_unicode(args.opt_text("defaultPath").value_or("")));
  std::string title(trim_unicode(args.opt_text("title").value_or("")));
  bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  bool open = action == GTK_FILE_CHOOSER_ACTION_OPEN;
  if (title.empty()) title = save ? "保存到本机" : open ? "打开文件" : "选择文件夹";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, args.opt_json("filters"));
    // Splits the proposed path for GTK, which wants folder and name apart. "/home/a/x.png" has its
    // last slash at 7, giving "/home/a" and "x.png"; for "/x.png" the slash is at 0 and the folder
    // must be "/", not empty. Without a slash the whole text is the name.
    auto slash = default_path.rfind('/');
    if (slash != std::string::npos) {
      std::string folder = slash == 0 ? "/" : default_path.substr(0, slash);
      gtk_file_chooser_set_current_folder(chooser, folder.c_str());
      gtk_file_chooser_set_current_name(chooser, default_path.c_str() + slash + 1);
    } else if (!default_path.empty()) {
      gtk_file_chooser_set_current_name(chooser, default_path.c_str());
    }
  } else if (open) {
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    add_filters(chooser, args.opt_json("filters"));
  } else if (!default_path.empty()) {
    gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
  }
  // Connect before showing, so that no response can come without a handler. The shared reply in
  // the new object keeps the call open until then.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new PendingDialog{reply});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_open_files(GtkWindow* parent, const std::shared_ptr<Reply>& reply) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("选择文件", parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  // Only files on this machine: a path is what the caller sends on.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_files_response), new PendingDialog{reply});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Decodes the picture fully before touching the clipboard, so a bad one leaves the earlier
// contents in place. Failures are thrown as CommandError for handle_dialog_command to turn into a
// rejection.
void write_clipboard_png(GtkWindow* parent, const Args& args) {
  std::optional<std::string> png = base64_decode_strict(args.text("pngBase64"));
  if (!png) throw CommandError("图片数据不是合法的 base64");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) throw CommandError("图片无法解码，没有复制");
  bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
  // Closing ends the data, and a picture cut short may be noticed only now. It is done even after
  // a failed write, because a loader has to be closed before its last reference goes.
  bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    g_object_unref(loader);
    throw CommandError("图片无法解码，没有复制");
  }
  // GTK offers the picture as image/png (and its other image types) to whoever pastes.
  GtkClipboard* clipboard =
      gtk_clipboard_get_for_display(gtk_widget_get_display(GTK_WIDGET(parent)), GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_image(clipboard, pixbuf);
  // The pixbuf belongs to the loader, so this must come after the clipboard has taken its own
  // reference.
  g_object_unref(loader);
}

}  // namespace

// Returns true once the command is recognised, even if it was rejected or its dialog is still
// open. False leaves the reply unused for another handler.
bool handle_dialog_command(GtkWindow* parent, const std::string& cmd, const json& args,
                           const std::shared_ptr<Reply>& reply) {
  try {
    if (cmd == "dialog_save") {
      show_chooser(parent, GTK_FILE_CHOOSER_ACTION_SAVE, door_args(cmd, args), reply);
    } else if (cmd == "dialog_open") {
      show_chooser(parent, GTK_FILE_CHOOSER_ACTION_OPEN, door_args(cmd, args), reply);
    } else if (cmd == "dialog_pick_folder") {
      show_chooser(parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, door_args(cmd, args), reply);
    } else if (cmd == "dialog_open_files") {
      show_open_files(parent, reply);
    } else if (cmd == "clipboard_write_png") {
      write_clipboard_png(parent, door_args(cmd, args));
      reply->resolve(nullptr);
    } else {
      return false;
    }
  } catch (const CommandError& e) {
    reply->reject(e.what());
  }
  return true;
}

}  // namespace lv::shell
