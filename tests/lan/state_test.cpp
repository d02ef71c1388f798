#include "lan/state.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.hpp"
#include "core/errors.hpp"
#include "lan/tls.hpp"
#include "store/json_store.hpp"
#include "support/child_process.hpp"
#include "support/command_harness.hpp"
#include "support/file_limit.hpp"
#include "support/file_util.hpp"
#include "support/scoped_env.hpp"

namespace lv::lan {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::slurp;
using test::spit;

json stored(const fs::path& p) { return json::parse(slurp(p)); }

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "";
}

class LanStateTest : public ::testing::Test {
 protected:
  fs::path file() const { return data.path() / "lan-state.json"; }
  test::TempDataDir data;
};

TEST_F(LanStateTest, FirstLoadMakesAVisibleIdentityWhoseFingerprintIsTheCertificatesSha256) {
  const LanStateFile s = load_or_create_state();
  EXPECT_EQ(s.version, 1u);
  EXPECT_TRUE(s.visible);
  ASSERT_EQ(s.fingerprint.size(), 64u);
  EXPECT_EQ(s.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(starts_with(s.key_pem, "-----BEGIN PRIVATE KEY-----")) << "PKCS#8";

  // Keys in order, two-space indent.
  const std::string text = slurp(file());
  EXPECT_EQ(text, s.file_text());
  EXPECT_TRUE(starts_with(text, "{\n  \"version\": 1,\n  \"visible\": true,\n  \"fingerprint\": \"" + s.fingerprint))
      << text;
  EXPECT_LT(text.find("\"certPem\""), text.find("\"keyPem\""));

  // What openssl makes of the certificate.
  spit(data.path() / "cert.pem", s.cert_pem);
  const std::string cert = (data.path() / "cert.pem").string();
  const auto fields =
      test::run_to_end({"openssl", "x509", "-in", cert, "-noout", "-subject", "-ext", "subjectAltName", "-dates"});
  ASSERT_EQ(fields.exit_code, 0);
  EXPECT_NE(fields.out.find("subject=CN = lumavesta-lan\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("DNS:lumavesta-lan\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("notBefore=Jan  1 00:00:00 1975 GMT"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("notAfter=Jan  1 00:00:00 4096 GMT"), std::string::npos) << fields.out;

  const auto text_form = test::run_to_end({"openssl", "x509", "-in", cert, "-noout", "-text"});
  EXPECT_NE(text_form.out.find("NIST CURVE: P-256"), std::string::npos) << text_form.out;
  EXPECT_NE(text_form.out.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  for (const char* absent : {"Key Usage", "Basic Constraints"}) {
    EXPECT_EQ(text_form.out.find(absent), std::string::npos) << absent;
  }
  const auto issuer = test::run_to_end({"openssl", "x509", "-in", cert, "-noout", "-issuer"});
  EXPECT_EQ(issuer.out, "issuer=CN = lumavesta-lan\n");
  const auto asn1 = test::run_to_end(
      {"sh", "-c", "openssl x509 -in '" + cert + "' -outform DER | openssl asn1parse -inform DER | grep -c UTF8STRING"});
  EXPECT_EQ(asn1.out, "2\n") << "subject and issuer CN as UTF8String";

  const auto digest =
      test::run_to_end({"sh", "-c", "openssl x509 -in '" + cert + "' -outform DER | sha256sum | cut -d' ' -f1"});
  EXPECT_EQ(digest.out, s.fingerprint + "\n");
}

TEST_F(LanStateTest, AKeptIdentityStaysTheSameAndItsFileIsBroughtInLine) {
  const LanStateFile first = load_or_create_state();
  const LanStateFile second = load_or_create_state();
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_EQ(second.cert_pem, first.cert_pem);
  EXPECT_EQ(second.key_pem, first.key_pem);

  // Edits that keep the identity: the stored fingerprint is never trusted,
  // the version is written as 1, the flag is kept, extra keys go.
  json edited = stored(file());
  edited["fingerprint"] = std::string(64, 'a');
  edited["version"] = 7;
  edited["visible"] = false;
  edited["extra"] = {{"x", 1}};
  spit(file(), edited.dump());
  const LanStateFile third = load_or_create_state();
  EXPECT_EQ(third.fingerprint, first.fingerprint);
  EXPECT_FALSE(third.visible);
  EXPECT_EQ(third.cert_pem, first.cert_pem);
  EXPECT_EQ(slurp(file()), third.file_text());
  EXPECT_EQ(stored(file())["fingerprint"], first.fingerprint);
  EXPECT_EQ(stored(file())["version"], 1);

  // With several certificates the first one counts.
  spit(data.path() / "other.pem", make_identity().cert_pem);
  json chain = stored(file());
  chain["certPem"] = first.cert_pem + slurp(data.path() / "other.pem");
  spit(file(), chain.dump());
  EXPECT_EQ(load_or_create_state().fingerprint, first.fingerprint);
}

TEST_F(LanStateTest, AnUnusableFileGivesANewVisibleIdentityStoredOverIt) {
  const LanStateFile original = load_or_create_state();
  const json good = stored(file());
  auto without = [&](const char* key) {
    json j = good;
    j.erase(key);
    return j.dump();
  };
  auto with = [&](const char* key, const json& v) {
    json j = good;
    j[key] = v;
    return j.dump();
  };
  const std::string key_pem = good["keyPem"];
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"version\": 1,"},
      {"an array", "[]"},
      {"no version", without("version")},
      {"no visible", without("visible")},
      {"no fingerprint", without("fingerprint")},
      {"no certPem", without("certPem")},
      {"no keyPem", without("keyPem")},
      {"visible as text", with("visible", "yes")},
      {"negative version", with("version", -1)},
      {"version past 32 bits", with("version", 4294967296ull)},
      {"empty certPem", with("certPem", "")},
      {"empty keyPem", with("keyPem", "")},
      {"no certificate block", with("certPem", key_pem)},
      {"undecodable PEM", with("certPem", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n")},
      {"not a certificate inside",
       with("certPem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")},
      {"a repeated key", good.dump().insert(1, "\"visible\":false,")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(file(), c.text);
    const LanStateFile fresh = load_or_create_state();
    EXPECT_NE(fresh.fingerprint, original.fingerprint);
    EXPECT_TRUE(fresh.visible);
    EXPECT_EQ(slurp(file()), fresh.file_text());
    EXPECT_EQ(mode_of(file()), 0600u);
  }
}

TEST_F(LanStateTest, TheFileIsReadableByTheUserAloneWhateverWasThereAndWhateverTheUmask) {
  spit(file(), "{}");
  ::chmod(file().c_str(), 0644);
  const mode_t old_mask = ::umask(0);
  LanStateFile s = load_or_create_state();
  EXPECT_EQ(mode_of(file()), 0600u);
  ::chmod(file().c_str(), 0666);
  s.visible = false;
  save_state(s);
  ::umask(old_mask);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(test::names_in(data.path()), std::vector<std::string>{"lan-state.json"});
}

TEST_F(LanStateTest, FailuresNameWhatFailedAndLeaveNothingHalfWritten) {
  // A full disk while a new identity is stored: it is not used.
  {
    test::ScopedFileSizeLimit limit(100);
    EXPECT_EQ(error_of([] { load_or_create_state(); }), "写入邻座状态失败: File too large");
  }
  EXPECT_EQ(test::names_in(data.path()), std::vector<std::string>{});

  // A kept identity whose rewrite fails is still used.
  const LanStateFile kept = load_or_create_state();
  {
    test::ScopedFileSizeLimit limit(100);
    EXPECT_EQ(load_or_create_state().fingerprint, kept.fingerprint);
    EXPECT_EQ(error_of([&] { save_state(kept); }), "写入邻座状态失败: File too large");
  }
  EXPECT_EQ(slurp(file()), kept.file_text());
  EXPECT_EQ(test::names_in(data.path()), std::vector<std::string>{"lan-state.json"});

  // A file that exists but cannot be read.
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(error_of([] { load_or_create_state(); }), "读取邻座状态失败: Is a directory");

  // A data directory that cannot be made: its own text.
  spit(data.path() / "plain-file", "x");
  test::ScopedEnv env("LUMAVESTA_DATA_DIR", (data.path() / "plain-file" / "data").string());
  EXPECT_TRUE(starts_with(error_of([] { load_or_create_state(); }), "无法创建应用数据目录: "));
}

TEST_F(LanStateTest, TheAliasIsTheTrimmedNicknameOrUnnamed) {
  const struct {
    const char* account;  // nullptr: no account.json
    const char* alias;
  } cases[] = {
      {nullptr, "未命名"},
      {R"({"nickname":"  小明 \u3000"})", "小明"},
      {R"({"nickname":"   "})", "未命名"},
      {R"({"nickname":""})", "未命名"},
      {R"({"nickname":5})", "未命名"},
      {R"({"nickname":null})", "未命名"},
      {R"(["nickname"])", "未命名"},
      {R"({"other":"x"})", "未命名"},
      {R"({"nickname":)", "未命名"},
      {R"({"email":"a@b.c","nickname":"Ann","extra":[1]})", "Ann"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account ? c.account : "(none)");
    fs::remove(data.path() / "account.json");
    if (c.account) spit(data.path() / "account.json", c.account);
    EXPECT_EQ(read_alias(), c.alias);
  }
}

}  // namespace
}  // namespace lv::lan
