#include "shell/gtk/file_drops.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "shell/common/bridge_session.hpp"
#include "shell/common/door_commands.hpp"

namespace lv::shell {

namespace {

// A file input whose accept names this type is the page asking for the dragged
// files; any other file input opens WebKit's own chooser.
constexpr const char* kDroppedFilesMarker = "application/x-lumavesta-dropped-files";

struct FileDrops {
  FileDropHooks hooks;
  // The drag from outside under way, held until it leaves or drops.
  GdkDragContext* context = nullptr;
  // Asking: its URI list is on the way; Files: ours; WebKits: passed on.
  enum class Mode { Asking, Files, WebKits } mode = Mode::WebKits;
  int x = 0;
  int y = 0;
  // A drop that came before the URI list did.
  bool drop_waiting = false;
  guint drop_time = 0;
  guint leave_source = 0;
  // The drag whose URI list was asked for and has not come yet (it may have
  // left meanwhile): its answer is ours, not WebKit's.
  GdkDragContext* asked = nullptr;
  json refused = json::array();
  // What the page's next marked file input gets, once.
  std::vector<std::string> files;

  ~FileDrops() {
    end();
    if (asked != nullptr) g_object_unref(asked);
  }

  void end() {
    if (leave_source != 0) g_source_remove(leave_source);
    leave_source = 0;
    if (context != nullptr) g_object_unref(context);
    context = nullptr;
    mode = Mode::WebKits;
    drop_waiting = false;
  }

  void emit(std::string_view phase, bool at) {
    json m = {{"phase", phase}};
    if (at) {
      m["x"] = x;
      m["y"] = y;
    }
    std::string noted(phase);
    if (phase == "enter") {
      m["files"] = files.size();
      noted += " files=" + std::to_string(files.size());
    } else if (phase == "drop") {
      m["refused"] = refused;
      noted += " refused=" + std::to_string(refused.size());
    }
    if (phase != "over") bridge_trace("file drag", noted);
    hooks.emit(m);
  }

  void drop(guint time) {
    gtk_drag_finish(context, TRUE, FALSE, time);
    emit("drop", true);
    end();
  }
};

bool offers_uri_list(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

GdkDragAction action_for(GdkDragContext* context) {
  if (gdk_drag_context_get_actions(context) & GDK_ACTION_COPY) return GDK_ACTION_COPY;
  return gdk_drag_context_get_suggested_action(context);
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* s = static_cast<FileDrops*>(data);
  // The page's own drags are WebKit's.
  if (gtk_drag_get_source_widget(context) != nullptr) return FALSE;
  if (context != s->context) {
    s->end();
    s->context = GDK_DRAG_CONTEXT(g_object_ref(context));
    if (s->hooks.page_ready() && offers_uri_list(context)) {
      s->mode = FileDrops::Mode::Asking;
      if (s->asked != nullptr) g_object_unref(s->asked);
      s->asked = GDK_DRAG_CONTEXT(g_object_ref(context));
      gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    }
  }
  if (s->mode == FileDrops::Mode::WebKits) return FALSE;
  // Back in before its leave was passed on: the same drag goes on.
  if (s->leave_source != 0) {
    g_source_remove(s->leave_source);
    s->leave_source = 0;
  }
  s->x = x;
  s->y = y;
  if (s->mode == FileDrops::Mode::Files) s->emit("over", true);
  gdk_drag_status(context, action_for(context), time);
  return TRUE;
}

void on_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                      guint, gpointer data) {
  auto* s = static_cast<FileDrops*>(data);
  if (context != s->asked) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  g_object_unref(s->asked);
  s->asked = nullptr;
  if (context != s->context || s->mode != FileDrops::Mode::Asking) return;
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u != nullptr; ++u) {
      // Only local files; other addresses in the same list are not files to read.
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  if (paths.empty()) {
    // No files: WebKit takes the rest of the drag, from its next motion on. A drop
    // that already came cannot be handed over any more.
    s->mode = FileDrops::Mode::WebKits;
    if (s->drop_waiting) {
      gtk_drag_finish(context, FALSE, FALSE, s->drop_time);
      s->end();
    }
    return;
  }
  DroppedPaths sorted = sort_dropped_paths(paths);
  s->files = std::move(sorted.files);
  s->refused = std::move(sorted.refused);
  s->mode = FileDrops::Mode::Files;
  s->emit("enter", true);
  if (s->drop_waiting) s->drop(s->drop_time);
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* s = static_cast<FileDrops*>(data);
  if (context != s->context || s->mode == FileDrops::Mode::WebKits) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK says "leave" right before a drop too: pass it on only when no drop follows.
  if (s->leave_source == 0) {
    s->leave_source = g_idle_add(
        [](gpointer p) -> gboolean {
          auto* fd = static_cast<FileDrops*>(p);
          fd->leave_source = 0;
          if (fd->mode == FileDrops::Mode::Files) fd->emit("leave", false);
          fd->end();
          return G_SOURCE_REMOVE;
        },
        s);
  }
}

gboolean on_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* s = static_cast<FileDrops*>(data);
  if (context != s->context || s->mode == FileDrops::Mode::WebKits) return FALSE;
  if (s->leave_source != 0) {
    g_source_remove(s->leave_source);
    s->leave_source = 0;
  }
  s->x = x;
  s->y = y;
  if (s->mode == FileDrops::Mode::Asking) {
    s->drop_waiting = true;
    s->drop_time = time;
    return TRUE;
  }
  s->drop(time);
  return TRUE;
}

gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
  auto* s = static_cast<FileDrops*>(data);
  const gchar* const* types = webkit_file_chooser_request_get_mime_types(request);
  bool marked = false;
  for (; types != nullptr && *types != nullptr; ++types) marked = marked || g_strcmp0(*types, kDroppedFilesMarker) == 0;
  if (!marked) return FALSE;
  if (s->files.empty()) {
    webkit_file_chooser_request_cancel(request);
    return TRUE;
  }
  std::vector<const gchar*> paths;
  for (const auto& f : s->files) paths.push_back(f.c_str());
  paths.push_back(nullptr);
  webkit_file_chooser_request_select_files(request, paths.data());
  s->files.clear();
  return TRUE;
}

}  // namespace

void watch_file_drops(WebKitWebView* view, FileDropHooks hooks) {
  auto* s = new FileDrops{};
  s->hooks = std::move(hooks);
  g_object_set_data_full(G_OBJECT(view), "lv-file-drops", s, [](gpointer p) { delete static_cast<FileDrops*>(p); });
  // Connected before WebKit's own class handlers run, which they may stop.
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), s);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), s);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), s);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), s);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), s);
}

}  // namespace lv::shell
