/*
 * Connects the names of the LAN commands to the code that answers them. A handler reads the
 * arguments it needs, then answers from the runtime's state, opens a folder or hands over to a
 * function of the lan namespace. The two that open a folder are added with add_main, the others
 * with add_task.
 */
#include "lan/commands.hpp"

#include <sys/stat.h>

#include <cstring>

#include "bridge/dispatcher.hpp"
#include "core/errors.hpp"
#include "lan/receive.hpp"
#include "lan/runtime.hpp"
#include "lan/send.hpp"
#include "lan/state.hpp"
#include "lan/work_peers.hpp"
#include "platform/opener.hpp"

namespace lv {

namespace {

asio::awaitable<ordered_json> peers(AppContext&, const Args&) {
  co_return lan::peers_answer(lan::runtime()->current_peers());
}

asio::awaitable<json> avatars(AppContext&, const Args&) {
  auto r = lan::runtime();
  // Starts as an object, so the answer is {} and not null when there are no files.
  json out = json::object();
  for (const auto& [id, path] : r->avatars.files()) out[id] = path;
  co_return out;
}

asio::awaitable<ordered_json> history(AppContext&, const Args&) {
  auto r = lan::runtime();
  co_return lan::history_answer(r->transfers.list());
}

// A file of the history shown in its folder: the path is the one the
// record names, never one the page gives.
json reveal_transfer(AppContext& ctx, const Args& args) {
  const std::string id = args.text("transferId");
  const std::optional<std::string> path = lan::runtime()->transfers.path_of(id);
  struct stat st {};
  // An unknown id, a record without a path and a file moved or deleted since all give the same
  // error. The path is tested first, as stat needs a value to work on.
  if (!path || ::stat(path->c_str(), &st) != 0) throw CommandError("文件不存在");
  // An empty result is success; otherwise it holds an errno value, which strerror puts into words.
  // The last argument is true for a regular file and false for a directory.
  if (std::optional<int> err = reveal_in_folder(ctx.runtime(), *path, S_ISREG(st.st_mode))) {
    throw CommandError(std::string("无法打开文件夹: ") + std::strerror(*err));
  }
  return nullptr;
}

json open_inbox(AppContext& ctx, const Args&) {
  const std::string dir = lan::inbox_dir().string();
  if (std::optional<std::string> err = open_with_system(ctx.runtime(), dir)) {
    throw CommandError("无法打开文件夹: " + *err);
  }
  return nullptr;
}

}  // namespace

void register_lan_commands(Dispatcher& d) {
  d.add_task("lan_start", [](AppContext& ctx, const Args&) { return lan::lan_start(ctx); });
  d.add_task("lan_stop", [](AppContext&, const Args&) { return lan::lan_stop(); });
  d.add_task("lan_refresh", [](AppContext&, const Args&) { return lan::lan_refresh(); });
  d.add_task("lan_set_visible",
             [](AppContext&, const Args& args) { return lan::lan_set_visible(args.boolean("visible")); });
  d.add_task("lan_peers", peers);
  d.add_task("lan_avatars", avatars);
  d.add_task("lan_history", history);
  d.add_main("lan_open_inbox", open_inbox);
  d.add_main("lan_reveal_transfer", reveal_transfer);
  d.add_task("lan_respond", [](AppContext& ctx, const Args& args) {
    return lan::lan_respond(ctx, args.text("sessionId"), args.boolean("accept"));
  });
  d.add_task("lan_add_to_shelf",
             [](AppContext& ctx, const Args& args) { return lan::lan_add_to_shelf(ctx, args.text("transferId")); });
  d.add_task("lan_send", [](AppContext&, const Args& args) {
    // The lambda is no coroutine: it reads the arguments as it is called and then returns
    // lan_send's task, so a bad argument throws before that task exists.
    std::string peer_id = args.text("peerId");
    std::vector<lan::LanSendFile> files;
    try {
      files = lan::read_send_files(args.any("files"));
    } catch (const ReadError& e) {
      throw CommandError(args.arg_error("files", e.what()));
    }
    std::optional<std::string> pin = args.opt_text("pin");
    return lan::lan_send(std::move(peer_id), std::move(files), std::move(pin));
  });
  d.add_task("lan_cancel", [](AppContext&, const Args& args) { return lan::lan_cancel(args.text("sessionId")); });
  d.add_task("lan_work_refresh", [](AppContext&, const Args&) { return lan::lan_work_refresh(); });
  d.add_task("lan_work_catalog", [](AppContext&, const Args&) { return lan::lan_work_catalog(); });
  d.add_task("lan_work_clone", [](AppContext& ctx, const Args& args) {
    // Braces evaluate from left to right: peerId is read first, then kind, then remoteId, and the
    // first bad one ends the call.
    lan::CloneRequest request{args.text("peerId"), args.text("kind"), args.text("remoteId")};
    // The page applies these to its stores; the download is the same.
    (void)args.text("mode");
    (void)args.opt_text("overwriteLocalId");
    return lan::lan_work_clone(ctx, std::move(request));
  });
}

}  // namespace lv
