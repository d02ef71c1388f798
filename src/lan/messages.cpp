/*
 * Converts LocalSend bodies and query strings to records and back. Incoming text goes through
 * parse_wire or parse_query, which both yield a ParsedJson, so the same kind of record reader
 * serves either source; wire_data_error then gives a reader's fault in a body its position.
 * Outgoing records list their members in order with to_json, and wire_text turns that into the
 * text to send. The order of an offer's files does not survive reading, so member_keys_in_order
 * takes it from the raw text instead.
 */
#include "lan/messages.hpp"

#include "base/text.hpp"
#include "store/json_store.hpp"

namespace lv::lan {

std::uint16_t read_u16(const json& v) {
  if (v.is_number_integer()) {
    // A negative number is an integer but not unsigned, so it is refused before the conversion
    // could turn it into a large value: 65535 passes, 65536 and -1 do not. Zero passes too;
    // peer_from later replaces it with kLanPort.
    const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= 65535 : false;
    if (!fits) throw ReadError("invalid value: " + describe_unexpected(v) + ", expected u16");
    return static_cast<std::uint16_t>(v.get<std::uint64_t>());
  }
  throw_invalid_type(v, "u16");
}

namespace {

// A field that may be left out (then `fallback`), but is never null.
template <class F>
auto or_default(const RecordReader& r, const char* field, F read, decltype(read(json())) fallback)
    -> decltype(read(json())) {
  // Only a missing key gives the fallback. A null that is present still goes to `read`, so a null
  // port ends in read_u16's type error.
  auto it = r.value().find(field);
  if (it == r.value().end()) return fallback;
  return read_within(field, [&] { return read(*it); });
}

// Reads each member of the object at `field` with `read`; a repeated key
// keeps its last value.
template <class T, class F>
std::map<std::string, T> read_map(const RecordReader& r, const char* field, F read) {
  const json& v = r.any(field);
  return read_within(field, [&] {
    if (!v.is_object()) throw_invalid_type(v, "a map");
    std::map<std::string, T> out;
    // The result is sorted by key, so the order in which the peer listed the members is gone after
    // this loop.
    for (auto it = v.begin(); it != v.end(); ++it) {
      out.emplace(it.key(), read_within(it.key(), [&] { return read(it.value()); }));
    }
    return out;
  });
}

}  // namespace

// `route` comes without a leading slash because the prefix ends in one: "info" gives the path in
// kInfoPath.
std::string localsend_url(std::string_view ip, std::uint16_t port, std::string_view route) {
  return "https://" + std::string(ip) + ":" + std::to_string(port) + "/api/localsend/v2/" + std::string(route);
}

DeviceInfo DeviceInfo::read(RecordReader& r) {
  DeviceInfo d;
  d.alias = r.text("alias");
  d.version = r.text("version");
  d.device_model = r.opt_text("deviceModel");
  d.device_type = r.opt_text("deviceType");
  d.fingerprint = r.text("fingerprint");
  d.port = or_default(r, "port", read_u16, kLanPort);
  d.protocol = or_default(r, "protocol", read_string, std::string("https"));
  d.download = or_default(r, "download", read_bool, false);
  d.announce = r.opt_boolean("announce");
  return d;
}

ordered_json DeviceInfo::to_json() const {
  ordered_json j;
  j["alias"] = alias;
  j["version"] = version;
  // An unset optional leaves its key out instead of writing null.
  if (device_model) j["deviceModel"] = *device_model;
  if (device_type) j["deviceType"] = *device_type;
  j["fingerprint"] = fingerprint;
  j["port"] = port;
  j["protocol"] = protocol;
  j["download"] = download;
  if (announce) j["announce"] = *announce;
  return j;
}

FileDto FileDto::read(RecordReader& r) {
  FileDto f;
  f.id = r.text("id");
  f.file_name = r.text("fileName");
  f.size = r.u64("size");
  f.file_type = r.text("fileType");
  f.sha256 = r.opt_text("sha256");
  return f;
}

ordered_json FileDto::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["fileName"] = file_name;
  j["size"] = size;
  j["fileType"] = file_type;
  if (sha256) j["sha256"] = *sha256;
  return j;
}

PrepareReq PrepareReq::read(RecordReader& r) {
  PrepareReq p;
  p.info = r.record<DeviceInfo>("info");
  // Repeated keys are recorded under the address of their object, as parse_query does it, so the
  // file readers get this set along with `v` by reference; a copy of `v` would have another
  // address.
  const DuplicateKeys* dups = r.duplicates();
  p.files = read_map<FileDto>(r, "files", [dups](const json& v) {
    RecordReader sub(v, dups, FileDto::record_name);
    return FileDto::read(sub);
  });
  return p;
}

ordered_json PrepareReq::to_json() const {
  ordered_json j;
  j["info"] = info.to_json();
  // Starts as an object so that an offer without files is written as {} and not as null.
  ordered_json files_json = ordered_json::object();
  // listed_order returns only keys that `files` holds, each once, so at() cannot fail: with files
  // a, b, c and order c, x, c the members are written c, a, b.
  for (const std::string& id : listed_order(files, order)) files_json[id] = files.at(id).to_json();
  j["files"] = std::move(files_json);
  return j;
}

PrepareRes PrepareRes::read(RecordReader& r) {
  PrepareRes p;
  p.session_id = r.text("sessionId");
  p.files = read_map<std::string>(r, "files", read_string);
  return p;
}

ordered_json PrepareRes::to_json() const {
  ordered_json j;
  j["sessionId"] = session_id;
  ordered_json tokens = ordered_json::object();
  for (const std::string& id : listed_order(files, order)) tokens[id] = files.at(id);
  j["files"] = std::move(tokens);
  return j;
}

UploadQuery UploadQuery::read(RecordReader& r) {
  UploadQuery q;
  q.session_id = r.text("sessionId");
  q.file_id = r.text("fileId");
  q.token = r.text("token");
  return q;
}

CancelQuery CancelQuery::read(RecordReader& r) {
  CancelQuery q;
  q.session_id = r.text("sessionId");
  return q;
}

std::vector<std::string> member_keys_in_order(std::string_view text, std::string_view member) {
  std::vector<std::string> keys;
  const std::optional<JsonSource> source = JsonSource::parse(text);
  if (!source || !source->is_object()) return keys;
  const std::optional<JsonSource> inner = source->member(member);
  if (!inner || !inner->is_object()) return keys;
  // The keys are copied into strings, so the result does not depend on the lifetime of `source` or
  // `text`.
  for (std::string_view key : inner->keys()) keys.emplace_back(key);
  return keys;
}

std::string wire_text(const ordered_json& value) {
  // Indent -1 keeps the text on one line and `false` leaves non-ASCII characters unescaped. With
  // `replace`, invalid UTF-8 becomes U+FFFD; the default handler would throw here.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ParsedJson parse_wire(std::string_view text) {
  try {
    return parse_stored_json(text);
  } catch (const ReadError& e) {
    throw WireError(true, e.what());
  }
}

WireError wire_data_error(std::string_view text, const ReadError& e) {
  const std::string* repeated = e.repeated_key() ? &*e.repeated_key() : nullptr;
  // A fault whose place cannot be found in the text is reported at the end of the text.
  const std::size_t at = json_offset_after(text, e.json_path(), repeated).value_or(text.size());
  const std::string path = e.dotted_path();
  return WireError(false, (path.empty() ? "" : path + ": ") + e.what() + json_position_suffix(text, at));
}

ParsedJson parse_query(std::string_view query) {
  auto dups = std::make_shared<DuplicateKeys>();
  json object = json::object();
  auto* storage = object.get_ptr<json::object_t*>();
  for (auto& [key, value] : form_pairs(query)) {
    // Must run before the key is moved from. The object keeps the last value, while the repeat is
    // recorded under the address of the object's map. Moving `object` into the result hands over
    // that same map, so the recorded address still fits.
    if (storage->count(key) != 0) dups->add(storage, key);
    (*storage)[std::move(key)] = std::move(value);
  }
  return ParsedJson{std::move(object), std::move(dups)};
}

std::string pin_query(std::string_view pin) {
  if (pin.empty()) return "";
  // Encoding keeps a PIN with query characters in one value: "a&b" becomes "?pin=a%26b".
  return "?pin=" + query_encode(pin);
}

std::string query_encode(std::string_view value) { return percent_encode(value, "-._~"); }

}  // namespace lv::lan
