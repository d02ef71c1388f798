// JsonSource: large JSON texts read by simdjson and printed without a tree.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <unordered_set>

#include <simdjson.h>

#include "core/json.hpp"

namespace lv {

namespace dom = simdjson::dom;

struct JsonSource::Node {
  std::shared_ptr<dom::parser> parser;  // owns the document `element` points into
  dom::element element;
  std::size_t text_bytes = 0;  // of the whole document
};

namespace {

// By value: value_unsafe() refers into a temporary result, which a range
// for would outlive.
dom::object as_object(dom::element e) {
  dom::object out = e.get_object().value_unsafe();
  return out;
}
dom::array as_array(dom::element e) {
  dom::array out = e.get_array().value_unsafe();
  return out;
}

// A "-0" number token. The tree parser reads it as a signed integer zero,
// which simdjson does not tell from "0"; such a text goes to the tree parser.
// A "-0" inside a string may match too: that only costs the fast path.
bool has_negative_zero(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '-', static_cast<std::size_t>(end - p)))) != nullptr) {
    const bool starts = p == text.data() || std::strchr(" \t\r\n:,[", p[-1]) != nullptr;
    if (starts && end - p >= 2 && p[1] == '0' && (end - p == 2 || std::strchr(".eE", p[2]) == nullptr)) {
      return true;
    }
    ++p;
  }
  return false;
}

// The members of an object with each key once (its last value), in the
// byte order of the keys: the order the tree's map keeps. `out` is reused.
void sorted_members(dom::object obj, std::vector<dom::key_value_pair>& out) {
  out.clear();
  for (dom::key_value_pair kv : obj) out.push_back(kv);
  auto before = [](const dom::key_value_pair& a, const dom::key_value_pair& b) { return a.key < b.key; };
  if (out.size() > 16) {
    std::stable_sort(out.begin(), out.end(), before);
  } else {
    // Most objects are small: an insertion sort (stable too) spares
    // stable_sort's temporary buffer, one allocation per object.
    for (std::size_t i = 1; i < out.size(); ++i) {
      dom::key_value_pair kv = out[i];
      std::size_t j = i;
      for (; j > 0 && before(kv, out[j - 1]); --j) out[j] = out[j - 1];
      out[j] = kv;
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1].key == out[i].key) continue;
    out[kept++] = out[i];
  }
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end());
}

json build(dom::element e, DuplicateKeys& dups) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      json out = json::object();
      auto* storage = out.get_ptr<json::object_t*>();
      for (dom::key_value_pair kv : as_object(e)) {
        std::string key(kv.key);
        if (storage->count(key) != 0) dups.add(storage, key);
        (*storage)[std::move(key)] = build(kv.value, dups);
      }
      return out;
    }
    case dom::element_type::ARRAY: {
      json out = json::array();
      for (dom::element child : as_array(e)) out.push_back(build(child, dups));
      return out;
    }
    case dom::element_type::INT64: {
      std::int64_t v = e.get_int64().value_unsafe();
      // The tree parser keeps every integer without a sign as unsigned.
      if (v >= 0) return json(static_cast<std::uint64_t>(v));
      return json(v);
    }
    case dom::element_type::UINT64:
      return json(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
      return json(e.get_double().value_unsafe());
    case dom::element_type::STRING:
      return json(std::string(e.get_string().value_unsafe()));
    case dom::element_type::BOOL:
      return json(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE:
      break;
  }
  return json(nullptr);
}

// Whether any of the 8 bytes of `w` must be escaped in a JSON string: a
// control character, '"' or '\\'. Bytes of 0x80 and above never are.
inline bool needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & high; };
  const std::uint64_t control = (w - ones * 0x20) & ~w & high;
  return (control | zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\'))) != 0;
}

// Prints as nlohmann's serializer does with indentation, ensure_ascii off
// (the text is valid UTF-8: simdjson checked it). Pieces go through a cursor
// into one buffer handed on whenever it fills: a store file is megabytes of
// small pieces, and neither appending each to a string nor holding the
// whole text is needed to write it.
class PrettyPrinter {
 public:
  struct Full {};
  struct WriteFailed {
    std::error_code ec;
  };
  static constexpr std::size_t kPiece = 1u << 18;

  // `expected`: about how long the text will be; a short one needs no
  // buffer of a whole piece.
  PrettyPrinter(const PieceWriter& write, int indent, std::size_t max, std::size_t expected)
      : write_(write),
        indent_(static_cast<std::size_t>(indent)),
        max_(max),
        size_(std::clamp<std::size_t>(expected, 4096, kPiece)),
        buf_(new char[size_]) {}

  // Hands on what is left; throws as the pieces before it do.
  void finish() { flush(); }

  void value(dom::element e, std::size_t level) {
    switch (e.type()) {
      case dom::element_type::OBJECT: {
        // One buffer of members per level, kept from object to object.
        if (members_.size() <= level) members_.resize(level + 1);
        std::vector<dom::key_value_pair>& members = members_[level];
        sorted_members(as_object(e), members);
        if (members.empty()) return lit("{}");
        for (std::size_t i = 0; i < members.size(); ++i) {
          line(i == 0 ? "{" : ",", level + 1);
          lit("\"");
          escaped(members[i].key);
          lit("\": ");
          value(members[i].value, level + 1);
        }
        line("", level);
        return lit("}");
      }
      case dom::element_type::ARRAY: {
        dom::array arr = as_array(e);
        if (arr.size() == 0) return lit("[]");
        bool first = true;
        for (dom::element child : arr) {
          line(first ? "[" : ",", level + 1);
          first = false;
          value(child, level + 1);
        }
        line("", level);
        return lit("]");
      }
      case dom::element_type::INT64:
        return number(e.get_int64().value_unsafe());
      case dom::element_type::UINT64:
        return number(e.get_uint64().value_unsafe());
      case dom::element_type::DOUBLE: {
        double d = e.get_double().value_unsafe();
        if (!std::isfinite(d)) return lit("null");
        char* at = room(64);
        return advance(static_cast<std::size_t>(nlohmann::detail::to_chars(at, at + 64, d) - at));
      }
      case dom::element_type::STRING:
        lit("\"");
        escaped(e.get_string().value_unsafe());
        return lit("\"");
      case dom::element_type::BOOL:
        return e.get_bool().value_unsafe() ? lit("true") : lit("false");
      case dom::element_type::NULL_VALUE:
        return lit("null");
    }
  }

 private:
  // Room for `n` (at most half the buffer) more bytes at the cursor.
  char* room(std::size_t n) {
    if (n > size_ - pos_) flush();
    return buf_.get() + pos_;
  }
  void flush() {
    if (pos_ == 0) return;
    check();
    hand_on(std::string_view(buf_.get(), pos_));
    done_ += pos_;
    pos_ = 0;
  }
  void hand_on(std::string_view piece) {
    if (std::error_code ec = write_(piece)) throw WriteFailed{ec};
  }
  // Before anything is handed on: nothing past the bound ever is.
  void check() const {
    if (done_ + pos_ > max_) throw Full{};
  }
  void put(std::string_view s) {
    if (s.size() > size_ / 2) {
      // A long string's run goes on as it is, not through the buffer.
      if (done_ + pos_ + s.size() > max_) throw Full{};
      flush();
      hand_on(s);
      done_ += s.size();
      return;
    }
    std::memcpy(room(s.size()), s.data(), s.size());
    advance(s.size());
  }
  void advance(std::size_t n) { pos_ += n; }
  template <std::size_t N>
  void lit(const char (&s)[N]) {
    std::memcpy(room(N - 1), s, N - 1);
    advance(N - 1);
  }
  // `head`, a line break and the indentation of `level`.
  void line(std::string_view head, std::size_t level) {
    std::size_t n = level * indent_;
    if (head.size() + 1 + n > size_ / 2) {
      put(head);
      lit("\n");
      for (std::size_t step = 0; n > 0; n -= step) {
        step = std::min(n, size_ / 2);
        std::memset(room(step), ' ', step);
        advance(step);
      }
      return;
    }
    char* at = room(head.size() + 1 + n);
    std::memcpy(at, head.data(), head.size());
    at[head.size()] = '\n';
    std::memset(at + head.size() + 1, ' ', n);
    advance(head.size() + 1 + n);
  }
  template <class T>
  void number(T v) {
    char* at = room(24);
    advance(static_cast<std::size_t>(std::to_chars(at, at + 24, v).ptr - at));
  }
  // Only what JSON requires is escaped; control characters without a short
  // form as \u00xx. Runs without any are copied whole, found 8 bytes at a time.
  void escaped(std::string_view s) {
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < s.size()) {
      if (s.size() - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (!needs_escape(w)) {
          i += 8;
          continue;
        }
      }
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      put(s.substr(run, i - run));
      run = ++i;
      switch (c) {
        case '"': lit("\\\""); break;
        case '\\': lit("\\\\"); break;
        case '\b': lit("\\b"); break;
        case '\t': lit("\\t"); break;
        case '\n': lit("\\n"); break;
        case '\f': lit("\\f"); break;
        case '\r': lit("\\r"); break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          put(std::string_view(u, 6));
        }
      }
    }
    put(s.substr(run));
  }

  const PieceWriter& write_;
  std::size_t indent_;
  std::size_t max_;
  std::size_t size_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;  // bytes in buf_
  std::size_t done_ = 0;  // bytes handed on
  std::deque<std::vector<dom::key_value_pair>> members_;  // growing keeps references
};

bool keys_ascending(dom::element e) {
  if (e.type() == dom::element_type::ARRAY) {
    for (dom::element child : as_array(e)) {
      if (!keys_ascending(child)) return false;
    }
    return true;
  }
  if (e.type() != dom::element_type::OBJECT) return true;
  bool first = true;
  std::string_view last;
  for (dom::key_value_pair kv : as_object(e)) {
    if (!first && !(last < kv.key)) return false;
    first = false;
    last = kv.key;
    if (!keys_ascending(kv.value)) return false;
  }
  return true;
}

// A parser keeps its buffers from one document to the next: a fresh one
// faults in several times the text's size for every large message. One per
// thread, reused only once no earlier document points into it any more, and
// not kept after a document larger than a store file usually is.
std::shared_ptr<dom::parser> reusable_parser(std::size_t bytes, std::size_t max_depth) {
  constexpr std::size_t kKeptCapacity = 32u << 20;
  thread_local std::shared_ptr<dom::parser> spare;
  if (spare && spare.use_count() == 1) {
    // Pairs with the release of the last other holder's reference.
    std::atomic_thread_fence(std::memory_order_acquire);
  } else {
    spare = std::make_shared<dom::parser>();
  }
  std::shared_ptr<dom::parser> parser = spare;
  const std::size_t capacity = std::max({parser->capacity(), bytes, std::size_t{64}});
  if (capacity > kKeptCapacity) spare.reset();
  if ((parser->capacity() < capacity || parser->max_depth() != max_depth) &&
      parser->allocate(capacity, max_depth) != simdjson::SUCCESS) {
    spare.reset();
    return nullptr;
  }
  return parser;
}

}  // namespace

std::optional<JsonSource> JsonSource::parse(std::string_view text, std::size_t max_depth) {
  if (has_negative_zero(text)) return std::nullopt;
  std::shared_ptr<dom::parser> parser = reusable_parser(text.size(), max_depth);
  if (!parser) return std::nullopt;
  dom::element root;
  if (parser->parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
  return JsonSource(std::make_shared<const Node>(Node{std::move(parser), root, text.size()}));
}

bool JsonSource::is_object() const { return node_->element.type() == dom::element_type::OBJECT; }

std::optional<JsonSource> JsonSource::member(std::string_view key) const {
  if (!is_object()) return std::nullopt;
  std::optional<dom::element> found;
  for (dom::key_value_pair kv : as_object(node_->element)) {
    if (kv.key == key) found = kv.value;
  }
  if (!found) return std::nullopt;
  return JsonSource(std::make_shared<const Node>(Node{node_->parser, *found, node_->text_bytes}));
}

std::vector<std::string_view> JsonSource::keys() const {
  std::vector<std::string_view> out;
  if (!is_object()) return out;
  for (dom::key_value_pair kv : as_object(node_->element)) out.push_back(kv.key);
  return out;
}

json JsonSource::to_json(DuplicateKeys& dups) const { return build(node_->element, dups); }

bool JsonSource::print_pretty(int indent, std::size_t max_bytes, const PieceWriter& write,
                              std::error_code& write_error) const {
  try {
    PrettyPrinter printer(write, indent, max_bytes, node_->text_bytes * 2);
    printer.value(node_->element, 0);
    printer.finish();
  } catch (const PrettyPrinter::Full&) {
    return false;
  } catch (const PrettyPrinter::WriteFailed& e) {
    write_error = e.ec;
    return false;
  }
  return true;
}

bool JsonSource::keys_in_order() const { return keys_ascending(node_->element); }

}  // namespace lv
