/*
 * Turns parsed JSON values into C++ values, throwing a ReadError that says what was found and what
 * was expected. The read_* functions know nothing of keys: RecordReader looks a field up and hands
 * its value to one of them. As an error leaves a nested value, each enclosing level puts its own
 * step in front, so the path is complete only at the outermost reader. A reader keeps a reference
 * to its value and a bare pointer to the duplicate-key table, so both must outlive it.
 */
#include "bridge/record.hpp"

#include <limits>

namespace lv {

// Indexes become decimal text, so the steps items, 2, name give "items", "2", "name".
JsonPath ReadError::json_path() const {
  JsonPath out;
  for (const Step& s : path_) out.push_back(s.index ? std::to_string(*s.index) : s.key);
  return out;
}

std::string ReadError::dotted_path() const {
  std::string out;
  for (const Step& s : path_) {
    if (s.index) {
      out += "[" + std::to_string(*s.index) + "]";
    } else {
      // Only a member that follows something gets a dot; an index attaches directly, so a path
      // that starts with an index reads "[2].name".
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

std::string describe_unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_float: {
      std::string s = v.dump();
      // A float printed without point or exponent gets ".0", so that it doesn't read as an
      // integer. The search for `n` spares the "null" that dump() prints for NaN and infinity.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case json::value_t::string:
      return "string " + dump_compact(v);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

void throw_invalid_type(const json& v, std::string_view expected) {
  throw ReadError("invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected));
}

std::string read_string(const json& v) {
  if (!v.is_string()) throw_invalid_type(v, "a string");
  return v.get<std::string>();
}

bool read_bool(const json& v) {
  if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
  return v.get<bool>();
}

// is_number_integer() is true for unsigned numbers too, so the unsigned test comes first. A
// negative number has the right kind but the wrong range: -1 is an "invalid value", while 1.5 or
// "1" is an "invalid type".
std::uint64_t read_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    throw ReadError("invalid value: " + describe_unexpected(v) + ", expected u64");
  }
  throw_invalid_type(v, "u64");
}

std::int64_t read_i64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775807 still fits; one more is refused here, before the cast could turn it
    // negative.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ReadError("invalid value: " + describe_unexpected(v) + ", expected i64");
    }
    return static_cast<std::int64_t>(u);
  }
  throw_invalid_type(v, "i64");
}

// Integers are accepted as well; beyond 2^53 the conversion may round them.
double read_f64(const json& v) {
  if (!v.is_number()) throw_invalid_type(v, "f64");
  return v.get<double>();
}

// The first bad item ends the read. No index step is noted, so the error's path stops at the list.
std::vector<std::string> read_string_list(const json& v) {
  if (!v.is_array()) throw_invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(read_string(item));
  return out;
}

RecordReader::RecordReader(const json& value, const DuplicateKeys* dups, std::string_view type_name)
    : value_(value), dups_(dups) {
  if (!value.is_object()) throw_invalid_type(value, "struct " + std::string(type_name));
  if (dups_ != nullptr) {
    // The table is asked by the value's address, so the reader needs the very node that was
    // parsed, not a copy of it.
    if (const std::string* key = dups_->first_for(&value)) {
      throw ReadError("duplicate field `" + *key + "`", *key);
    }
  }
}

// nullptr means the key is absent; a JSON null is found and returned like other values.
const json* RecordReader::find(const char* field) const {
  auto it = value_.find(field);
  return it == value_.end() ? nullptr : &*it;
}

const json& RecordReader::require(const char* field) const {
  const json* v = find(field);
  if (v == nullptr) throw ReadError("missing field `" + std::string(field) + "`");
  return *v;
}

namespace {
// A required field's value read by `read`; a fault inside it names the field.
template <class F>
auto field_of(const char* field, const json& v, F read) -> decltype(read(v)) {
  return read_within(field, [&] { return read(v); });
}
template <class F>
auto optional_of(const char* field, const json* v, F read) -> std::optional<decltype(read(*v))> {
  // Only absence and null count as "not given"; a value of the wrong kind still throws.
  if (v == nullptr || v->is_null()) return std::nullopt;
  return field_of(field, *v, read);
}
}  // namespace

// require() runs as an argument, before read_within's try block is entered, so a "missing field"
// error gets no step for the field itself.
std::string RecordReader::text(const char* field) const { return field_of(field, require(field), read_string); }
bool RecordReader::boolean(const char* field) const { return field_of(field, require(field), read_bool); }
std::int64_t RecordReader::i64(const char* field) const { return field_of(field, require(field), read_i64); }
std::uint64_t RecordReader::u64(const char* field) const { return field_of(field, require(field), read_u64); }
double RecordReader::f64(const char* field) const { return field_of(field, require(field), read_f64); }
std::vector<std::string> RecordReader::text_list(const char* field) const {
  return field_of(field, require(field), read_string_list);
}
const json& RecordReader::any(const char* field) const { return require(field); }

std::optional<std::string> RecordReader::opt_text(const char* field) const {
  return optional_of(field, find(field), read_string);
}
std::optional<bool> RecordReader::opt_boolean(const char* field) const {
  return optional_of(field, find(field), read_bool);
}
std::optional<std::int64_t> RecordReader::opt_i64(const char* field) const {
  return optional_of(field, find(field), read_i64);
}
std::optional<std::uint64_t> RecordReader::opt_u64(const char* field) const {
  return optional_of(field, find(field), read_u64);
}
std::optional<double> RecordReader::opt_f64(const char* field) const {
  return optional_of(field, find(field), read_f64);
}
// Returns a copy, unlike any(), which refers into the record and lets a null through.
std::optional<json> RecordReader::opt_any(const char* field) const {
  const json* v = find(field);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

}  // namespace lv
