#pragma once
// Shared set-up of the robot tests: a private data directory, the command
// table, the real keyring when the session has one, a hand-driven clock and
// one TLS server standing in for the six platform hosts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "platform/credential_env.hpp"
#include "platform/credentials.hpp"
#include "platform/run_process.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

namespace lv::test {

// The clock behind now_ms_i64 in these tests: every reading answers `now`
// and then moves it on by `step` (0: it stands still).
struct FakeClock {
  static std::atomic<std::int64_t>& now() {
    static std::atomic<std::int64_t> v{0};
    return v;
  }
  static std::atomic<std::int64_t>& step() {
    static std::atomic<std::int64_t> v{0};
    return v;
  }
  static std::int64_t read() { return now().fetch_add(step().load()); }

  // A fresh stretch of time, a day after the last one, so rate windows and
  // tokens that earlier tests of this process left behind are stale.
  static void start(std::int64_t step_ms) {
    static std::atomic<std::int64_t> day{0};
    now() = 1'700'000'000'000 + (++day) * 86'400'000;
    step() = step_ms;
    set_clock_for_tests(&FakeClock::read);
  }
  static void stop() { set_clock_for_tests(nullptr); }
  static void advance(std::int64_t ms) { now() += ms; }
};

inline const std::vector<std::string> kPlatformHosts = {"open.feishu.cn",    "open.larksuite.com",
                                                        "open.larkoffice.com", "oapi.dingtalk.com",
                                                        "api.dingtalk.com",    "qyapi.weixin.qq.com"};

// One TLS server answering for every platform host, trusted through
// LUMAVESTA_EXTRA_CA and reached through LUMAVESTA_CONNECT_TO.
class PlatformHosts {
 public:
  PlatformHosts()
      : server_(ca_.issue(kPlatformHosts)),
        connect_to_("LUMAVESTA_CONNECT_TO", server_.connect_to(kPlatformHosts)),
        extra_ca_("LUMAVESTA_EXTRA_CA", ca_.pem_file().string()) {}

  LoopbackServer& server() { return server_; }
  void route(const std::string& path, ScriptedResponse r) { server_.route("POST", path, std::move(r)); }
  void route(const std::string& path, RouteHandler h) { server_.route("POST", path, std::move(h)); }
  // Answers the scripted responses in turn, repeating the last one.
  void route_sequence(const std::string& path, std::vector<ScriptedResponse> answers) {
    auto calls = std::make_shared<std::atomic<std::size_t>>(0);
    server_.route("POST", path, [answers = std::move(answers), calls](const RecordedRequest&) {
      const std::size_t n = calls->fetch_add(1);
      return answers[std::min(n, answers.size() - 1)];
    });
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

 private:
  TestCa ca_;
  LoopbackServer server_;
  ScopedEnv connect_to_;
  ScopedEnv extra_ca_;
};

inline ScriptedResponse json_answer(int status, const std::string& body) {
  return answer(status, {{"Content-Type", "application/json"}}, body);
}

// Standard Base64 of HMAC-SHA256, computed by the openssl command: an oracle
// independent of the code under test.
inline std::string openssl_hmac_base64(const std::string& key, const std::string& message) {
  std::string hexkey;
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : key) {
    hexkey += hex[c >> 4];
    hexkey += hex[c & 15];
  }
  const ProcessResult mac = run_process(
      {"openssl", "mac", "-binary", "-digest", "SHA256", "-macopt", "hexkey:" + hexkey, "HMAC"}, {}, message);
  EXPECT_EQ(mac.exit_code, 0) << "openssl mac failed";
  const ProcessResult b64 = run_process({"openssl", "base64", "-A"}, {}, mac.out);
  EXPECT_EQ(b64.exit_code, 0);
  return b64.out;
}

// MD5 (lower-case hex) and Base64 of a file's bytes, by the openssl command.
inline std::string openssl_md5_hex(const std::filesystem::path& file) {
  const ProcessResult r = run_process({"openssl", "dgst", "-md5", "-r", file.string()});
  EXPECT_EQ(r.exit_code, 0);
  return r.out.substr(0, r.out.find(' '));
}
inline std::string openssl_base64(const std::filesystem::path& file) {
  const ProcessResult r = run_process({"openssl", "base64", "-A", "-in", file.string()});
  EXPECT_EQ(r.exit_code, 0);
  return r.out;
}

// Test base: data directory, command table, credential store, clock.
class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real_keyring_ = select_test_credentials();
    FakeClock::start(clock_step_ms());
  }
  void TearDown() override {
    // Whatever robots a test left, their entries go with them.
    for (const std::string& id : ids_seen_) {
      for (const char* suffix : {":url", ":secret", ":app_secret"}) delete_secret("webhook:" + id + suffix);
    }
    FakeClock::stop();
  }
  // How far each reading moves the clock; tests of the limiter stand still.
  virtual std::int64_t clock_step_ms() const { return 1000; }

  CallResult call(const std::string& name, const json& args) {
    CallResult r = h_.call(name, args, std::chrono::seconds(90));
    if (r.ok && r.value.is_object() && r.value.contains("id")) ids_seen_.push_back(r.value["id"]);
    return r;
  }
  json ok(const std::string& name, const json& args = json::object()) {
    CallResult r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }
  std::string fails(const std::string& name, const json& args = json::object()) {
    CallResult r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " answered " << r.value.dump();
    return r.error;
  }
  // Saves a draft and answers the robot's public view.
  json save(const json& draft) { return ok("save_webhook", json{{"input", draft}}); }
  std::string saved_id(const json& draft) { return save(draft).value("id", ""); }

  std::optional<std::string> stored(const std::string& id, const char* which) {
    return read_secret("webhook:" + id + ":" + which);
  }
  std::filesystem::path store_file() const { return data_.path() / "webhooks.json"; }
  // A file of the data directory with these bytes; answers its path.
  std::string put_file(const std::string& relative, const std::string& bytes) {
    const auto path = data_.path() / relative;
    spit(path, bytes);
    return path.string();
  }
  // Every byte any file of the data directory holds, for secret checks.
  std::string all_file_bytes() const {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data_.path())) {
      if (e.is_regular_file()) all += slurp(e.path());
    }
    return all;
  }

  bool real_keyring_ = false;
  std::vector<std::string> ids_seen_;
  TempDataDir data_;
  CommandHarness h_;
};

}  // namespace lv::test
