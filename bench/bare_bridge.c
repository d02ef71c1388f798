// The floor of bench/window_bridge_bench.sh: a bare GTK window with a WebKit web
// view whose script-message handler answers each call at once with the reply
// the core would send, without parsing or dispatching. The page runs
// bench/window_bridge_loop.js and hands its rows back through a second handler.
//
//   bare_bridge MODE LOOP_JS CALLS WARMUP
//
// MODE "async": the answer goes back as the window door sent it before, with
//   call_async_javascript_function calling window.__lvReceive(m);
// MODE "reply": the answer is the value of postMessage's promise (a handler
//   registered with a reply), as an array of message texts.
// Prints the loop's rows with "window-" replaced by "bare-MODE-".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static gboolean with_reply;
static GtkWidget* window;

// The reply to {"t":"invoke","id":N,...}, as the core words it.
static gchar* answer_for(const gchar* text) {
  const char* id = strstr(text, "\"id\":");
  unsigned long long n = id ? strtoull(id + 5, NULL, 10) : 0;
  return g_strdup_printf("{\"id\":%llu,\"ok\":true,\"t\":\"reply\",\"value\":null}", n);
}

static void on_message(WebKitUserContentManager* ucm, WebKitJavascriptResult* result, gpointer view) {
  (void)ucm;
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  gchar* answer = answer_for(text);
  GVariantDict dict;
  g_variant_dict_init(&dict, NULL);
  g_variant_dict_insert_value(&dict, "m", g_variant_new_string(answer));
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(view), "if (!window.__lvReceive) return false; window.__lvReceive(m); return true;", -1,
      g_variant_dict_end(&dict), NULL, NULL, NULL, NULL, NULL);
  g_free(answer);
  g_free(text);
}

static gboolean on_message_with_reply(WebKitUserContentManager* ucm, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
  (void)ucm;
  (void)data;
  gchar* text = jsc_value_to_string(value);
  gchar* answer = answer_for(text);
  const gchar* list[] = {answer, NULL};
  JSCValue* array = jsc_value_new_array_from_strv(jsc_value_get_context(value), list);
  webkit_script_message_reply_return_value(reply, array);
  g_object_unref(array);
  g_free(answer);
  g_free(text);
  return TRUE;
}

static void on_done(WebKitUserContentManager* ucm, WebKitJavascriptResult* result, gpointer mode) {
  (void)ucm;
  gchar* rows = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  gchar* prefix = g_strdup_printf("bare-%s-", (const char*)mode);
  gchar** lines = g_strsplit(rows, "\n", -1);
  for (gchar** l = lines; *l; l++) {
    if (g_str_has_prefix(*l, "window-")) printf("%s%s\n", prefix, *l + strlen("window-"));
    else printf("%s\n", *l);
  }
  fflush(stdout);
  g_strfreev(lines);
  g_free(prefix);
  g_free(rows);
  gtk_widget_destroy(window);
}

int main(int argc, char** argv) {
  if (argc != 5 || (strcmp(argv[1], "async") != 0 && strcmp(argv[1], "reply") != 0)) {
    fprintf(stderr, "usage: bare_bridge async|reply LOOP_JS CALLS WARMUP\n");
    return 2;
  }
  gchar* loop = NULL;
  if (!g_file_get_contents(argv[2], &loop, NULL, NULL)) {
    fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  with_reply = strcmp(argv[1], "reply") == 0;
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gtk_init(&argc, &argv);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, NULL));
  if (with_reply) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "lumavesta", NULL);
    g_signal_connect(ucm, "script-message-with-reply-received::lumavesta", G_CALLBACK(on_message_with_reply), NULL);
  } else {
    webkit_user_content_manager_register_script_message_handler(ucm, "lumavesta");
    g_signal_connect(ucm, "script-message-received::lumavesta", G_CALLBACK(on_message), view);
  }
  webkit_user_content_manager_register_script_message_handler(ucm, "done");
  g_signal_connect(ucm, "script-message-received::done", G_CALLBACK(on_done), argv[1]);

  gchar* html = g_strdup_printf(
      "<html><body style='margin:0;background:#f2f2f7'><script>window.__lvReceive = () => {};\n"
      "const windowBridgeLoop = %s;\n"
      "addEventListener('load', () => setTimeout(() => windowBridgeLoop(%s, %s, false).then(\n"
      "  (rows) => window.webkit.messageHandlers.done.postMessage(rows),\n"
      "  (e) => window.webkit.messageHandlers.done.postMessage('failed ' + e)), 1000))\n"
      "</script></body></html>",
      loop, argv[3], argv[4]);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  gtk_main();
  g_free(html);
  g_free(loop);
  return 0;
}
