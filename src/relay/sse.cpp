/*
 * Cuts a response body that arrives in arbitrary chunks into server-sent events and extracts their
 * data. feed collects bytes in buf_, passes each complete event through event_data and calls back
 * with the result; finish does the same for what is left. The unfinished event lives on between
 * calls, so chunks must be fed in order and finish comes last.
 */
#include "relay/sse.hpp"

#include "base/text.hpp"

namespace lv {

std::optional<std::string> event_data(std::string_view event) {
  const std::string text = to_utf8_lossy(event);
  // Stays unset until the first data line, which keeps an event without data apart from one whose
  // data is empty: "data:" yields "", "id: 7" yields nullopt. "data: a" and "data:b" on two lines
  // yield "a", LF, "b".
  std::optional<std::string> out;
  std::string_view rest = text;
  while (true) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() != ':' && line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (out) {
        out->push_back('\n');
        out->append(line);
      } else {
        out.emplace(line);
      }
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return out;
}

bool SseSplitter::feed(std::string_view chunk, const std::function<void(std::string)>& on_data) {
  buf_.append(chunk);
  std::size_t start = 0;  // first byte of the current event
  // Earlier calls have ruled out the bytes before this point, so a long event arriving in small
  // chunks is not searched from its start each time.
  std::size_t pos = scanned_;
  while (buf_.size() - start >= 2) {
    // The earliest position where CR LF CR LF or LF LF begins.
    std::size_t sep = std::string::npos;
    std::size_t sep_len = 0;
    for (std::size_t i = pos; i + 1 < buf_.size(); ++i) {
      if (buf_[i] == '\n' && buf_[i + 1] == '\n') {
        sep = i;
        sep_len = 2;
        break;
      }
      if (buf_[i] == '\r' && i + 3 < buf_.size() && buf_[i + 1] == '\n' && buf_[i + 2] == '\r' &&
          buf_[i + 3] == '\n') {
        sep = i;
        sep_len = 4;
        break;
      }
    }
    // With CR LF CR held at the end, a next chunk starting with LF completes the separator, so
    // those three bytes must be looked at again.
    if (sep == std::string::npos) {
      // A CR LF CR LF may still complete at the last three bytes.
      pos = buf_.size() >= start + 3 ? std::max(pos, buf_.size() - 3) : pos;
      break;
    }
    if (auto data = event_data(std::string_view(buf_).substr(start, sep - start))) on_data(std::move(*data));
    start = sep + sep_len;
    pos = start;
  }
  // Finished events are dropped in one go, and scanned_ moves by the same amount because it counts
  // from the new front. Only the unfinished rest is measured against the limit, so a chunk of many
  // short events may be larger than it.
  buf_.erase(0, start);
  scanned_ = pos >= start ? pos - start : 0;
  return buf_.size() <= max_pending_;
}

std::optional<std::string> SseSplitter::finish() {
  if (buf_.empty()) return std::nullopt;
  std::string rest = std::move(buf_);
  buf_.clear();
  scanned_ = 0;
  return event_data(rest);
}

}  // namespace lv
