/*
 * Lets the page focus or quit the application and open web links. The handlers are registered with
 * add_main, so dispatch posts them to the runtime's serial executor; they answer null on success
 * and throw CommandError for a text the caller will see.
 */
#include "app/window_commands.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "net/mask.hpp"
#include "platform/opener.hpp"

namespace lv {

namespace {

json request_quit(AppContext& ctx, const Args&) {
  // If the loop cannot take the request, end at once: the user asked to quit.
  if (!ctx.shell().request_exit(0)) std::exit(0);
  return nullptr;
}

json open_external_url(AppContext& ctx, const Args& args) {
  std::string url(trim_unicode(args.text("url")));
  if (!starts_with(url, "https://") && !starts_with(url, "http://")) {
    throw CommandError("只能打开 http(s) 链接");
  }
  if (auto err = open_with_system(ctx.runtime(), url)) throw CommandError(sanitize(*err));
  return nullptr;
}

}  // namespace

void register_window_commands(Dispatcher& d) {
  d.add_main("app_hide_to_tray", [](AppContext&, const Args&) -> json {
    throw CommandError("当前系统没有托盘");
  });
  d.add_main("app_show", [](AppContext& ctx, const Args&) -> json {
    ctx.shell().focus_main();
    return nullptr;
  });
  d.add_main("app_quit", request_quit);
  d.add_main("quit_app", request_quit);
  // This and tray_flash_stop change nothing, but a caller gets a success instead of the not-found
  // error.
  d.add_main("app_quit_cancel", [](AppContext&, const Args&) -> json { return nullptr; });
  d.add_main("tray_flash_stop", [](AppContext&, const Args&) -> json { return nullptr; });
  d.add_main("open_external_url", open_external_url);
}

}  // namespace lv
