#pragma once
// The wire formats of LocalSend v2 as this system speaks it: the records of
// the JSON bodies and query strings, the PIN query of an offer and the
// peers' URLs. Bodies are compact UTF-8 JSON with keys in declared order;
// readers take keys in any order, ignore keys they do not know and refuse a
// key that a record repeats.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/record.hpp"

namespace lv::lan {

using ordered_json = nlohmann::ordered_json;

inline constexpr std::uint16_t kLanPort = 53317;
inline constexpr const char* kProtocolVersion = "2.0";

// A port number: an unsigned integer up to 65,535, else ReadError.
std::uint16_t read_u16(const json& v);

// The routes of the LAN server.
inline constexpr const char* kInfoPath = "/api/localsend/v2/info";
inline constexpr const char* kRegisterPath = "/api/localsend/v2/register";
inline constexpr const char* kPrepareUploadPath = "/api/localsend/v2/prepare-upload";
inline constexpr const char* kUploadPath = "/api/localsend/v2/upload";
inline constexpr const char* kCancelPath = "/api/localsend/v2/cancel";
inline constexpr const char* kWorkCatalogPath = "/api/lumavesta/work/v1/catalog";
inline constexpr const char* kWorkPackPath = "/api/lumavesta/work/v1/pack";
inline constexpr const char* kAvatarPath = "/api/lumavesta/v1/avatar";

// "https://{ip}:{port}/api/localsend/v2/{route}".
std::string localsend_url(std::string_view ip, std::uint16_t port, std::string_view route);

struct DeviceInfo {
  std::string alias;
  std::string version;
  std::optional<std::string> device_model;
  std::optional<std::string> device_type;
  std::string fingerprint;
  std::uint16_t port = kLanPort;
  std::string protocol = "https";
  bool download = false;
  std::optional<bool> announce;

  static constexpr const char* record_name = "DeviceInfo";
  static DeviceInfo read(RecordReader& r);
  ordered_json to_json() const;
};

struct FileDto {
  std::string id;
  std::string file_name;
  std::uint64_t size = 0;
  std::string file_type;
  std::optional<std::string> sha256;

  static constexpr const char* record_name = "FileDto";
  static FileDto read(RecordReader& r);
  ordered_json to_json() const;
};

// The keys of `files` in the order they are listed (`order`, where it
// names them), then the others: the order an offer's files were sent in.
template <class Map>
std::vector<std::string> listed_order(const Map& files, const std::vector<std::string>& order) {
  std::vector<std::string> out;
  for (const std::string& key : order) {
    if (files.contains(key) && std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  }
  for (const auto& entry : files) {
    if (std::find(out.begin(), out.end(), entry.first) == out.end()) out.push_back(entry.first);
  }
  return out;
}

// An offer. `files` maps each file id to its entry; a repeated id keeps
// its last entry. `order` lists the ids as the files were sent (the
// sender's order on the wire, which is written back the same way).
struct PrepareReq {
  DeviceInfo info;
  std::map<std::string, FileDto> files;
  std::vector<std::string> order;

  static constexpr const char* record_name = "PrepareReq";
  static PrepareReq read(RecordReader& r);
  ordered_json to_json() const;
};

// The answer to an accepted offer: an upload token per file id, written
// in `order`.
struct PrepareRes {
  std::string session_id;
  std::map<std::string, std::string> files;
  std::vector<std::string> order;

  static constexpr const char* record_name = "PrepareRes";
  static PrepareRes read(RecordReader& r);
  ordered_json to_json() const;
};

struct UploadQuery {
  std::string session_id;
  std::string file_id;
  std::string token;

  static constexpr const char* record_name = "UploadQuery";
  static UploadQuery read(RecordReader& r);
};

struct CancelQuery {
  std::string session_id;

  static constexpr const char* record_name = "CancelQuery";
  static CancelQuery read(RecordReader& r);
};

// The compact wire text of a record's JSON.
std::string wire_text(const ordered_json& value);

// A body that does not read as its record: `syntax` when the text is not
// one JSON value, else the record does not fit; what() is the reader's
// message ending " at line {L} column {C}", after the dotted path of the
// fault and ": " when it lies inside a key.
class WireError : public std::runtime_error {
 public:
  WireError(bool syntax, const std::string& message) : std::runtime_error(message), syntax_(syntax) {}
  bool syntax() const { return syntax_; }

 private:
  bool syntax_;
};

// The parsed text, or WireError (syntax).
ParsedJson parse_wire(std::string_view text);
// The reader's fault in `text` as a WireError (data).
WireError wire_data_error(std::string_view text, const ReadError& e);

// The keys of the object at `member` of the JSON object `text`, in the
// order it lists them; empty when there is none.
std::vector<std::string> member_keys_in_order(std::string_view text, std::string_view member);

template <Record T>
T read_wire(std::string_view text) {
  const ParsedJson parsed = parse_wire(text);
  try {
    return read_record<T>(parsed);
  } catch (const ReadError& e) {
    throw wire_data_error(text, e);
  }
}

// A query string (without "?") read as form-urlencoded pairs into an object
// of texts; pieces without "=" have the empty value.
ParsedJson parse_query(std::string_view query);

// Throws ReadError with the reader's message.
template <Record T>
T read_query(std::string_view query) {
  return read_record<T>(parse_query(query));
}

// "?pin=" and the percent-encoded PIN, or "" for an empty PIN.
std::string pin_query(std::string_view pin);
// The PIN's percent-encoding, also for the other values of a query: letters,
// digits and "-._~" stay, every other byte is "%XX".
std::string query_encode(std::string_view value);

}  // namespace lv::lan
