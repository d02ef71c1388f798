#include "core/json.hpp"

#include <algorithm>

namespace lv {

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

// A DOM builder for nlohmann's SAX interface that notes repeated keys.
class TrackingBuilder {
 public:
  explicit TrackingBuilder(json& root, DuplicateKeys& dups) : root_(root), dups_(dups) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    json* j = place(json::object());
    stack_.push_back(j);
    return true;
  }
  bool key(json::string_t& k) {
    json& obj = *stack_.back();
    auto* storage = obj.get_ptr<json::object_t*>();
    if (storage->count(k) != 0) dups_.add(storage, k);
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* j = place(json::array());
    stack_.push_back(j);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    throw ex;
  }

 private:
  bool put(json v) {
    place(std::move(v));
    return true;
  }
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
    json& slot = parent[pending_key_];
    slot = std::move(v);
    return &slot;
  }

  json& root_;
  DuplicateKeys& dups_;
  std::vector<json*> stack_;
  std::string pending_key_;
};

}  // namespace

ParsedJson parse_json_tracking_duplicates(std::string_view text) {
  auto dups = std::make_shared<DuplicateKeys>();
  ParsedJson out{json(), dups};
  TrackingBuilder builder(out.value, *dups);
  json::sax_parse(text.begin(), text.end(), &builder);
  return out;
}

std::string dump_compact(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace lv
