#pragma once
// JSON as the bridge sees it: parsing that remembers repeated keys, and the
// serialiser every door uses.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lv {

using json = nlohmann::json;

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

// Parses `text` (RFC 8259, UTF-8 checked). Throws json::parse_error.
ParsedJson parse_json_tracking_duplicates(std::string_view text);

// Compact JSON; invalid UTF-8 inside strings becomes U+FFFD instead of throwing.
std::string dump_compact(const json& v);

}  // namespace lv
