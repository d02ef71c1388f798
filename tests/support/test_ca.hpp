#pragma once
// A certificate authority made at run time with OpenSSL, for loopback TLS
// servers. Trust it in the code under test through LUMAVESTA_EXTRA_CA.
#include <filesystem>
#include <string>
#include <vector>

namespace lv::test {

struct TlsIdentity {
  std::string cert_pem;  // leaf certificate, then the issuing CA
  std::string key_pem;
};

// A self-signed certificate, as devices on the LAN present.
struct SelfSignedSpec {
  std::string common_name = "peer";
  bool rsa = false;  // RSA 2048 instead of P-256
  // Validity, in days from now.
  long not_before_days = -1;
  long not_after_days = 1;
  bool traditional_key = false;  // PKCS#1 or SEC1 instead of PKCS#8
};
TlsIdentity self_signed(const SelfSignedSpec& spec = {});

class TestCa {
 public:
  explicit TestCa(std::string common_name = "Lumavesta Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A server certificate (P-256) for these names; entries that parse as IP
  // addresses become IP subject-alternative names, the rest DNS names.
  TlsIdentity issue(const std::vector<std::string>& names) const;

  const std::string& cert_pem() const { return cert_pem_; }
  // The CA certificate as a PEM file (written once, removed with the CA).
  const std::filesystem::path& pem_file() const { return pem_file_; }

 private:
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
  std::string cert_pem_;
  std::filesystem::path dir_;
  std::filesystem::path pem_file_;
};

}  // namespace lv::test
