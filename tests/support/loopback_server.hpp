#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (plain or TLS) for tests of the
// network code. Each route answers with a scripted response (status,
// headers, body, a delay, streamed chunks, or a stall); every request is
// recorded with its connection number, so tests can see what went over the
// wire and how connections were reused.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace lv::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct StreamChunk {
  std::chrono::milliseconds delay{0};  // before this chunk is sent
  std::string data;
  std::size_t repeat = 1;  // sent this many times over (a long stream without its bytes held)
};

// Holds scripted answers back until a test opens it (from any thread), so a
// test can act while a request is known to be in flight.
class Gate {
 public:
  void open() { open_.store(true); }
  bool is_open() const { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

struct ScriptedResponse {
  int status = 200;
  HeaderList headers;  // sent as given (add "Date" here to script one)
  std::string body;
  std::chrono::milliseconds delay{0};  // before the response head
  // When non-empty the body is sent with chunked encoding, chunk by chunk,
  // after `body` (if any) as the first chunk.
  std::vector<StreamChunk> chunks;
  bool stall = false;  // read the request, then never answer
  std::shared_ptr<Gate> hold;  // answer only once this gate is open
  bool close = false;  // close the connection after answering
  bool drop = false;   // read the request, then close the connection unanswered
};

// A plain scripted answer.
inline ScriptedResponse answer(int status, HeaderList headers, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

struct MultipartRecord {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // without "?"
  int version = 0;    // 11 for HTTP/1.1
  HeaderList headers;
  std::string body;
  std::vector<MultipartRecord> parts;  // for multipart/form-data, in order
  std::size_t connection = 0;          // 1 for the first accepted connection

  std::optional<std::string> header(std::string_view name) const;
};

using RouteHandler = std::function<ScriptedResponse(const RecordedRequest&)>;

class LoopbackServer {
 public:
  // Plain HTTP without an identity, HTTPS with one.
  explicit LoopbackServer(std::optional<TlsIdentity> tls = std::nullopt);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:{port}" or "https://…".
  std::string base_url() const;

  // LUMAVESTA_CONNECT_TO entries that send `port` of each of `hosts` here
  // ("host:443:127.0.0.1:{port}", comma-separated), so fixed vendor
  // addresses reach this server with their own names and certificates.
  std::string connect_to(const std::vector<std::string>& hosts, unsigned short port = 443) const;

  // Unrouted requests get 404 with an empty body.
  void route(const std::string& method, const std::string& path, ScriptedResponse response);
  void route(const std::string& method, const std::string& path, RouteHandler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t connections_accepted() const;
  // Connections the client closed (or broke) on its side.
  std::size_t connections_closed() const;

  // Wait until the count is reached; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Until `n` requests to `path` have arrived.
  bool wait_for_path(const std::string& path, std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_accepted(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const;

  // Internal state, shared with the server's coroutines.
  struct State;

 private:
  std::unique_ptr<State> state_;
  std::thread thread_;
  unsigned short port_ = 0;
  bool tls_ = false;
};

// Parses a multipart/form-data body; empty when the boundary is not found.
std::vector<MultipartRecord> parse_multipart(std::string_view content_type, std::string_view body);

}  // namespace lv::test
