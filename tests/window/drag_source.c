// A stand-in for a desktop file manager in the window smoke test: a small GTK
// window at the given screen position whose whole area starts a drag offering
// the given paths as text/uri-list (and nothing else), as file managers do.
// Usage: drag_source X Y PATH...
// Prints "ready" once mapped; ends when a drag it started ends.
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static gchar** uris;

static void on_data_get(GtkWidget* w, GdkDragContext* ctx, GtkSelectionData* data, guint info, guint time,
                        gpointer unused) {
  (void)w, (void)ctx, (void)info, (void)time, (void)unused;
  gtk_selection_data_set_uris(data, uris);
}

static void on_drag_end(GtkWidget* w, GdkDragContext* ctx, gpointer unused) {
  (void)w, (void)ctx, (void)unused;
  gtk_main_quit();
}

static gboolean on_mapped(GtkWidget* w, GdkEvent* e, gpointer unused) {
  (void)w, (void)e, (void)unused;
  printf("ready\n");
  fflush(stdout);
  return FALSE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    fprintf(stderr, "usage: drag_source X Y PATH...\n");
    return 2;
  }
  uris = g_new0(gchar*, argc - 2);
  for (int i = 3; i < argc; ++i) {
    GFile* f = g_file_new_for_commandline_arg(argv[i]);
    uris[i - 3] = g_file_get_uri(f);
    g_object_unref(f);
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(win), 100, 60);
  gtk_window_move(GTK_WINDOW(win), atoi(argv[1]), atoi(argv[2]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry targets[] = {{(gchar*)"text/uri-list", 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), NULL);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), NULL);
  g_signal_connect(win, "map-event", G_CALLBACK(on_mapped), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
