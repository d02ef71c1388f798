#pragma once
// The updater's state. Automatic updates are not offered on this platform,
// so nothing moves the state from "idle"; the record and its event are the
// interface a running update would report through.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace lv {

class EventSink;

struct UpdateState {
  std::string phase = "idle";  // "idle", "downloading", "ready", "error"
  std::string version;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::string error;
  std::uint64_t seq = 0;  // +1 with every change

  // {phase, version, downloaded, total (null when unknown), error, seq}
  ordered_json to_json() const;
};

class UpdateStore {
 public:
  UpdateStore() = default;
  explicit UpdateStore(UpdateState initial) : state_(std::move(initial)) {}

  UpdateState snapshot() const;
  // In the phase "error": back to "idle" without the error and the package
  // found, seq advanced; answers the new state. Otherwise changes nothing.
  std::optional<UpdateState> clear_error();

 private:
  mutable std::mutex mu_;
  UpdateState state_;
  // The package a check found, kept for download and install.
  std::optional<json> package_;
};

// The one store of the process.
UpdateStore& update_store();

// update_clear_error on `store`: "update-progress" goes out after the lock is
// released, only when the state changed.
void clear_update_error(UpdateStore& store, EventSink& events);

}  // namespace lv
