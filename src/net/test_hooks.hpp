#pragma once
// Hooks that let a test point a fixed vendor address at its own loopback
// server without weakening anything: LUMAVESTA_CONNECT_TO redirects the TCP
// connection (curl's --connect-to: "host:port:addr:port", several separated
// by commas or blanks) while the URL, Host header and certificate name stay
// those of the vendor; LUMAVESTA_EXTRA_CA adds the certificates of a PEM file
// to the system's trusted roots. Verification always stays on.
//
// Every curl-based client of the core applies them through apply_test_hooks.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace lv {

// What an easy handle needs to keep alive while it is in use.
class CurlHookState {
 public:
  CurlHookState() = default;
  CurlHookState(const CurlHookState&) = delete;
  CurlHookState& operator=(const CurlHookState&) = delete;
  ~CurlHookState();

  // The --connect-to entries in force (empty without the variable).
  const std::vector<std::string>& connect_to() const { return entries_; }

 private:
  friend std::unique_ptr<CurlHookState> apply_test_hooks(CURL* easy);
  std::vector<std::string> entries_;
  curl_slist* list_ = nullptr;
  std::shared_ptr<const void> extra_ca_;
};

// Reads both variables now and applies them to `easy`. Throws
// std::runtime_error when LUMAVESTA_EXTRA_CA names a file that cannot be read
// or holds no certificate.
std::unique_ptr<CurlHookState> apply_test_hooks(CURL* easy);

// For a client that installs its own CURLOPT_SSL_CTX_FUNCTION: adds the
// certificates of LUMAVESTA_EXTRA_CA (if set) to `ssl_ctx`'s trust store.
// Throws like apply_test_hooks.
void add_extra_ca(void* ssl_ctx);

}  // namespace lv
