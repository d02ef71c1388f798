#pragma once
// Files dragged onto the window from other applications (a file manager, the
// desktop). WebKitGTK gives the page no File objects for such drags, so the door
// takes every drag from outside that carries file URIs: it tells the page where
// the drag is (the event "shell://file-drag": enter, over, leave, drop) and fills
// the file input the page opens for it, whose File objects are the files
// themselves. The page replays the drag as DOM drag events, so its drop targets
// see what they see in a browser. Other drags (the page's own, links, text) stay
// WebKit's.
#include <webkit2/webkit2.h>

#include <functional>

#include "core/json.hpp"

namespace lv::shell {

struct FileDropHooks {
  // Whether the page is ours, alive and not closing.
  std::function<bool()> page_ready;
  // Sends the payload of "shell://file-drag" to the page.
  std::function<void(const json&)> emit;
};

void watch_file_drops(WebKitWebView* view, FileDropHooks hooks);

}  // namespace lv::shell
