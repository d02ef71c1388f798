#pragma once
// What the account tests share: a private data directory, the commands
// behind a real dispatcher, the test's credential store (the real keyring
// under ./test), a known machine id, and a fake product service.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "platform/credential_env.hpp"
#include "platform/credentials.hpp"
#include "support/child_process.hpp"
#include "support/command_harness.hpp"
#include "support/fake_service.hpp"
#include "support/file_util.hpp"
#include "support/scoped_env.hpp"

namespace lv::test {

inline constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";
// printf '%s%s' lumavesta-device: 0123456789abcdef0123456789abcdef | sha256sum
inline constexpr const char* kMachineHash = "cb83a18c6d802c3cba9dde452087e1689aa609676b984e57500e183ab479a5b0";

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    point_.emplace(fake_);
    real_keyring_ = select_test_credentials();
    forget_entries();
    spit(data_.path() / "machine-id", std::string(kMachineId) + "\n");
    // Whatever time an earlier test cached is stale now.
    advance_clocks_for_tests(std::chrono::seconds(601));
  }
  void TearDown() override { forget_entries(); }

  static void forget_entries() {
    for (const char* entry : {"session-token", "device-fallback"}) {
      try {
        delete_secret(entry);
      } catch (const CredentialError&) {
      }
    }
  }

  // The entry as another program sees it: secret-tool on the real keyring.
  std::optional<std::string> keyring_lookup(const std::string& entry) const {
    if (!real_keyring_) return read_secret(entry);
    const RunResult r = run_to_end({"secret-tool", "lookup", "service", "veltrano", "account", entry});
    if (r.exit_code != 0) return std::nullopt;
    std::string value = r.out;
    if (!value.empty() && value.back() == '\n') value.pop_back();  // secret-tool ends the line
    return value;
  }

  // Points the core at the fake anew (local mode, refused time sites).
  void repoint(Pointing how) {
    point_.reset();
    point_.emplace(fake_, how);
  }

  json ok(const std::string& name, const json& args = json::object()) {
    const CallResult r = h_.call(name, args, std::chrono::seconds(60));
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }
  std::string err(const std::string& name, const json& args = json::object()) {
    const CallResult r = h_.call(name, args, std::chrono::seconds(60));
    EXPECT_FALSE(r.ok) << name << " answered " << r.value.dump();
    return r.error;
  }

  std::string account_bytes() const { return slurp(data_.path() / "account.json"); }
  void write_account(const std::string& bytes) const { spit(data_.path() / "account.json", bytes); }

  TempDataDir data_;
  ScopedEnv machine_id_{"LUMAVESTA_MACHINE_ID_FILE", (data_.path() / "machine-id").string()};
  FakeProductService fake_;
  std::optional<PointCoreAt> point_;
  CommandHarness h_;
  bool real_keyring_ = false;
};

}  // namespace lv::test
