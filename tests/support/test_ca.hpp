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
