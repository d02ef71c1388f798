/*
 * Binds one fingerprint and one time limit to an HTTP client: lan_client_with builds the object,
 * its constructor turns both into settings, and perform and stream send requests under them.
 */
#include "lan/client.hpp"

#include "base/text.hpp"
#include "core/errors.hpp"
#include "lan/tls.hpp"

namespace lv::lan {

namespace {

HttpClientSettings pinned_settings(const std::string& fingerprint, std::chrono::seconds total) {
  HttpClientSettings s;
  s.connect_timeout = kConnectTimeout;
  s.timeout = total;
  PinnedTrust trust;
  // The lambda holds its own copy of the fingerprint, and an empty result accepts the certificate.
  // The comparison is exact, so it relies on the constructor having lowered the case.
  trust.check = [fingerprint](std::string_view der) -> std::optional<std::string> {
    if (fingerprint_of_der(der) == fingerprint) return std::nullopt;
    return std::string("fingerprint mismatch");
  };
  trust.signature_schemes = kClientSignatureSchemes;
  s.pinned = std::move(trust);
  return s;
}

}  // namespace

// fingerprint_ is declared before client_ and so is set first; the settings are built from the
// lowered member, not from the raw argument.
LanClient::LanClient(std::string fingerprint, std::chrono::seconds total)
    : fingerprint_(to_lower_ascii(fingerprint)), total_(total), client_(pinned_settings(fingerprint_, total)) {}

boost::asio::awaitable<HttpResponse> LanClient::perform(Runtime& rt, HttpRequest req, std::size_t max_body) {
  // Replaces whatever timeout the caller put into the request.
  req.timeout = total_;
  return client_.perform(rt, std::move(req), max_body);
}

boost::asio::awaitable<HttpStreamResult> LanClient::stream(Runtime& rt, HttpRequest req, StreamHandlers handlers,
                                                           std::shared_ptr<CancelSignal> cancel) {
  req.timeout = total_;
  return client_.stream(rt, std::move(req), std::move(handlers), std::chrono::milliseconds(0), std::move(cancel));
}

std::unique_ptr<LanClient> lan_client_with(std::string_view fingerprint, std::uint64_t seconds) {
  crypto_provider();
  try {
    return std::make_unique<LanClient>(std::string(fingerprint), std::chrono::seconds(seconds));
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

}  // namespace lv::lan
