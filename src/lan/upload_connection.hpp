#pragma once
// The uploads of one send, over one TLS connection to the receiver, pinned
// to its fingerprint and kept alive from one file to the next: a new
// handshake for every file cost more than a small file's whole upload.
// HTTP/1.1 over Beast on one of the runtime's single-thread contexts; each
// body streams from its file with the length the offer declared.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.hpp"
#include "net/http_client.hpp"

namespace lv::lan {

// An upload that got no answer: its text says why as the HTTP client says
// it ("request to {url} failed; {cause}", the URL without its query).
class UploadFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UploadConnection {
 public:
  // To `ip`:`port`, whose certificate must have `fingerprint` (lower case).
  UploadConnection(Runtime& rt, std::string ip, std::uint16_t port, std::string fingerprint);
  ~UploadConnection();
  UploadConnection(const UploadConnection&) = delete;
  UploadConnection& operator=(const UploadConnection&) = delete;

  struct Upload {
    std::string target;  // path and query
    int fd = -1;         // the file, read from its offset
    std::uint64_t size = 0;  // its bytes as offered: a file of another size since fails
    std::chrono::seconds timeout{60};  // the whole request, connection included
    // Raised: the request stops at once.
    std::shared_ptr<CancelSignal> cancel;
    // Bytes read from the file so far.
    std::shared_ptr<std::atomic<std::uint64_t>> read;
  };

  // Posts the file and answers the answer's status, also one that comes
  // before the whole body has gone (the body then stops). A connection the
  // receiver closed is opened again first; one that fails, or whose body
  // was cut short, is not used again. Throws UploadFailure.
  asio::awaitable<unsigned> post(Upload upload);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lv::lan
