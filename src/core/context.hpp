#pragma once
// What every command handler can reach: the runtime, the event emitter, the
// window operations of the door it runs behind, and the asset scope.
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "core/json.hpp"

namespace lv {

// Events from the core to the page. Thread-safe; the door marshals them to
// its own thread, in order.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const json& payload) = 0;
  // The same for a payload whose keys keep their declared order in the text
  // the page receives; a sink that only has emit() gets them sorted.
  virtual void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
    emit(event, json(payload));
  }
};

// Window and process operations, implemented by each door.
class ShellHooks {
 public:
  virtual ~ShellHooks() = default;
  // Un-minimise, show and focus the window "main"; no-op without one.
  virtual void focus_main() = 0;
  // Ask the event loop to end the application with `code`. Returns false when
  // the request could not be delivered.
  virtual bool request_exit(int code) = 0;
};

// Roots below which the asset protocol serves local files, besides the
// application data directory itself (which is always in scope).
class AssetScope {
 public:
  void allow_root(const std::filesystem::path& root);
  std::vector<std::filesystem::path> extra_roots() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> roots_;
};

class AppContext {
 public:
  AppContext(Runtime& runtime, EventSink& events, ShellHooks& shell)
      : runtime_(runtime), events_(events), shell_(shell) {}

  Runtime& runtime() { return runtime_; }
  EventSink& events() { return events_; }
  ShellHooks& shell() { return shell_; }
  AssetScope& asset_scope() { return asset_scope_; }

 private:
  Runtime& runtime_;
  EventSink& events_;
  ShellHooks& shell_;
  AssetScope asset_scope_;
};

}  // namespace lv
