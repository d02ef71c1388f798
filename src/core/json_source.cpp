// JsonSource: large JSON texts read by simdjson and printed without a tree.
#include <algorithm>
#include <array>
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
  std::stable_sort(out.begin(), out.end(),
                   [](const dom::key_value_pair& a, const dom::key_value_pair& b) { return a.key < b.key; });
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

// Prints as nlohmann's serializer does with indentation, ensure_ascii off
// (the text is valid UTF-8: simdjson checked it).
class PrettyPrinter {
 public:
  struct Full {};
  PrettyPrinter(std::string& out, int indent, std::size_t max) : out_(out), indent_(indent), max_(max) {}

  void value(dom::element e, std::size_t level) {
    switch (e.type()) {
      case dom::element_type::OBJECT: {
        // One buffer of members per level, kept from object to object.
        if (members_.size() <= level) members_.resize(level + 1);
        std::vector<dom::key_value_pair>& members = members_[level];
        sorted_members(as_object(e), members);
        if (members.empty()) return put("{}");
        put("{\n");
        for (std::size_t i = 0; i < members.size(); ++i) {
          pad(level + 1);
          put("\"");
          escaped(members[i].key);
          put("\": ");
          value(members[i].value, level + 1);
          put(i + 1 < members.size() ? ",\n" : "\n");
        }
        pad(level);
        return put("}");
      }
      case dom::element_type::ARRAY: {
        dom::array arr = as_array(e);
        if (arr.size() == 0) return put("[]");
        put("[\n");
        bool first = true;
        for (dom::element child : arr) {
          if (!first) put(",\n");
          first = false;
          pad(level + 1);
          value(child, level + 1);
        }
        put("\n");
        pad(level);
        return put("]");
      }
      case dom::element_type::INT64:
        return number(e.get_int64().value_unsafe());
      case dom::element_type::UINT64:
        return number(e.get_uint64().value_unsafe());
      case dom::element_type::DOUBLE: {
        double d = e.get_double().value_unsafe();
        if (!std::isfinite(d)) return put("null");
        std::array<char, 64> buf {};
        char* stop = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), d);
        return put(std::string_view(buf.data(), static_cast<std::size_t>(stop - buf.data())));
      }
      case dom::element_type::STRING:
        put("\"");
        escaped(e.get_string().value_unsafe());
        return put("\"");
      case dom::element_type::BOOL:
        return put(e.get_bool().value_unsafe() ? "true" : "false");
      case dom::element_type::NULL_VALUE:
        return put("null");
    }
  }

 private:
  void put(std::string_view s) {
    if (s.size() > max_ - out_.size()) throw Full{};
    out_.append(s);
  }
  void pad(std::size_t level) {
    std::size_t n = level * static_cast<std::size_t>(indent_);
    if (n > max_ - out_.size()) throw Full{};
    out_.append(n, ' ');
  }
  template <class T>
  void number(T v) {
    std::array<char, 24> buf {};
    auto [stop, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    put(std::string_view(buf.data(), static_cast<std::size_t>(stop - buf.data())));
  }
  // Only what JSON requires is escaped; control characters without a short
  // form as \u00xx.
  void escaped(std::string_view s) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      put(s.substr(run, i - run));
      run = i + 1;
      switch (c) {
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        case '\b': put("\\b"); break;
        case '\t': put("\\t"); break;
        case '\n': put("\\n"); break;
        case '\f': put("\\f"); break;
        case '\r': put("\\r"); break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          put(std::string_view(u, 6));
        }
      }
    }
    put(s.substr(run));
  }

  std::string& out_;
  int indent_;
  std::size_t max_;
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

}  // namespace

std::optional<JsonSource> JsonSource::parse(std::string_view text, std::size_t max_depth) {
  if (has_negative_zero(text)) return std::nullopt;
  auto parser = std::make_shared<dom::parser>();
  if (parser->allocate(std::max<std::size_t>(text.size(), 64), max_depth) != simdjson::SUCCESS) {
    return std::nullopt;
  }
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

std::optional<std::string> JsonSource::dump_pretty_bounded(int indent, std::size_t max_bytes) const {
  std::string out;
  // Indentation makes the stored form larger than the compact text; growing
  // the string by doubling would copy it several times.
  out.reserve(std::min(max_bytes, node_->text_bytes * 2));
  PrettyPrinter printer(out, indent, max_bytes);
  try {
    printer.value(node_->element, 0);
  } catch (const PrettyPrinter::Full&) {
    return std::nullopt;
  }
  return out;
}

bool JsonSource::keys_in_order() const { return keys_ascending(node_->element); }

}  // namespace lv
