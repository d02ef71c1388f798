#pragma once
namespace lv::shell {
// The desktop window: GtkApplication (single instance), one WebKitGTK view on
// the embedded page. Returns the process exit code.
int run_window(int argc, char** argv);
}  // namespace lv::shell
