#pragma once
// Server-sent events as the relay reads them: events end at CR LF CR LF or
// LF LF; each event's data lines are joined by LF.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lv {

// The data of one event (bytes without their separator): the "data:" lines'
// values (one leading space removed) joined by LF, or nullopt when the event
// has none. Comments, "event:", "id:" and "retry:" lines contribute nothing.
// Invalid UTF-8 becomes U+FFFD.
std::optional<std::string> event_data(std::string_view event);

// Splits a body into events as chunks of it arrive. Holds only the bytes of
// the event not yet complete.
class SseSplitter {
 public:
  explicit SseSplitter(std::size_t max_pending) : max_pending_(max_pending) {}

  // Appends `chunk` and hands every complete event's data to `on_data`, in
  // order. False when the unfinished event has grown past `max_pending`
  // bytes (the splitter is then unusable).
  bool feed(std::string_view chunk, const std::function<void(std::string)>& on_data);

  // The end of the body: the remaining bytes as one last event.
  std::optional<std::string> finish();

 private:
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of buf_ already known to hold no separator start
  std::size_t max_pending_;
};

}  // namespace lv
