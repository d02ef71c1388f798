/*
 * Turns the page's arguments into an HttpRequest and decides whether a failed attempt may be
 * repeated. A form is read from JSON into RelayFormBody, decoded and checked by build_form_parts,
 * and handed to relay_request, which adds the headers and picks one kind of body. Bad form content
 * is refused with a CommandError, while an unusable key raises the HttpError a client failure
 * would. The functions share no state, so concurrent requests do not affect each other.
 */
#include "relay/request.hpp"

#include <curl/curl.h>

#include <cstdlib>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "core/errors.hpp"
#include "net/mask.hpp"

namespace lv {

RelayFormFile RelayFormFile::read(RecordReader& r) {
  RelayFormFile f;
  f.field = r.text("field");
  f.filename = r.text("filename");
  f.mime_type = r.text("mimeType");
  f.contents_base64 = r.text("contentsBase64");
  return f;
}

RelayFormBody RelayFormBody::read(RecordReader& r) {
  RelayFormBody form;
  const json& fields = r.any("fields");
  // Checked before the loop because items() also walks arrays, where it would offer the indexes
  // "0", "1" as field names.
  if (!fields.is_object()) throw_invalid_type(fields, "a map");
  for (const auto& [name, value] : fields.items()) form.fields[name] = read_string(value);
  form.files = r.record_list<RelayFormFile>("files");
  return form;
}

namespace {

// Spelled out as ASCII ranges because isalnum depends on the locale. Bytes from 0x80 up, and so
// all non-ASCII text, are refused.
bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Consumes a token at the front of `s`; false when there is none.
bool take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_tchar(static_cast<unsigned char>(s[n]))) ++n;
  if (n == 0) return false;
  s.remove_prefix(n);
  return true;
}

void skip_ows(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Consumes a quoted string with both its quotes; on false `s` has not moved. For "a\"b";x the
// escaped quote is stepped over, the next one closes the string, and ;x remains.
bool take_quoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  std::size_t i = 1;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      // A backslash in last place has nothing to escape, and no closing quote can follow it.
      if (i + 1 >= s.size()) return false;
      i += 2;
      continue;
    }
    if (c < 0x20 && c != '\t') return false;
    if (c == 0x7f) return false;
    ++i;
  }
  return false;
}

std::string random_boundary() { return random_hex(12); }

}  // namespace

bool is_http_token(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool is_media_type(std::string_view s) {
  if (!take_token(s)) return false;
  if (s.empty() || s.front() != '/') return false;
  s.remove_prefix(1);
  if (!take_token(s)) return false;
  // Each round takes one ";" and the parameter after it. With "text/plain; charset=utf-8" the
  // first round consumes the semicolon, the space, the name, "=" and the value, and the second
  // finds nothing left and accepts. A trailing semicolon, as in "a/b;", is accepted as an empty
  // parameter.
  for (;;) {
    skip_ows(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skip_ows(s);
    if (s.empty() || s.front() == ';') continue;  // an empty parameter
    if (!take_token(s)) return false;
    if (s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      if (!take_quoted(s)) return false;
    } else if (!take_token(s)) {
      return false;
    }
  }
}

std::vector<MultipartPart> build_form_parts(const RelayFormBody& form) {
  std::vector<MultipartPart> parts;
  parts.reserve(form.fields.size() + form.files.size());
  for (const auto& [name, value] : form.fields) {
    parts.push_back(MultipartPart{name, value, std::nullopt, std::nullopt});
  }
  std::size_t total = 0;
  for (const RelayFormFile& f : form.files) {
    std::optional<std::string> bytes = base64_decode_strict(trim_unicode(f.contents_base64));
    if (!bytes) throw CommandError("表单图片不是合法的 base64");
    total += bytes->size();
    // Tested after each file, so decoding stops at the first one that passes the limit. Exactly 50
    // MiB still goes through.
    if (total > kFormFilesLimit) throw CommandError("参考图总体积超过 50MB 上限");
    std::string type(trim_unicode(f.mime_type));
    // A blank type gets the generic default and skips no check: the default runs through
    // is_media_type like a type from the page.
    if (type.empty()) type = "application/octet-stream";
    if (!is_media_type(type)) throw CommandError(sanitize("builder error"));
    parts.push_back(MultipartPart{f.field, std::move(*bytes), f.filename, std::move(type)});
  }
  return parts;
}

HttpError limit_error(const std::string& url, const std::string& what) {
  // The code is 0 because no curl call failed; should_retry settles this kind without looking at
  // the code.
  return HttpError(HttpFailure::BodyTooLarge, 0, {"request to " + url + " failed", what});
}

HttpRequest relay_request(const std::string& method, const std::string& url, const std::string& api_key,
                          const char* accept, const std::optional<json>& body,
                          std::vector<MultipartPart> form_parts, bool has_form) {
  // Trimmed before the check, so a line break at the end of a pasted key is dropped, while one in
  // the middle still throws.
  const std::string key(trim_unicode(api_key));
  for (unsigned char c : key) {
    // A header value cannot hold control characters; never let a key split
    // the header block.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      throw HttpError(HttpFailure::Transfer, CURLE_BAD_FUNCTION_ARGUMENT,
                      {"builder error", "failed to parse header value"});
    }
  }
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers.push_back({"Authorization", "Bearer " + key});
  req.headers.push_back({"Accept", accept});
  // has_form is passed separately because an empty part list alone cannot tell an empty form from
  // no form. A form takes precedence over `body`; relay_fetch refuses requests that have both.
  if (has_form && form_parts.empty()) {
    // The client builds multipart bodies only from parts; an empty form is
    // just its closing delimiter.
    const std::string boundary = "------------------------" + random_boundary();
    req.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
    // With boundary B the whole body is "--B--" and a CR LF. The header names the boundary without
    // the two leading dashes.
    req.body = "--" + boundary + "--\r\n";
  } else if (has_form) {
    req.multipart = std::move(form_parts);
  } else if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    // lv::json keeps object members in byte order of their keys.
    req.body = dump_compact(*body);
  } else {
    // A blank value removes the type curl would add to a POST without a body.
    req.headers.push_back({"Content-Type", " "});
  }
  return req;
}

bool should_retry(const HttpError& e, bool head_seen) {
  // Once a head has arrived the relay has answered this request, so the failure is reported and
  // the request is not sent again.
  if (head_seen) return false;
  switch (e.kind()) {
    case HttpFailure::Timeout:
    case HttpFailure::Connect:
      return true;
    case HttpFailure::BodyTooLarge:
    case HttpFailure::Cancelled:
      return false;
    // The one kind too broad to decide by itself; the curl code below settles it.
    case HttpFailure::Transfer:
      break;
  }
  // The listed codes are exchanges that broke off or came back garbled, which another attempt may
  // cure. Others, such as the CURLE_BAD_FUNCTION_ARGUMENT of an unusable key, would fail the same
  // way again.
  switch (static_cast<CURLcode>(e.curl_code())) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace lv
