#include "platform/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/credential_env.hpp"
#include "platform/run_process.hpp"
#include "support/file_limit.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;
using namespace lv;
using lv::test::ScopedEnv;
using lv::test::TempDataDir;

namespace {

using lv::test::mode_of;
using lv::test::slurp;

// The backends this machine can exercise: always memory and file; the
// Secret Service when a keyring answers on the session bus.
std::vector<std::string> backends() {
  std::vector<std::string> out{"memory", "file"};
  if (test::select_test_credentials()) out.push_back("secret-service");
  return out;
}

// Reading, writing and deleting a secret each fail with `text`.
void expect_every_operation_fails(const std::string& text) {
  for (int op = 0; op < 3; ++op) {
    try {
      if (op == 0) read_secret("deepseek");
      if (op == 1) write_secret("deepseek", "sk-new");
      if (op == 2) delete_secret("deepseek");
      ADD_FAILURE() << "operation " << op << " succeeded";
    } catch (const CredentialError& e) {
      EXPECT_EQ(e.kind(), CredentialError::Kind::Failed);
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

}  // namespace

class CredentialBackends : public ::testing::Test {
 protected:
  TempDataDir data_;
};

TEST_F(CredentialBackends, ReadWriteDeleteRoundTripOnEveryBackend) {
  struct Case {
    const char* label;
    std::string value;
  };
  const std::vector<Case> values = {
      {"plain key", "sk-abcdefghijklmnop"},
      {"surrounding blanks kept as stored", "  sk-spaced \n"},
      {"non-ASCII", "密钥-ключ-🔑"},
      {"JSON-looking", "{\"a\":\"b\\\"c\"}"},
      {"empty", ""},
  };
  for (const std::string& backend : backends()) {
    ScopedEnv env("LUMAVESTA_CREDENTIALS", backend == "secret-service" ? "" : backend);
    SCOPED_TRACE(backend);
    auto store = open_credential_store();
    ASSERT_STREQ(store->backend(), backend.c_str());
    const std::string entry = "lv-test-roundtrip";
    const std::string other = "lv-test-other";
    store->delete_secret(entry);
    store->delete_secret(other);
    store->write_secret(other, "untouched");

    EXPECT_EQ(store->read_secret(entry), std::nullopt);
    EXPECT_FALSE(store->delete_secret(entry));
    for (const Case& c : values) {
      SCOPED_TRACE(c.label);
      store->write_secret(entry, c.value);  // replaces the previous value
      EXPECT_EQ(store->read_secret(entry), std::optional<std::string>(c.value));
      // The free functions open the same store anew.
      EXPECT_EQ(read_secret(entry), std::optional<std::string>(c.value));
    }
    EXPECT_TRUE(delete_secret(entry));
    EXPECT_EQ(store->read_secret(entry), std::nullopt);
    EXPECT_FALSE(store->delete_secret(entry));
    EXPECT_EQ(store->read_secret(other), std::optional<std::string>("untouched"));
    store->delete_secret(other);
  }
}

TEST_F(CredentialBackends, FileStoreIsPrivateAndNamedForTheAssetRefusal) {
  ScopedEnv env("LUMAVESTA_CREDENTIALS", "file");
  const fs::path file = data_.path() / "credentials.json";
  EXPECT_FALSE(fs::exists(file)) << "nothing is created before the first write";
  EXPECT_EQ(read_secret("deepseek"), std::nullopt);
  EXPECT_FALSE(fs::exists(file));

  write_secret("deepseek", "sk-file-secret");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(data_.path() / "credentials.json.tmp"));

  // A file widened by hand is narrowed again by the next write.
  fs::permissions(file, fs::perms(0644));
  write_secret("custom-default", "sk-second");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_secret("deepseek"), std::optional<std::string>("sk-file-secret"));
  EXPECT_EQ(json::parse(slurp(file)), (json{{"custom-default", "sk-second"}, {"deepseek", "sk-file-secret"}}));

  // A readable temporary that a crash of an older version left behind holds
  // keys: it is never reused, and it goes once it is stale.
  const fs::path stale = data_.path() / "credentials.json.tmp";
  lv::test::spit(stale, R"({"deepseek":"sk-crashed"})");
  fs::permissions(stale, fs::perms(0644));
  timespec old[2];
  ::clock_gettime(CLOCK_REALTIME, &old[0]);
  old[0].tv_sec -= 120;
  old[1] = old[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  write_secret("deepseek", "sk-third");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_secret("deepseek"), std::optional<std::string>("sk-third"));
}

TEST_F(CredentialBackends, FileStoreFailuresNameTheProblemWithoutTheSecret) {
  ScopedEnv env("LUMAVESTA_CREDENTIALS", "file");
  const fs::path file = data_.path() / "credentials.json";
  struct Case {
    const char* label;
    std::string contents;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"deepseek\": \"sk-leaky-secret", "凭据文件损坏: 不是有效的 JSON"},
      {"not an object", "[\"sk-leaky-secret\"]", "凭据文件损坏: 顶层不是对象"},
      {"a value that is not text", "{\"deepseek\": 5, \"x\": \"sk-leaky-secret\"}", "凭据文件损坏: 条目 deepseek 不是文本"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    { std::ofstream(file, std::ios::binary) << c.contents; }
    expect_every_operation_fails(c.text);
    EXPECT_EQ(slurp(file), c.contents) << "a damaged file is never overwritten";
  }

  // A write that cannot land leaves the old file and no temporary behind.
  fs::remove(file);
  write_secret("deepseek", "sk-old");
  try {
    test::ScopedFileSizeLimit full(fs::file_size(file));
    write_secret("deepseek", "sk-new-secret");
    ADD_FAILURE() << "the write should fail";
  } catch (const CredentialError& e) {
    EXPECT_EQ(e.kind(), CredentialError::Kind::Failed);
    EXPECT_TRUE(std::string(e.what()).starts_with("写入凭据文件失败: ")) << e.what();
    EXPECT_EQ(std::string(e.what()).find("sk-new-secret"), std::string::npos);
  }
  EXPECT_EQ(read_secret("deepseek"), std::optional<std::string>("sk-old"));
  for (const auto& n : test::names_in(data_.path())) EXPECT_EQ(n.find(".lv-"), std::string::npos) << n;
}

// A FIFO, or a link out of the data directory, where the file goes: every
// operation fails at once, nothing waits on it, and it stays as it was.
TEST_F(CredentialBackends, FileStoreWaitsOnNothingPlantedThere) {
  ScopedEnv env("LUMAVESTA_CREDENTIALS", "file");
  const fs::path file = data_.path() / "credentials.json";
  const fs::path outside = data_.path().parent_path() / (data_.path().filename().string() + "-keys");
  test::spit(outside / "credentials.json", R"({"deepseek":"sk-elsewhere"})");
  const std::pair<const char*, std::function<void()>> plants[] = {
      {"读取凭据文件失败: 不是普通文件", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"读取凭据文件失败: 这个文件链到了应用数据目录之外",
       [&] { fs::create_symlink(outside / "credentials.json", file); }},
  };
  test::CommandHarness h;
  for (const auto& [text, plant] : plants) {
    SCOPED_TRACE(text);
    plant();
    expect_every_operation_fails(text);
    // The main commands are answered, the one reading a key included.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(h.call("reveal_direct_key", {{"id", "deepseek"}}, std::chrono::seconds(1)).ok);
    EXPECT_TRUE(h.call("list_history", json::object(), std::chrono::seconds(1)).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << "never replaced";
    fs::remove(file);
  }
  EXPECT_EQ(slurp(outside / "credentials.json"), R"({"deepseek":"sk-elsewhere"})");
  fs::remove_all(outside);
}

TEST_F(CredentialBackends, AnUnknownChoiceIsRefusedRatherThanReplaced) {
  ScopedEnv env("LUMAVESTA_CREDENTIALS", "plaintext");
  try {
    write_secret("deepseek", "sk-x");
    ADD_FAILURE() << "an unknown store was accepted";
  } catch (const CredentialError& e) {
    EXPECT_EQ(e.kind(), CredentialError::Kind::Unavailable);
    EXPECT_NE(std::string(e.what()).find("LUMAVESTA_CREDENTIALS"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(data_.path() / "credentials.json"));
}

// Without a Secret Service and without the file opt-in, saving a key fails
// with a clear text, and nothing falls back to a file. Run in a child
// process: the D-Bus connection of this process may already be open.
TEST_F(CredentialBackends, NoSecretServiceMeansAClearFailureAndNoFile) {
  const char* bin = std::getenv("LUMAVESTA_BIN");
  ASSERT_NE(bin, nullptr);
  const std::map<std::string, std::optional<std::string>> env = {
      {"LUMAVESTA_CREDENTIALS", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (data_.path() / "no-bus").string()},
      {"DISPLAY", std::nullopt},
      {"LUMAVESTA_DATA_DIR", data_.path().string()},
  };
  auto r = test::run_process({bin, "invoke", "save_direct_key", R"({"id":"deepseek","apiKey":"sk-nowhere-to-go","clearKey":false})"},
                             env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with("无法打开系统凭据库: 系统中没有可用的 Secret Service 凭据服务（")) << r.out;
  EXPECT_NE(r.out.find("LUMAVESTA_CREDENTIALS=file"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("sk-nowhere-to-go"), std::string::npos);
  EXPECT_FALSE(fs::exists(data_.path() / "credentials.json"));

  // Reading answers "no key" quietly.
  r = test::run_process({bin, "invoke", "get_direct_channel", R"({"id":"deepseek"})"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(json::parse(r.out), (json{{"hasApiKey", false}, {"keyHint", ""}}));
}

// What the desktop's own tools see: items under service=veltrano and
// account={entry}, shared in both directions.
TEST(SecretServiceItems, VisibleToAndFromOtherTools) {
  if (!test::select_test_credentials()) GTEST_SKIP() << "no keyring on the session bus";
  TempDataDir data;
  const std::string entry = "lv-test-shared";
  delete_secret(entry);

  write_secret(entry, "sk-from-lumavesta");
  auto looked_up = test::run_process({"secret-tool", "lookup", "service", "veltrano", "account", entry});
  EXPECT_EQ(looked_up.exit_code, 0);
  EXPECT_EQ(looked_up.out, "sk-from-lumavesta");

  // An item that another tool wrote is read, and replaced rather than
  // shadowed by the next write.
  auto stored = test::run_process(
      {"secret-tool", "store", "--label=other tool", "service", "veltrano", "account", entry}, {}, "  sk-by-hand  ");
  ASSERT_EQ(stored.exit_code, 0);
  EXPECT_EQ(read_secret(entry), std::optional<std::string>("  sk-by-hand  "));
  write_secret(entry, "sk-replaced");
  looked_up = test::run_process({"secret-tool", "lookup", "service", "veltrano", "account", entry});
  EXPECT_EQ(looked_up.out, "sk-replaced");
  EXPECT_EQ(read_secret(entry), std::optional<std::string>("sk-replaced"));

  EXPECT_TRUE(delete_secret(entry));
  looked_up = test::run_process({"secret-tool", "lookup", "service", "veltrano", "account", entry});
  EXPECT_NE(looked_up.exit_code, 0);
  EXPECT_EQ(looked_up.out, "");
}
