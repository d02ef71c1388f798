// Test-only stand-in for a file manager: a small GTK window at a given place that
// offers one file as text/uri-list when dragged, so the window smoke test can drop a
// system file on the app with xdotool.
//   file_source PATH X Y
#include <gtk/gtk.h>

static char *uri;

static void on_get(GtkWidget *w, GdkDragContext *ctx, GtkSelectionData *data, guint info, guint time, gpointer user) {
  (void)w, (void)ctx, (void)info, (void)time, (void)user;
  gchar *uris[] = {uri, NULL};
  gboolean ok = gtk_selection_data_set_uris(data, uris);
  g_print("data asked: %s\n", ok ? "set" : "refused");
}

static void on_end(GtkWidget *w, GdkDragContext *ctx, gpointer user) {
  (void)w, (void)ctx, (void)user;
  g_print("drag ended\n");
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc != 4) {
    g_printerr("usage: file_source PATH X Y\n");
    return 2;
  }
  uri = g_filename_to_uri(argv[1], NULL, NULL);
  if (!uri) return 2;
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "file source");
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), 90, 90);
  gtk_window_move(GTK_WINDOW(win), atoi(argv[2]), atoi(argv[3]));
  GtkWidget *box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("file"));
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry targets[] = {{(gchar *)"text/uri-list", 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  g_print("ready\n");
  gtk_main();
  return 0;
}
