// Loaded by WebKit into the page's process. A session's end (systemd signals every
// process of the session's scope), a terminal's hang-up or its Ctrl+C signals the page's
// process together with the app; by default that would end the page before the app's close
// flow has written its last edits. The page's process ignores those signals: the app
// runs the close flow, and the page's process ends when the app closes its connection
// to it (also when the app is killed outright).
#include <webkit2/webkit-web-extension.h>

#include <csignal>
#include <initializer_list>

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // The signals the app answers with its close flow.
  for (int number : {SIGTERM, SIGHUP, SIGINT}) sigaction(number, &ignore, nullptr);
}
