#pragma once
// JSON as the bridge sees it: parsing that remembers repeated keys, and the
// serialiser every door uses.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/pieces.hpp"

namespace lv {

using json = nlohmann::json;
// JSON whose objects keep their keys in the order they were set: records
// whose key order is part of their form.
using ordered_json = nlohmann::ordered_json;

// Keys that appeared more than once in one object of a parsed document. The
// value keeps the last one (as any JSON reader does); record readers use this
// to refuse a repeated field. Objects are identified by their storage, which
// stays where it is when the json value that owns it is moved.
class DuplicateKeys {
 public:
  void add(const json::object_t* obj, std::string key);
  // The first repeated key of `obj`, in document order, or nullptr.
  const std::string* first_for(const json* obj) const;
  bool empty() const { return by_object_.empty(); }

 private:
  std::map<const json::object_t*, std::vector<std::string>> by_object_;
};

struct ParsedJson {
  json value;
  std::shared_ptr<const DuplicateKeys> duplicates;  // never null
};

// How deep a JSON text the core reads may nest (arrays and objects). Copying
// and printing recurse, so a deeper value could end the process; and a deep
// value pretty-printed grows as the square of its depth.
inline constexpr std::size_t kMaxJsonDepth = 512;

// A JSON text nested deeper than allowed. `path` leads from the root to the
// first container past the limit: object keys, and array indices as decimal
// text.
class JsonTooDeep : public std::runtime_error {
 public:
  JsonTooDeep(std::vector<std::string> path, std::size_t max_depth);
  const std::vector<std::string>& path() const { return path_; }
  std::size_t max_depth() const { return max_depth_; }

 private:
  std::vector<std::string> path_;
  std::size_t max_depth_;
};

// Parses `text` (RFC 8259, UTF-8 checked). Throws json::parse_error, or
// JsonTooDeep past `max_depth` levels. Deep input never recurses.
ParsedJson parse_json_tracking_duplicates(std::string_view text,
                                          std::size_t max_depth = kMaxJsonDepth);

// The same, but containers past `max_depth` are left out instead of failing:
// `cut` receives the path to the first one (nullopt when nothing was left
// out: nullopt when nothing was). For a caller that must still read the shallow part, such as the id of
// a bridge message, to answer it.
ParsedJson parse_json_cutting_deep(std::string_view text, std::size_t max_depth,
                                   std::optional<std::vector<std::string>>& cut);

// A JSON text read by the fast parser and kept in that form: a value becomes
// a json tree only when asked for, and the pretty layout prints without one.
// It takes only what parse_json_tracking_duplicates takes alike; for
// anything else (invalid text, too deep, a leading BOM, a negative zero
// integer) parse() answers nullopt and the caller uses the tree parser,
// which also words the errors.
class JsonSource {
 public:
  static std::optional<JsonSource> parse(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

  bool is_object() const;
  // The member under `key` of an object (its last occurrence, as the tree
  // keeps), or nullopt.
  std::optional<JsonSource> member(std::string_view key) const;
  // The keys of an object in document order, repeats included.
  std::vector<std::string_view> keys() const;
  // The tree parse_json_tracking_duplicates builds; repeated keys go to `dups`.
  json to_json(DuplicateKeys& dups) const;
  // What dump_pretty_bounded(to_json(), indent, max_bytes) prints, handed
  // to `write` in pieces, never more than `max_bytes` of it. False when it
  // would be longer (nothing past the bound is handed on) or `write` failed
  // (its error in `write_error`).
  bool print_pretty(int indent, std::size_t max_bytes, const PieceWriter& write,
                    std::error_code& write_error) const;
  // Whether every object's keys stand in ascending byte order, none
  // repeated: then the text reads as the same value dump_compact(to_json())
  // would send, and may be sent as it is.
  bool keys_in_order() const;

  struct Node;

 private:
  explicit JsonSource(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A place in a JSON document: object keys, and array indices as decimal text
// (the kind of each container tells which).
using JsonPath = std::vector<std::string>;

// Where in `text` (a document that parses) the value at `path` ends: the
// byte offset just past it; for a key that repeats, its last occurrence, as
// the parsed value keeps. With `repeated_key`, just past the second
// occurrence of that key in the object at `path` instead. nullopt when the
// document has no such place.
std::optional<std::size_t> json_offset_after(std::string_view text, const JsonPath& path,
                                             const std::string* repeated_key = nullptr);

// " at line {L} column {C}" for the byte offset `offset` into `text`: lines
// count from 1, the column is the number of bytes of the line up to it.
std::string json_position_suffix(std::string_view text, std::size_t offset);

// `text` with every \u escape of a lone surrogate (a high one not followed
// by a low one, or a low one alone) replaced by \ufffd, as the page's own
// strings read them; nullopt when there is none. JSON.stringify writes such
// escapes for a string cut inside an emoji, and the parsers refuse them.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text);

// Compact JSON; invalid UTF-8 inside strings becomes U+FFFD instead of throwing.
std::string dump_compact(const json& v);
std::string dump_compact(const ordered_json& v);

// Pretty JSON (`indent` blanks a level; invalid UTF-8 as above), or nullopt
// once the text would pass `max_bytes`: indentation can make a small value
// print very large.
std::optional<std::string> dump_pretty_bounded(const json& v, int indent, std::size_t max_bytes);

}  // namespace lv
