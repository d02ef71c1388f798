/*
 * Makes X.509 keys and certificates in memory with OpenSSL and returns them as PEM text. The
 * self-signed route and the CA route both start from new_cert, then set the issuer, add extensions
 * where needed and sign last, because a signature covers the fields as they stand at that moment.
 * A TestCa keeps its key and certificate until it is destroyed, so issue can sign many leaves, and
 * it owns a temporary directory with its certificate as a file. Failed key generation, extension
 * building and signing surface as std::runtime_error.
 */
#include "support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <arpa/inet.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace lv::test {

namespace {

// The caller owns the key and releases it with EVP_PKEY_free.
EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EC key generation failed");
  return key;
}

// The value is in OpenSSL's configuration syntax. The context needs both certificates because
// "hash" is computed from the subject's key and "keyid" is taken from the issuer; a self-signed
// certificate is passed as its own issuer.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad certificate extension " + value);
  // X509_add_ext stores a copy (-1 appends it), so the original is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The result has no issuer and no signature yet; the caller adds both and frees it.
X509* new_cert(const std::string& cn, EVP_PKEY* subject_key) {
  // Shared by the whole process and atomic, so certificates made on different threads still get
  // different serials.
  static std::atomic<long> serial{1000};
  X509* cert = X509_new();
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, subject_key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

std::string pem_of_cert(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before it is freed.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pem_of_key(EVP_PKEY* key, bool traditional = false) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

bool is_ip(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TlsIdentity self_signed(const SelfSignedSpec& spec) {
  EVP_PKEY* key = spec.rsa ? EVP_RSA_gen(2048) : new_key();
  if (key == nullptr) throw std::runtime_error("key generation failed");
  X509* cert = new_cert(spec.common_name, key);
  // Replaces the window from new_cert. Offsets count from now in seconds, so -1 and 1 give a day
  // each way, and a negative end gives an expired certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), spec.not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), spec.not_after_days * 86400);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("self-signing failed");
  TlsIdentity id{pem_of_cert(cert), pem_of_key(key, spec.traditional_key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

TestCa::TestCa(std::string common_name) {
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(common_name, key);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be on the CA before it issues anything: "keyid" in issue copies this identifier.
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("CA signing failed");
  key_ = key;
  cert_ = cert;
  cert_pem_ = pem_of_cert(cert);

  std::string tmpl = (std::filesystem::temp_directory_path() / "lv-ca-XXXXXX").string();
  // mkdtemp fills in the X's in place, so tmpl then holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  pem_file_ = dir_ / "ca.pem";
  std::ofstream(pem_file_) << cert_pem_;
}

TestCa::~TestCa() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

TlsIdentity TestCa::issue(const std::vector<std::string>& names) const {
  auto* ca_cert = static_cast<X509*>(cert_);
  auto* ca_key = static_cast<EVP_PKEY*>(key_);
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(names.empty() ? "localhost" : names.front(), key);
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  std::string san;
  for (const std::string& n : names) {
    if (!san.empty()) san += ",";
    san += (is_ip(n) ? "IP:" : "DNS:") + n;
  }
  add_ext(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca_cert, NID_key_usage, "critical,digitalSignature");
  add_ext(cert, ca_cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, ca_cert, NID_authority_key_identifier, "keyid");
  if (!san.empty()) add_ext(cert, ca_cert, NID_subject_alt_name, san);
  if (X509_sign(cert, ca_key, EVP_sha256()) == 0) throw std::runtime_error("leaf signing failed");
  TlsIdentity id{pem_of_cert(cert) + cert_pem_, pem_of_key(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

}  // namespace lv::test
