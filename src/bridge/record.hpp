#pragma once
// Typed reading of JSON values with the error texts of the bridge
// ("invalid type: integer `5`, expected a string", "missing field `id`",
// "duplicate field `id`"). Used for command arguments and for records that the
// core reads back from its own files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace lv {

// The detail of a failed read; callers wrap it in their own text. It also
// tells where the fault lies, for readers of a text who show that.
class ReadError : public std::runtime_error {
 public:
  struct Step {
    Step(std::string member) : key(std::move(member)) {}
    Step(const char* member) : key(member) {}
    static Step element(std::size_t i) {
      Step s("");
      s.index = i;
      return s;
    }
    std::string key;                   // an object's member
    std::optional<std::size_t> index;  // or an array's element
  };

  explicit ReadError(const std::string& detail, std::optional<std::string> repeated_key = std::nullopt)
      : std::runtime_error(detail), repeated_key_(std::move(repeated_key)) {}

  // From the value read to the fault: to the bad value, or for a missing or
  // repeated field to the record that lacks or repeats it.
  const std::vector<Step>& path() const { return path_; }
  // The key of a "duplicate field" fault.
  const std::optional<std::string>& repeated_key() const { return repeated_key_; }
  // The path as a JSON place, and dotted ("info.port", "items[2].name").
  JsonPath json_path() const;
  std::string dotted_path() const;

  // Notes one more step from the outside, as the error leaves a value.
  void enter(Step step) { path_.insert(path_.begin(), std::move(step)); }

 private:
  std::vector<Step> path_;
  std::optional<std::string> repeated_key_;
};

// Runs `read` for the value at `step`, noting the step in a ReadError that
// leaves it.
template <class F>
auto read_within(ReadError::Step step, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (ReadError& e) {
    e.enter(std::move(step));
    throw;
  }
}

// "integer `5`", "floating point `1.5`", "string \"x\"", "null", "map", …
std::string describe_unexpected(const json& v);
[[noreturn]] void throw_invalid_type(const json& v, std::string_view expected);

// Plain conversions (no key involved).
std::string read_string(const json& v);
bool read_bool(const json& v);
std::uint64_t read_u64(const json& v);
std::int64_t read_i64(const json& v);
double read_f64(const json& v);
std::vector<std::string> read_string_list(const json& v);

class RecordReader;

// A record type provides `static T read(RecordReader&)` and a `static constexpr
// const char* record_name` (used in "expected struct X").
template <class T>
concept Record = requires(RecordReader& r) {
  { T::read(r) } -> std::same_as<T>;
  { T::record_name } -> std::convertible_to<const char*>;
};

class RecordReader {
 public:
  // Throws ReadError when `value` is not an object, or when it repeats a key.
  RecordReader(const json& value, const DuplicateKeys* dups, std::string_view type_name);

  std::string text(const char* field) const;
  std::optional<std::string> opt_text(const char* field) const;
  bool boolean(const char* field) const;
  std::optional<bool> opt_boolean(const char* field) const;
  std::int64_t i64(const char* field) const;
  std::optional<std::int64_t> opt_i64(const char* field) const;
  std::uint64_t u64(const char* field) const;
  std::optional<std::uint64_t> opt_u64(const char* field) const;
  double f64(const char* field) const;
  std::optional<double> opt_f64(const char* field) const;
  std::vector<std::string> text_list(const char* field) const;
  const json& any(const char* field) const;
  std::optional<json> opt_any(const char* field) const;

  template <Record T>
  T record(const char* field) const {
    const json& v = require(field);
    return read_within(field, [&] {
      RecordReader sub(v, dups_, T::record_name);
      return T::read(sub);
    });
  }
  template <Record T>
  std::optional<T> opt_record(const char* field) const {
    const json* v = find(field);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return read_within(field, [&] {
      RecordReader sub(*v, dups_, T::record_name);
      return T::read(sub);
    });
  }
  template <Record T>
  std::vector<T> record_list(const char* field) const {
    const json& v = require(field);
    return read_within(field, [&] { return read_record_list<T>(v, dups_); });
  }

  template <Record T>
  static std::vector<T> read_record_list(const json& v, const DuplicateKeys* dups) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      out.push_back(read_within(ReadError::Step::element(i), [&] {
        RecordReader sub(v[i], dups, T::record_name);
        return T::read(sub);
      }));
    }
    return out;
  }

  const json& value() const { return value_; }
  const DuplicateKeys* duplicates() const { return dups_; }

 private:
  const json* find(const char* field) const;
  const json& require(const char* field) const;

  const json& value_;
  const DuplicateKeys* dups_;
};

// Reads a whole record from a value, e.g. a file's parsed contents.
template <Record T>
T read_record(const ParsedJson& parsed) {
  RecordReader r(parsed.value, parsed.duplicates.get(), T::record_name);
  return T::read(r);
}

}  // namespace lv
