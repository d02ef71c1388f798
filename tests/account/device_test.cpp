/*
 * Checks the device hash sent with catalog requests: a digest of a fixed prefix and the machine
 * id, or of a random-looking fallback id kept in the keyring when the machine has none. Expected
 * hashes are computed by the shell, apart from the code under test. Tests about several launches
 * start child processes and compare the hashes that the fake service received, since values held
 * in memory would hide whether the id was really stored.
 */
#include <gtest/gtest.h>

#include <regex>

#include "account/account_fixture.hpp"
#include "account/device.hpp"

namespace lv {
namespace {

using test::answer;

// The hash as the shell computes it.
std::string shell_hash(const std::string& id) {
  // Prefix and id travel as $0 and $1, so the shell does not interpret their characters. printf
  // adds no newline, which would change the digest, and cut removes the file name column of
  // sha256sum.
  const test::RunResult r = test::run_to_end(
      {"sh", "-c", "printf '%s%s' \"$0\" \"$1\" | sha256sum | cut -c1-64", kDeviceHashPrefix, id});
  return r.out.substr(0, 64);
}

class DeviceTest : public test::AccountTest {
 protected:
  // The deviceHash of each catalog request the fake saw.
  std::vector<std::string> hashes_seen() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests_to("/catalog/models.json")) {
      const auto at = r.query.find("deviceHash=");
      // 11 is the length of "deviceHash=". All that follows is taken, so the parameter must be the
      // last of the query.
      out.push_back(at == std::string::npos ? "" : r.query.substr(at + 11));
    }
    return out;
  }
  // How many "device-fallback" items the keyring holds.
  std::size_t fallback_items() const {
    const test::RunResult r =
        test::run_to_end({"secret-tool", "search", "--all", "service", "veltrano", "account", "device-fallback"});
    std::size_t n = 0;
    // secret-tool prints one "secret = " line for each item found, so counting these lines counts
    // the items.
    for (std::size_t at = r.out.find("secret = "); at != std::string::npos; at = r.out.find("secret = ", at + 1)) ++n;
    return n;
  }
  test::RunResult invoke_catalog(const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> env = fake_.environment();
    env.push_back("LUMAVESTA_DATA_DIR=" + data_.path().string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return test::run_to_end({test::lumavesta_bin(), "invoke", "fetch_server_catalog"}, env);
  }
};

TEST_F(DeviceTest, TheHashIsTheDigestOfThePrefixAndTheMachineId) {
  // Confirms the constant first, so that the comparisons after it rest on a known digest.
  ASSERT_EQ(shell_hash(test::kMachineId), test::kMachineHash);
  EXPECT_EQ(device_hash(), test::kMachineHash);
  test::spit(data_.path() / "machine-id", std::string(" \t") + test::kMachineId + "\n\n");
  EXPECT_EQ(device_hash(), test::kMachineHash) << "the id is trimmed";

  fake_.route("GET", "/catalog/models.json", answer(200, {}, "{}"));
  ok("fetch_server_catalog");
  EXPECT_EQ(hashes_seen(), std::vector<std::string>{test::kMachineHash});
  EXPECT_EQ(keyring_lookup("device-fallback"), std::nullopt) << "a machine with an id keeps no fallback";
}

TEST_F(DeviceTest, FallbackIdsAreShapedLikeAUuid) {
  // 1700000000 seconds is 0x6553f100, and 2345 is the low 16 bits of 0x12345. The remaining
  // 123456789 nanoseconds are 0x075bcd15, which gives 75b and d15 after the fixed digits 4 and a.
  // The last group is the low 48 bits of the whole nanosecond count.
  EXPECT_EQ(make_fallback_id(1700000000123456789, 0x12345), "6553f100-2345-475b-ad15-9cfe3d85cd15");
  // A moment before 1970 counts as zero, leaving only the 7 and the fixed digits.
  EXPECT_EQ(make_fallback_id(-5, 7), "00000000-0007-4000-a000-000000000000");
}

TEST_F(DeviceTest, WithoutAMachineIdOneFallbackIdIsKeptAcrossLaunches) {
  if (!real_keyring_) GTEST_SKIP() << "needs the Secret Service shared with child processes";
  fake_.route("GET", "/catalog/models.json", answer(200, {}, "{}"));
  const std::string missing = "LUMAVESTA_MACHINE_ID_FILE=" + (data_.path() / "no-such-file").string();
  // Two processes share no memory, so equal hashes mean the second read the id that the first had
  // stored. The single item counted below shows that it did not add another.
  for (int run = 0; run < 2; ++run) {
    const test::RunResult r = invoke_catalog({missing});
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }
  const auto hashes = hashes_seen();
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0], hashes[1]);
  EXPECT_NE(hashes[0], test::kMachineHash);
  EXPECT_EQ(fallback_items(), 1u);
  const std::optional<std::string> kept = keyring_lookup("device-fallback");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(std::regex_match(*kept, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-a[0-9a-f]{3}-[0-9a-f]{12}")))
      << *kept;
  EXPECT_EQ(hashes[0], shell_hash(*kept));
}

TEST_F(DeviceTest, ABlankMachineIdOrABlankEntryGetsAFreshKeptId) {
  test::spit(data_.path() / "machine-id", " \n");
  // A blank entry must be replaced, not hashed; otherwise all machines in this state would share
  // one hash.
  write_secret("device-fallback", "   ");
  const std::string first = device_hash();
  const std::optional<std::string> kept = read_secret("device-fallback");
  ASSERT_TRUE(kept);
  // 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(kept->size(), 36u);
  EXPECT_EQ(first, shell_hash(*kept));
  EXPECT_EQ(device_hash(), first);
}

TEST_F(DeviceTest, WithoutACredentialStoreEveryCallHasItsOwnId) {
  fake_.route("GET", "/catalog/models.json", answer(200, {}, "{}"));
  const std::vector<std::string> env = {
      "LUMAVESTA_MACHINE_ID_FILE=" + (data_.path() / "no-such-file").string(),
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (data_.path() / "no-bus").string(), "LUMAVESTA_CREDENTIALS="};
  // The fetch succeeds even though the id cannot be kept; the price is a new hash at each launch.
  ASSERT_EQ(invoke_catalog(env).exit_code, 0);
  ASSERT_EQ(invoke_catalog(env).exit_code, 0);
  const auto hashes = hashes_seen();
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_NE(hashes[0], hashes[1]);
  EXPECT_EQ(keyring_lookup("device-fallback"), std::nullopt);
}

}  // namespace
}  // namespace lv
