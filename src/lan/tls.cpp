/*
 * Builds and reads the TLS material of the LAN service with OpenSSL: a self-signed identity,
 * certificate fingerprints and a server context. PEM text goes through pem_blocks(), which splits
 * it into named DER blocks, and its callers pick certificates or keys by block name.
 * make_identity() yields the two PEM texts that server_tls_context() takes. OpenSSL objects sit in
 * owning pointers, so a throw midway frees them. Failures become std::runtime_error, many through
 * fail(), which takes its text from OpenSSL's per-thread error queue; helpers that swallow an
 * error clear that queue, or a later failure could report it.
 */
#include "lan/tls.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <stdexcept>
#include <vector>

#include "base/digest.hpp"

namespace lv::lan {

namespace {

// Free must return void to fit this parameter: BIO_free_all does, while BIO_free returns int and
// would not compile.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// make_identity() spells this name out again in the subject alternative name, so the two must
// change together.
constexpr const char* kName = "lumavesta-lan";

// OpenSSL's reason for the latest failure, and a clean error queue after.
std::string openssl_failure(const char* fallback) {
  // The newest entry wins, and its text is copied before the queue is cleared. An empty queue, or
  // a code without a known reason, gives `fallback`.
  const unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  std::string text = reason != nullptr ? reason : fallback;
  ERR_clear_error();
  return text;
}

[[noreturn]] void fail(const char* what) { throw std::runtime_error(openssl_failure(what)); }

struct PemBlock {
  std::string name;
  std::string der;
};

// The PEM blocks of `text` in order, up to the first one that does not
// decode.
std::vector<PemBlock> pem_blocks(std::string_view text) {
  std::vector<PemBlock> out;
  // BIO_new_mem_buf takes an int length, so a longer text counts as having no blocks instead of
  // being cast to a wrong length.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return out;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the loop ends on "no start line"
  return out;
}

X509Ptr decode_certificate(const std::string& der) {
  // d2i_X509 advances the pointer it is given, so it gets a local one. The errors are cleared
  // below, so callers must test for null and bring their own message.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return cert;
}

std::string cert_pem_of(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("cannot encode the certificate");
  char* data = nullptr;
  // These bytes belong to the BIO, so they are copied out before it is freed on return.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string key_pem_of(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // PKCS#8, unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("cannot encode the private key");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

bool is_key_block(const std::string& name) {
  // The match is on the exact PEM name: an "EC PARAMETERS" block beside a key is skipped, and
  // "ENCRYPTED PRIVATE KEY" does not count as a key.
  return name == "PRIVATE KEY" || name == "RSA PRIVATE KEY" || name == "EC PRIVATE KEY";
}

// The key of one PEM block, read by the PEM name's own format.
KeyPtr decode_key(const PemBlock& block) {
  // The block is wrapped as PEM again so that PEM_read_bio_PrivateKey can choose the format from
  // the name. The header goes out empty because pem_blocks() dropped it.
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio(out.get(), block.name.c_str(), "",
                            reinterpret_cast<const unsigned char*>(block.der.data()),
                            static_cast<long>(block.der.size())) <= 0) {
    fail("cannot read the private key");
  }
  KeyPtr key(PEM_read_bio_PrivateKey(out.get(), nullptr, nullptr, nullptr));
  if (!key) fail("cannot read the private key");
  return key;
}

// HTTP/2 before HTTP/1.1; a client that offers neither gets no ALPN.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  // Each name follows its length byte: 2 for "h2", 8 for "http/1.1". Static, because OpenSSL reads
  // the chosen name after this callback has returned.
  static const unsigned char kOurs[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  // Our list is passed first, so its order decides: a client offering "http/1.1" then "h2" gets
  // "h2". `chosen` can be set without an overlap too, so only the return value tells a match.
  if (SSL_select_next_proto(&chosen, outlen, kOurs, sizeof kOurs, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void crypto_provider() {
  // A local static is initialised once even when threads race. The result is kept, so after a
  // failure every later call throws as well.
  static const bool ok =
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
  if (!ok) throw std::runtime_error("cannot initialise OpenSSL");
}

// UploadConnection's verify() compares this text exactly with its pin, so a change of form here
// would make pins in the old form fail.
std::string fingerprint_of_der(std::string_view der) { return to_hex(sha256(der)); }

std::optional<std::string> first_certificate_der(std::string_view pem) {
  for (PemBlock& b : pem_blocks(pem)) {
    if (b.name != "CERTIFICATE") continue;
    if (!decode_certificate(b.der)) return std::nullopt;
    return std::move(b.der);
  }
  return std::nullopt;
}

Identity make_identity() {
  crypto_provider();
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make an ECDSA key");
  X509Ptr cert(X509_new());
  // Version 3 is needed because the subject alternative name below is an extension.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) fail("cannot make the certificate");

  // A positive random serial of 16 bytes.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("cannot draw a serial number");
  // Clearing the top bit, 0x9A to 0x1A for example, keeps the DER integer within 16 bytes; with
  // the bit set it would need a leading zero byte.
  serial[0] &= 0x7F;
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    fail("cannot set the serial number");
  }
  // A wrong system clock never makes it expire.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1) {
    fail("cannot set the validity");
  }
  // The name belongs to the certificate and must not be freed. It is filled before it is copied as
  // the issuer, so that both are equal.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(kName), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    fail("cannot make the certificate");
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  ExtPtr san(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:lumavesta-lan"));
  // X509_add_ext stores a copy, so `san` still frees its own.
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) fail("cannot add the subject alternative name");
  // Signing comes last, since the signature covers everything set above. X509_sign returns the
  // signature's size, so 0 means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("cannot sign the certificate");
  return Identity{cert_pem_of(cert.get()), key_pem_of(key.get())};
}

std::shared_ptr<boost::asio::ssl::context> server_tls_context(std::string_view cert_pem,
                                                              std::string_view key_pem) {
  crypto_provider();
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(c, &select_alpn, nullptr);

  std::size_t certs = 0;
  for (const PemBlock& b : pem_blocks(cert_pem)) {
    // Other blocks are passed over, so one PEM holding chain and key can serve as both arguments.
    if (b.name != "CERTIFICATE") continue;
    X509Ptr cert = decode_certificate(b.der);
    if (!cert) throw std::runtime_error("invalid certificate in the certificate PEM");
    // The first certificate is the server's own, the rest its chain. Both calls take their own
    // reference, so `cert` can be freed after each round.
    const int ok = certs == 0 ? SSL_CTX_use_certificate(c, cert.get()) : SSL_CTX_add1_chain_cert(c, cert.get());
    if (ok != 1) fail("cannot use the certificate");
    ++certs;
  }
  if (certs == 0) throw std::runtime_error("no certificate in the certificate PEM");

  std::vector<PemBlock> keys;
  for (PemBlock& b : pem_blocks(key_pem)) {
    if (is_key_block(b.name)) keys.push_back(std::move(b));
  }
  // No key and two keys both end here.
  if (keys.size() != 1) throw std::runtime_error("private key format not supported");
  KeyPtr key = decode_key(keys.front());
  if (SSL_CTX_use_PrivateKey(c, key.get()) != 1) fail("the private key does not fit the certificate");
  // Also catches a key of another type, such as RSA beside an ECDSA certificate, since OpenSSL
  // keeps a separate pair for each type.
  if (SSL_CTX_check_private_key(c) != 1) fail("the private key does not fit the certificate");
  return ctx;
}

}  // namespace lv::lan
