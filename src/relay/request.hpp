#pragma once
// Helpers shared by relay_fetch and relay_stream: the method check, the
// request head, multipart forms, the retry rule and the size limits.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "bridge/record.hpp"
#include "net/http_client.hpp"

namespace lv {

// Decoded bytes of all files of one form, inclusive.
inline constexpr std::size_t kFormFilesLimit = 50u * 1024 * 1024;
// A relay answer body held in memory.
inline constexpr std::size_t kRelayBodyLimit = 256u * 1024 * 1024;
// One server-sent event still waiting for its separator.
inline constexpr std::size_t kSseEventLimit = 64u * 1024 * 1024;

struct RelayFormFile {
  std::string field;
  std::string filename;
  std::string mime_type;
  std::string contents_base64;

  static constexpr const char* record_name = "RelayFormFile";
  static RelayFormFile read(RecordReader& r);
};

struct RelayFormBody {
  std::map<std::string, std::string> fields;  // byte order of the names is wire order
  std::vector<RelayFormFile> files;

  static constexpr const char* record_name = "RelayFormBody";
  static RelayFormBody read(RecordReader& r);
};

// An HTTP method as sent: a non-empty run of token characters (RFC 9110),
// case kept.
bool is_http_token(std::string_view method);

// type "/" subtype, then optional parameters (RFC 9110 media-type).
bool is_media_type(std::string_view text);

// The multipart parts: text fields by name, then files in list order.
// Throws CommandError: "表单图片不是合法的 base64", "参考图总体积超过 50MB 上限",
// or the masked "builder error" for a MIME type that does not parse.
std::vector<MultipartPart> build_form_parts(const RelayFormBody& form);

// Method, URL, bearer key and Accept, plus a compact JSON body with its keys
// in byte order at every depth, or the form's parts. Throws HttpError (a
// builder error) when the key cannot go into a header.
HttpRequest relay_request(const std::string& method, const std::string& url, const std::string& api_key,
                          const char* accept, const std::optional<json>& body,
                          std::vector<MultipartPart> form_parts = {}, bool has_form = false);

// Whether a failed first attempt is tried again: only transport failures
// before the response head (no connection, a time-out, a failure while
// sending or awaiting the answer).
bool should_retry(const HttpError& e, bool head_seen);

// The failure of a body or event that passed its limit, as the client would
// report it.
HttpError limit_error(const std::string& url, const std::string& what);

}  // namespace lv
