// The floor of bench/first_paint.sh: a bare GTK window with a WebKit web view, the
// same size as the app's, showing a page with a red square in its middle, or the page
// at the URL given (a bench's own floor page).
// Build: cc -O2 bare_webview.c $(pkg-config --cflags --libs webkit2gtk-4.1) -o bare_webview
#include <stdlib.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  if (argc > 1) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<html><body style='margin:0;background:#f2f2f7'>"
                            "<div style='position:fixed;left:50%;top:50%;width:40px;height:40px;margin:-20px;"
                            "background:#ff3b30'></div></body></html>",
                            NULL);
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
