#include "service/updates.hpp"

#include "account/service.hpp"
#include "bridge/dispatcher.hpp"
#include "core/context.hpp"
#include "core/errors.hpp"
#include "service/commands.hpp"

namespace lv {

ordered_json UpdateState::to_json() const {
  return ordered_json{{"phase", phase},
                      {"version", version},
                      {"downloaded", downloaded},
                      {"total", total ? ordered_json(*total) : ordered_json(nullptr)},
                      {"error", error},
                      {"seq", seq}};
}

UpdateState UpdateStore::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<UpdateState> UpdateStore::clear_error() {
  std::lock_guard lock(mu_);
  if (state_.phase != "error") return std::nullopt;
  state_.phase = "idle";
  state_.error.clear();
  package_.reset();
  ++state_.seq;
  return state_;
}

UpdateStore& update_store() {
  static UpdateStore store;
  return store;
}

void clear_update_error(UpdateStore& store, EventSink& events) {
  const std::optional<UpdateState> changed = store.clear_error();
  if (!changed) return;
  try {
    events.emit_ordered("update-progress", changed->to_json());
  } catch (const std::exception&) {
    // The page learns the state at its next read.
  }
}

namespace {

// What every command that would check, download, install or cancel answers:
// it touches neither the store nor the network.
boost::asio::awaitable<json> not_supported(AppContext&, const Args&) {
  if (service_is_remote()) throw CommandError("当前系统暂不支持自动更新");
  throw CommandError("本地模式没有更新地址");
  co_return nullptr;
}

}  // namespace

void register_update_commands(Dispatcher& d) {
  d.add_main("update_state", [](AppContext&, const Args&) { return update_store().snapshot().to_json(); });
  d.add_main("update_clear_error", [](AppContext& ctx, const Args&) -> json {
    clear_update_error(update_store(), ctx.events());
    return nullptr;
  });
  for (const char* name : {"update_check", "update_download", "update_install_now", "update_cancel"}) {
    d.add_task(name, not_supported);
  }
}

}  // namespace lv
