/*
 * Parses JSON while recording repeated keys and cutting containers that nest too deep, finds byte
 * offsets of values for error messages, and prints JSON within a size bound. Parsing and locating
 * both run on nlohmann's SAX events: TrackingBuilder grows a tree from them, while PlaceFinder
 * keeps only its position and reads the lexer's progress through a cursor shared with the
 * character iterator. The offset it finds can be turned into line and column by
 * json_position_suffix(). Lone surrogate escapes are replaced at equal length, so offsets hold for
 * both texts.
 */
#include "core/json.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

namespace lv {

// Objects are known by the address of their storage. Moving a json value keeps that address, but a
// copy has new storage, so first_for() finds nothing for it. A key repeated three times is listed
// once.
void DuplicateKeys::add(const json::object_t* obj, std::string key) {
  auto& keys = by_object_[obj];
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
}

const std::string* DuplicateKeys::first_for(const json* obj) const {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = by_object_.find(obj->get_ptr<const json::object_t*>());
  if (it == by_object_.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

namespace {

// A DOM builder for nlohmann's SAX interface that notes repeated keys and
// leaves out containers deeper than the limit (the parser itself keeps an
// explicit stack, so nothing here recurses).
class TrackingBuilder {
 public:
  TrackingBuilder(json& root, DuplicateKeys& dups, std::size_t max_depth)
      : root_(root), dups_(dups), max_depth_(max_depth) {}

  const std::optional<std::vector<std::string>>& cut() const { return cut_; }

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  // The check must come before the value arrives, because place() inserts the key. Keys inside a
  // cut container are ignored: stack_.back() is not their object.
  bool key(json::string_t& k) {
    if (skipped_ > 0) return true;
    json& obj = *stack_.back();
    auto* storage = obj.get_ptr<json::object_t*>();
    if (storage->count(k) != 0) dups_.add(storage, k);
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    throw ex;
  }

 private:
  // With a limit of 2, the third bracket of [[[1]]] finds two open containers, so it is left out
  // and cut_ becomes "0", "0". Only the first cut is recorded. While skipped_ is above zero it
  // counts nested openings, so that close() can tell when the cut container has ended.
  bool open(json container) {
    if (skipped_ > 0 || stack_.size() >= max_depth_) {
      if (skipped_++ == 0 && !cut_) cut_ = path_to_next_child();
      return true;
    }
    stack_.push_back(place(std::move(container)));
    keys_.push_back(pending_key_);
    return true;
  }
  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool put(json v) {
    if (skipped_ == 0) place(std::move(v));
    return true;
  }
  // The keys from the root to where the next value would be placed.
  std::vector<std::string> path_to_next_child() const {
    std::vector<std::string> path;
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      const json& parent = *stack_[i];
      const bool last = i + 1 == stack_.size();
      if (parent.is_array()) {
        // An outer array already holds the open child as its last element, hence size - 1; the
        // innermost one has not received the next value yet, so its size is the index.
        path.push_back(std::to_string(last ? parent.size() : parent.size() - 1));
      } else {
        // keys_ runs parallel to stack_, so the key leading from container i to its child is
        // stored with the child, at i + 1.
        path.push_back(last ? pending_key_ : keys_[i + 1]);
      }
    }
    return path;
  }
  // The returned pointer goes onto stack_ for containers. It stays valid because only the
  // innermost container grows: a parent gets its next element, which might reallocate its array,
  // only after the child was closed and popped.
  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // For a repeated key this is the existing slot, so the last value wins.
    json& slot = parent[pending_key_];
    slot = std::move(v);
    return &slot;
  }

  json& root_;
  DuplicateKeys& dups_;
  std::size_t max_depth_;
  std::vector<json*> stack_;
  std::vector<std::string> keys_;  // the key each open container sits under
  std::string pending_key_;
  std::size_t skipped_ = 0;        // open containers past the limit
  std::optional<std::vector<std::string>> cut_;
};

std::string describe_cut(const std::vector<std::string>& path, std::size_t max_depth) {
  std::string s = "nesting deeper than " + std::to_string(max_depth) + " levels";
  if (path.empty()) return s;
  s += " at ";
  // The first steps are enough to find it; the rest is hundreds of indices.
  constexpr std::size_t kShown = 4;
  for (std::size_t i = 0; i < path.size() && i < kShown; ++i) {
    if (i > 0) s += '/';
    s += path[i];
  }
  if (path.size() > kShown) s += "/…";
  return s;
}

}  // namespace

JsonTooDeep::JsonTooDeep(std::vector<std::string> path, std::size_t max_depth)
    : std::runtime_error(describe_cut(path, max_depth)), path_(std::move(path)), max_depth_(max_depth) {}

// Deep containers are missing from the result and `cut` tells where the first one was; it is empty
// when nothing was cut. Malformed text throws the parser's own exception.
ParsedJson parse_json_cutting_deep(std::string_view text, std::size_t max_depth,
                                   std::optional<std::vector<std::string>>& cut) {
  auto dups = std::make_shared<DuplicateKeys>();
  ParsedJson out{json(), dups};
  TrackingBuilder builder(out.value, *dups, max_depth);
  json::sax_parse(text.begin(), text.end(), &builder);
  cut = builder.cut();
  return out;
}

// The strict form: the whole text is parsed first, so a syntax error after the deep place is
// thrown instead of JsonTooDeep.
ParsedJson parse_json_tracking_duplicates(std::string_view text, std::size_t max_depth) {
  std::optional<std::vector<std::string>> cut;
  ParsedJson out = parse_json_cutting_deep(text, max_depth, cut);
  if (cut) throw JsonTooDeep(std::move(*cut), max_depth);
  return out;
}

namespace {

// Collects the printed text and gives up past its bound.
class BoundedOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  struct Full {};
  BoundedOutput(std::string& out, std::size_t max) : out_(out), max_(max) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t n) override {
    // Written as a subtraction so that a huge `n` cannot overflow a sum. It cannot wrap either,
    // since out_ starts empty and never grows past max_. With a bound of 10 and 8 bytes held, 2
    // more fit and 3 throw.
    if (n > max_ - out_.size()) throw Full{};
    out_.append(s, n);
  }

 private:
  std::string& out_;
  std::size_t max_;
};

}  // namespace

// Answers nothing instead of a truncated text when the bound is passed: Full unwinds the
// serializer from inside its write. Invalid UTF-8 is printed as a replacement character and does
// not throw.
std::optional<std::string> dump_pretty_bounded(const json& v, int indent, std::size_t max_bytes) {
  std::string out;
  nlohmann::detail::serializer<json> s(std::make_shared<BoundedOutput>(out, max_bytes), ' ',
                                       json::error_handler_t::replace);
  try {
    s.dump(v, true, false, static_cast<unsigned int>(indent));
  } catch (const BoundedOutput::Full&) {
    return std::nullopt;
  }
  return out;
}

namespace {

// A character iterator that tells how far the parser has read: the lexer
// reads through a copy of it, so every step is written to `cursor`.
class CountingChars {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Leaves `cursor` untouched, so constructing the end iterator does not move it to the end of the
  // text.
  CountingChars(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  CountingChars& operator++() {
    *cursor_ = ++p_;
    return *this;
  }
  CountingChars operator++(int) {
    CountingChars old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingChars& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char** cursor_;
};

// Follows the parse and notes where the value at the wanted place ends.
class PlaceFinder {
 public:
  PlaceFinder(std::string_view text, const char** cursor, const JsonPath& target,
              const std::string* repeated_key)
      : text_(text), cursor_(cursor), target_(target), repeated_(repeated_key) {}

  std::optional<std::size_t> found() const { return found_; }

  bool null() { return scalar(false); }
  bool boolean(bool) { return scalar(false); }
  bool number_integer(json::number_integer_t) { return scalar(true); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(true); }
  bool number_float(json::number_float_t, const std::string&) { return scalar(true); }
  bool string(json::string_t&) { return scalar(false); }
  bool binary(json::binary_t&) { return scalar(false); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    Level& top = stack_.back();
    top.key = k;
    // Counts the key only in the container at the target and stops at its second appearance. For
    // {"a":1,"a":2} with an empty path the answer is 10, just past the closing quote of the second
    // "a". repeat_found_ keeps the first answer if a later container matches the same path.
    if (repeated_ != nullptr && top.matches && k == *repeated_ && ++top.repeats == 2 && !repeat_found_) {
      repeat_found_ = true;
      found_ = consumed();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Level {
    bool is_array = false;
    bool matches = false;  // this container is the value at the target
    std::size_t index = 0;  // of the element being read, in an array
    std::string key;        // of the member being read, in an object
    int repeats = 0;
  };

  std::size_t consumed() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

  // The lexer reads one character past a number before it is reported.
  std::size_t number_end() const {
    // In [12,3] the cursor stands at 4, past the comma, when 12 is reported, so one is taken off.
    // A number ending the text has no character after it; its last digit is in the set and nothing
    // is removed.
    std::size_t end = consumed();
    if (end > 0 && std::string_view("0123456789+-.eE").find(text_[end - 1]) == std::string_view::npos) {
      --end;
    }
    return end;
  }

  // Whether the value about to be read sits at the target.
  bool at_target() const {
    // stack_ holds the containers around the value, so their count must equal the path's length.
    // Array steps are compared as decimal text, "0" being the first element.
    if (stack_.size() != target_.size()) return false;
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      const Level& l = stack_[i];
      if (l.is_array ? target_[i] != std::to_string(l.index) : target_[i] != l.key) return false;
    }
    return true;
  }

  // Runs after at_target() has looked at the value, so `index` still names the current element
  // during the comparison. A closed container counts as one element of its parent.
  void done_with_value() {
    if (!stack_.empty() && stack_.back().is_array) ++stack_.back().index;
  }

  bool scalar(bool number) {
    // A later match overwrites an earlier one, so for repeated keys the offset belongs to the last
    // value, the one the parsed tree keeps.
    if (repeated_ == nullptr && at_target()) found_ = number ? number_end() : consumed();
    done_with_value();
    return true;
  }
  bool open(bool is_array) {
    Level l;
    l.is_array = is_array;
    l.matches = at_target();
    stack_.push_back(std::move(l));
    return true;
  }
  bool close() {
    // Read before the pop discards it; done_with_value() must follow the pop so that it advances
    // the parent's index.
    const bool matches = stack_.back().matches;
    stack_.pop_back();
    if (repeated_ == nullptr && matches) found_ = consumed();
    done_with_value();
    return true;
  }

  std::string_view text_;
  const char** cursor_;
  const JsonPath& target_;
  const std::string* repeated_;
  std::vector<Level> stack_;
  std::optional<std::size_t> found_;
  bool repeat_found_ = false;
};

}  // namespace

// Without `repeated_key` the offset is just past the value at `path`; with it, just past the
// second appearance of that key in the object there. A syntax error ends the search quietly, and a
// place found before it is still answered.
std::optional<std::size_t> json_offset_after(std::string_view text, const JsonPath& path,
                                             const std::string* repeated_key) {
  const char* cursor = text.data();
  PlaceFinder finder(text, &cursor, path, repeated_key);
  json::sax_parse(CountingChars(text.data(), &cursor), CountingChars(text.data() + text.size(), &cursor),
                  &finder);
  return finder.found();
}

std::string json_position_suffix(std::string_view text, std::size_t offset) {
  const std::size_t consumed = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

namespace {

// The code unit of the four hex digits at `at`, or -1.
int hex4_at(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// hex4_at()'s -1 lies in neither range, so unreadable digits never count as a surrogate.
bool high_surrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low_surrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// Answers nothing when no escape had to change, so the copy is made only at the first replacement.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text) {
  // A backslash only ever starts an escape (outside strings it is no JSON
  // at all), so escapes are found without following the strings.
  std::optional<std::string> out;
  std::size_t i = 0;
  while ((i = text.find('\\', i)) != std::string_view::npos) {
    if (i + 1 >= text.size()) break;
    if (text[i + 1] != 'u') {
      // Skips the escaped character too: in an escaped backslash followed by "ud800", the second
      // backslash must not be taken for the start of an escape.
      i += 2;
      continue;
    }
    const int unit = hex4_at(text, i + 2);
    if (unit < 0) {
      i += 2;
      continue;
    }
    // Twelve characters make a pair, six for each escape. A high half without its low half moves
    // on by six only, so a complete pair right after it is still recognised.
    if (high_surrogate(unit) && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
        low_surrogate(hex4_at(text, i + 8))) {
      i += 12;  // a pair
      continue;
    }
    if (high_surrogate(unit) || low_surrogate(unit)) {
      if (!out) out.emplace(text);
      out->replace(i + 2, 4, "fffd");  // the same length: offsets stay
    }
    i += 6;
  }
  return out;
}

// The indent of -1 prints everything on one line. Non-ASCII text stays as it is, and invalid UTF-8
// becomes a replacement character where the default handler would throw.
std::string dump_compact(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Keys come out in insertion order here, while the json overload prints them sorted.
std::string dump_compact(const ordered_json& v) {
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace lv
