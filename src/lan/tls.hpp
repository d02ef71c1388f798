#pragma once
// The TLS side of the LAN identity: the self-signed certificate a device
// makes for itself, fingerprints, and the server's TLS configuration.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

namespace lv::lan {

// OpenSSL's process-wide initialisation, done once; the server and every
// pinned client call it before they build a TLS configuration. Safe to call
// from several threads at once.
void crypto_provider();

// The fingerprint of a certificate: the lower-case hexadecimal of the
// SHA-256 of its DER.
std::string fingerprint_of_der(std::string_view der);

// The DER of the first CERTIFICATE block of `pem`; nullopt when there is
// none, or it does not decode to a certificate.
std::optional<std::string> first_certificate_der(std::string_view pem);

struct Identity {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
};

// A new ECDSA P-256 key and its self-signed certificate: common name and
// DNS name "lumavesta-lan", ECDSA with SHA-256, valid from 1975-01-01 to
// 4096-01-01 (UTC), no key usage, extended key usage or CA flag. Throws
// std::runtime_error with OpenSSL's text when the generator fails.
Identity make_identity();

// The server's TLS configuration from PEM texts: the chain is every
// CERTIFICATE block in order; the key PEM must hold exactly one private key
// (PKCS#8, PKCS#1 or SEC1), else "private key format not supported". TLS 1.2
// and 1.3, no client certificate, ALPN "h2" then "http/1.1". Throws
// std::runtime_error with the failure's text.
std::shared_ptr<boost::asio::ssl::context> server_tls_context(std::string_view cert_pem,
                                                              std::string_view key_pem);

// The signature schemes a pinned client accepts in the handshake, in order
// (OpenSSL's list syntax).
inline constexpr const char* kClientSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ecdsa_secp521r1_sha512:ed25519:"
    "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

}  // namespace lv::lan
