// The window door as a module: the executable loads it (and with it GTK and
// WebKitGTK) only when the window opens, so the other doors start without them.
#include "shell/gtk/window.hpp"

extern "C" __attribute__((visibility("default"))) int lumavesta_window_main(int argc, char** argv) {
  return lv::shell::run_window(argc, argv);
}
