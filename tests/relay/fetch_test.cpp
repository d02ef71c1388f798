/*
 * Runs the relay_fetch command against local servers and checks both ends: what the caller gets
 * back and what arrived on the wire. The fixture stores one key for the relay and another for the
 * official channel, and tests point channel.json at their server before fetching. An HTTP status,
 * whatever its value, counts as an answer; errors are left for refused input, transport failures
 * and oversized bodies. Request and connection counts matter as much as texts, since they show
 * whether something was sent, or sent twice.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.hpp"
#include "platform/credential_env.hpp"
#include "platform/credentials.hpp"
#include "relay/channel.hpp"
#include "relay/raw_server.hpp"
#include "support/command_harness.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

using namespace lv;
using lv::test::CallResult;
using lv::test::LoopbackServer;
using lv::test::RawServer;
using lv::test::ScriptedResponse;

namespace {

using lv::test::answer;

// The two keys differ so that an Authorization header tells which entry was used.
const std::string kRelayKey = "sk-relay-test-key-42";
const std::string kOfficialKey = "sk-official-test-key-7";

// The Base64 text is passed through unchecked, which lets the refusal cases supply malformed
// contents.
json form_file(const std::string& field, const std::string& name, const std::string& mime, const std::string& b64) {
  return json{{"field", field}, {"filename", name}, {"mimeType", mime}, {"contentsBase64", b64}};
}

}  // namespace

// Fixture that plants both keys before each test and removes them afterwards, so no test depends
// on another's store. It writes no channel.json: a test that uses the relay calls use_base()
// first, otherwise the fetch fails because no base URL is configured.
class RelayFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    test::select_test_credentials();
    // The blanks and the newline are there so that each check for "Bearer " plus kRelayKey also
    // shows the key being trimmed on use. An untrimmed newline would break the header.
    write_secret("custom-default", "  " + kRelayKey + "\n");
    write_secret("deepseek", kOfficialKey);
  }
  void TearDown() override {
    delete_secret("custom-default");
    delete_secret("deepseek");
  }
  // Writes the config without going through save_channel, and leaves the other fields at their
  // defaults. Calling it again replaces the base URL, which the table tests do for each row.
  void use_base(const std::string& base_url) {
    ChannelConfig c;
    c.base_url = base_url;
    write_channel_config(c);
  }
  CallResult fetch(json args) { return h_.call("relay_fetch", args, std::chrono::seconds(60)); }

  test::TempDataDir data_;
  test::CommandHarness h_;
};

TEST_F(RelayFetch, SendsKeyAcceptAndSortedCompactJson) {
  LoopbackServer server;
  server.route("POST", "/v1/chat/completions", answer(200, {{"Content-Type", "application/json"}}, "{\"id\":\"r1\"}"));
  // The base ends in a slash and the path has none; the target below must still contain exactly
  // one between them. Other tests cover a path with its own leading slash.
  use_base(server.base_url() + "/v1/");
  const json body = json::parse(R"({"model":"m","messages":[{"role":"user","content":"你好","meta":{"z":1,"b":[{"y":2,"a":3}]}}],"stream":false})");
  // A null channel selects the relay, the same as leaving the argument out.
  const CallResult r = fetch({{"method", "POST"}, {"path", "chat/completions"}, {"body", body}, {"channel", nullptr}});
  ASSERT_TRUE(r.ok) << r.error;
  // bodyText is the raw text even when the answer is JSON; parsing is left to the caller.
  EXPECT_EQ(r.value, (json{{"status", 200}, {"bodyText", "{\"id\":\"r1\"}"}}));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kRelayKey);
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Object keys come out sorted at each depth, including objects inside arrays ("y","a" becomes
  // "a","y"), while the arrays keep their order. There is no added whitespace, and the Chinese
  // text goes out as UTF-8, not as escapes.
  EXPECT_EQ(reqs[0].body,
            R"({"messages":[{"content":"你好","meta":{"b":[{"a":3,"y":2}],"z":1},"role":"user"}],"model":"m","stream":false})");
}

TEST_F(RelayFetch, MethodsWithoutABodySendNoContentType) {
  LoopbackServer server;
  for (const char* m : {"GET", "POST", "DELETE", "get", "PROPFIND"}) {
    server.route(m, "/v1/models", answer(200, {}, "[]"));
  }
  use_base(server.base_url() + "/v1");
  for (const char* m : {"GET", "POST", "DELETE", "get", "PROPFIND"}) {
    SCOPED_TRACE(m);
    // No body argument is given, so even POST must go out without a Content-Type.
    const CallResult r = fetch({{"method", m}, {"path", "/models"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["status"], 200);
    // The server keeps the requests of earlier rounds, so the newest one is this round's.
    const auto last = server.requests().back();
    EXPECT_EQ(last.method, m) << "the method goes out as given, case included";
    EXPECT_EQ(last.header("Content-Type"), std::nullopt);
    EXPECT_EQ(last.body, "");
  }
}

TEST_F(RelayFetch, EveryStatusIsAnAnswerAndBodiesAreDecodedLossily) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // In the lossy row the explicit length 12 covers "ok ", two bytes invalid in UTF-8, " end " and
  // the first two bytes of a three-byte character. The invalid bytes become one replacement
  // character each; the cut-off sequence becomes a single one for both its bytes.
  const std::vector<Case> cases = {
      {429, R"({"error":{"message":"rate limited"}})", R"({"error":{"message":"rate limited"}})"},
      {500, "upstream exploded", "upstream exploded"},
      {204, "", ""},
      {200, std::string("ok \xff\xfe end \xe4\xbd", 12), "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD"},
      {401, "中文错误", "中文错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh server per row starts the request count at zero, which the retry check below relies
    // on.
    LoopbackServer server;
    server.route("POST", "/images/generations", answer(c.status, {}, c.body));
    use_base(server.base_url());
    const CallResult r = fetch({{"method", "POST"}, {"path", "/images/generations"}, {"body", {{"n", 1}}}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, (json{{"status", c.status}, {"bodyText", c.text}}));
    EXPECT_EQ(server.requests().size(), 1u) << "a status is never retried";
  }
}

TEST_F(RelayFetch, FormsGoOutFieldsByNameThenFilesInOrder) {
  LoopbackServer server;
  server.route("POST", "/v1/images/edits", answer(200, {}, "{}"));
  use_base(server.base_url() + "/v1");
  // The length is spelled out because the data contains a zero byte, at which a plain literal
  // would be cut.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\x01", 10);
  const std::string jpg = "\xff\xd8\xff\xe0 jpeg bytes";
  // The fields are listed out of order on purpose of the sorting check. The files try the
  // tolerated variations: a MIME type with outer blanks, one with a quoted parameter, a blank one,
  // and Base64 followed by a newline. The unknown member "ignored" must not cause an error.
  const json form = {
      {"fields", {{"prompt", "一只猫"}, {"model", "gpt-image-1"}, {"n", "1"}}},
      {"files",
       {form_file("image", "image-0.png", " image/png ", base64_encode(png) + "\n"),
        form_file("image", "image-1.jpg", "image/jpeg; q=\"a b\"", base64_encode(jpg)),
        form_file("mask", "mask.bin", "   ", base64_encode("m"))}},
      {"ignored", true},
  };
  // A null body next to a form counts as no body, so this is not the refused mix of JSON and form.
  const CallResult r = fetch({{"method", "POST"}, {"path", "/images/edits"}, {"body", nullptr}, {"form", form}});
  ASSERT_TRUE(r.ok) << r.error;
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kRelayKey);
  const auto& parts = reqs[0].parts;
  ASSERT_EQ(parts.size(), 6u);
  // Fields are sorted by name. Files keep the order given, so two parts may share the name "image"
  // and the receiver can still tell first from second.
  const std::vector<std::string> names = {"model", "n", "prompt", "image", "image", "mask"};
  for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i].name, names[i]) << i;
  EXPECT_EQ(parts[0].data, "gpt-image-1");
  EXPECT_EQ(parts[2].data, "一只猫");
  // Plain fields carry neither a filename nor a type of their own; either would make them look
  // like files to a server.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(parts[i].filename, std::nullopt);
    EXPECT_EQ(parts[i].content_type, std::nullopt);
  }
  EXPECT_EQ(parts[3].filename, "image-0.png");
  EXPECT_EQ(parts[3].content_type, "image/png");
  EXPECT_EQ(parts[3].data, png);
  EXPECT_EQ(parts[4].content_type, "image/jpeg; q=\"a b\"");
  EXPECT_EQ(parts[4].data, jpg);
  // A blank MIME type falls back to the generic binary type instead of being refused.
  EXPECT_EQ(parts[5].content_type, "application/octet-stream");
  EXPECT_EQ(parts[5].data, "m");
}

// All rows share one server, so the single count after the loop proves that none of them sent a
// request, whatever stage refused it.
TEST_F(RelayFetch, BadInputIsRefusedBeforeAnythingIsSent) {
  LoopbackServer server;
  server.route("POST", "/x", answer(200, {}, "{}"));
  use_base(server.base_url());
  const std::string ok64 = base64_encode("abcd");  // "YWJjZA=="
  auto with_files = [](json files) { return json{{"fields", json::object()}, {"files", std::move(files)}}; };
  struct Case {
    const char* label;
    json args;
    std::string error;
  };
  // Three rows break Base64 in one way each: a newline inside the text, 6 characters where a
  // multiple of four is needed, and "-_-_", which has a valid length but the wrong alphabet. A
  // newline at the end is accepted, as the form test shows. JSON and form together are refused
  // even when the form is empty.
  const std::vector<Case> cases = {
      {"JSON and form together",
       {{"method", "POST"}, {"path", "/x"}, {"body", {{"a", 1}}}, {"form", with_files(json::array())}},
       "不能同时发送 JSON 和表单"},
      {"empty method", {{"method", ""}, {"path", "/x"}}, "不支持的 HTTP 方法"},
      {"blank in the method", {{"method", "PO ST"}, {"path", "/x"}}, "不支持的 HTTP 方法"},
      {"line break in the method", {{"method", "POST\r\nX-Evil: 1"}, {"path", "/x"}}, "不支持的 HTTP 方法"},
      {"line break inside Base64",
       {{"method", "POST"}, {"path", "/x"}, {"form", with_files({form_file("f", "a", "image/png", "YWJj\nZA==")})}},
       "表单图片不是合法的 base64"},
      {"missing padding",
       {{"method", "POST"}, {"path", "/x"}, {"form", with_files({form_file("f", "a", "image/png", "YWJjZA")})}},
       "表单图片不是合法的 base64"},
      {"URL-safe alphabet",
       {{"method", "POST"}, {"path", "/x"}, {"form", with_files({form_file("f", "a", "image/png", "-_-_")})}},
       "表单图片不是合法的 base64"},
      {"a MIME type without subtype",
       {{"method", "POST"}, {"path", "/x"}, {"form", with_files({form_file("f", "a", "image", ok64)})}},
       "builder error"},
      {"a MIME type with a bad parameter",
       {{"method", "POST"}, {"path", "/x"}, {"form", with_files({form_file("f", "a", "image/png; =x", ok64)})}},
       "builder error"},
      {"a form without files",
       {{"method", "POST"}, {"path", "/x"}, {"form", {{"fields", json::object()}}}},
       "invalid args `form` for command `relay_fetch`: missing field `files`"},
      {"a field that is not text",
       {{"method", "POST"}, {"path", "/x"}, {"form", {{"fields", {{"n", 1}}}, {"files", json::array()}}}},
       "invalid args `form` for command `relay_fetch`: invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const CallResult r = fetch(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(server.requests().size(), 0u);

  // Resolution failures come first and pass through unchanged.
  std::filesystem::remove(data_.path() / "channel.json");
  // These arguments are wrong twice over, with an empty method and both body kinds, so getting the
  // base URL text proves that the channel is resolved before the rest is examined.
  EXPECT_EQ(fetch({{"method", ""}, {"path", "/x"}, {"body", {{"a", 1}}}, {"form", with_files(json::array())}}).error,
            "尚未配置 Base URL");
}

// The limit applies to decoded bytes summed over the files: 52428800 is 50 * 1024 * 1024. Two
// halves of 26214400 bytes just fit, although their Base64 text is about 69.9 million characters.
// One byte more in the second file gives 52428801 and is refused.
TEST_F(RelayFetch, FormFilesMayTotalFiftyMebibytesAndNotOneByteMore) {
  LoopbackServer server;
  server.route("POST", "/edits", answer(200, {}, "{}"));
  use_base(server.base_url());
  const std::size_t limit = 52428800;
  const std::string first(limit / 2, 'a');
  const std::string at_limit = base64_encode(std::string(limit - first.size(), 'b'));
  const std::string over = base64_encode(std::string(limit - first.size() + 1, 'b'));
  const std::string first64 = base64_encode(first);

  // Neither file comes near the limit alone, so a check per file would let this request through.
  CallResult r = fetch({{"method", "POST"},
                        {"path", "/edits"},
                        {"form", {{"fields", json::object()},
                                  {"files", {form_file("image", "image-0.png", "image/png", first64),
                                             form_file("image", "image-1.png", "image/png", over)}}}}});
  EXPECT_EQ(r.error, "参考图总体积超过 50MB 上限");
  EXPECT_EQ(server.requests().size(), 0u);

  r = fetch({{"method", "POST"},
             {"path", "/edits"},
             {"form", {{"fields", json::object()},
                       {"files", {form_file("image", "image-0.png", "image/png", first64),
                                  form_file("image", "image-1.png", "image/png", at_limit)}}}}});
  ASSERT_TRUE(r.ok) << r.error;
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].parts.size(), 2u);
  // Counting what arrived shows that the accepted upload was not shortened.
  EXPECT_EQ(reqs[0].parts[0].data.size() + reqs[0].parts[1].data.size(), limit);
}

// The first attempt is repeated at once only when it failed before any
// answer came back.
TEST_F(RelayFetch, RetriesOnceOnlyForTransportFailuresBeforeTheHead) {
  // Content-Length 9 matches "second ok" exactly, so this answer is complete.
  const std::string ok_response = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nsecond ok";
  struct Case {
    const char* label;
    // Runs for each accepted connection; conn counts from 1, which lets a script treat the first
    // attempt and the retry differently.
    std::function<void(int conn, int fd)> script;
    int connections;
    std::string outcome;  // "ok:<body>" or the start of the error text
  };
  const std::vector<Case> cases = {
      {"reset before any answer, then an answer",
       [&](int conn, int fd) {
         // Reading the request first makes the failure happen after sending, not while connecting.
         RawServer::read_request(fd);
         if (conn == 1) return RawServer::reset(fd);
         RawServer::write_all(fd, ok_response);
       },
       2, "ok:second ok"},
      {"closed without an answer, then an answer",
       [&](int conn, int fd) {
         RawServer::read_request(fd);
         // The first connection ends with nothing written, so the client sees a close where the
         // status line should be.
         if (conn > 1) RawServer::write_all(fd, ok_response);
       },
       2, "ok:second ok"},
      {"reset twice: the second failure is the answer",
       [](int, int fd) {
         RawServer::read_request(fd);
         RawServer::reset(fd);
       },
       2, "request to http://127.0.0.1:"},
      {"closed right after the head: no second attempt",
       [](int, int fd) {
         RawServer::read_request(fd);
         // The head promises 100 bytes and none follow. Once a head has arrived the request has
         // been answered, so repeating it could run a POST twice.
         RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
       },
       1, "request to http://127.0.0.1:"},
      {"reset right after the head: no second attempt",
       [](int, int fd) {
         RawServer::read_request(fd);
         RawServer::write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\n\r\n");
         // Let the head be read before the reset discards it.
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         RawServer::reset(fd);
       },
       1, "request to http://127.0.0.1:"},
      {"reset in the middle of the body: no second attempt",
       [](int, int fd) {
         RawServer::read_request(fd);
         // Only the 7 bytes of "partial" out of 100 are sent before the reset.
         RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
         RawServer::reset(fd);
       },
       1, "request to http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row needs its own server, because accepted() has to count this row's connections alone.
    RawServer server(c.script);
    use_base(server.base_url());
    const CallResult r = fetch({{"method", "POST"}, {"path", "/chat"}, {"body", {{"a", 1}}}});
    if (c.outcome.starts_with("ok:")) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.value["bodyText"], c.outcome.substr(3));
    } else {
      ASSERT_FALSE(r.ok);
      EXPECT_TRUE(r.error.starts_with(c.outcome)) << r.error;
      // The message contains the request's address, so it is also checked for the key.
      EXPECT_EQ(r.error.find(kRelayKey), std::string::npos);
    }
    // A failure after one attempt and one after two start with the same text; only the connection
    // count tells them apart.
    EXPECT_EQ(server.accepted(), c.connections);
  }
}

TEST_F(RelayFetch, UnreachableEndpointsAreNamedByTheirLabel) {
  use_base("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/v1");
  // The key is placed in the query on purpose: a message that quoted the full address would reveal
  // it.
  CallResult r = fetch({{"method", "GET"}, {"path", "/models?key=" + kRelayKey}});
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("连不上中转站；")) << r.error;
  EXPECT_EQ(r.error.find(kRelayKey), std::string::npos) << r.error;

  // Sends connections meant for the official host and port to a closed local port, so the fixed
  // endpoint can fail without touching the network.
  test::ScopedEnv to("LUMAVESTA_CONNECT_TO", "api.deepseek.com:443:127.0.0.1:" + std::to_string(test::closed_port()));
  r = fetch({{"method", "POST"}, {"path", "/chat/completions"}, {"channel", "deepseek"}});
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("连不上DeepSeek 官方；")) << r.error;
}

TEST_F(RelayFetch, OfficialChannelUsesItsFixedEndpointAndKey) {
  test::TestCa ca;
  // The certificate must be issued for the official host name, since the client still checks that
  // name although the connection is redirected to this server. The extra CA setting below makes
  // the issuer acceptable.
  LoopbackServer server(ca.issue({"api.deepseek.com"}));
  server.route("POST", "/chat/completions", answer(200, {}, "{\"official\":true}"));
  test::ScopedEnv to("LUMAVESTA_CONNECT_TO", "api.deepseek.com:443:127.0.0.1:" + std::to_string(server.port()));
  test::ScopedEnv extra("LUMAVESTA_EXTRA_CA", ca.pem_file().string());
  use_base("ftp://never-used");  // the official channel does not read channel.json
  const CallResult r = fetch({{"method", "POST"}, {"path", "chat/completions"}, {"body", {{"model", "deepseek-chat"}}},
                              {"channel", "deepseek"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["bodyText"], "{\"official\":true}");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer " + kOfficialKey);
  // Host carries the official name without the local port, so the redirection changes only where
  // the connection goes, not the request.
  EXPECT_EQ(server.requests()[0].header("Host"), "api.deepseek.com");
}

// Follows one redirect per row and looks at the last hop. The key may stay when scheme and host
// are unchanged, and must be dropped when the host name changes or when TLS gives way to plain
// HTTP.
TEST_F(RelayFetch, TheKeyNeverFollowsARedirectToAnotherHostOrToPlainHttp) {
  test::TestCa ca;
  LoopbackServer plain;
  LoopbackServer tls(ca.issue({"127.0.0.1"}));
  test::ScopedEnv extra("LUMAVESTA_EXTRA_CA", ca.pem_file().string());
  plain.route("GET", "/final", answer(200, {}, "plain final"));
  tls.route("GET", "/final", answer(200, {}, "tls final"));
  // The same server under another name. Hosts are compared as written, so localhost counts as a
  // different host even though both names lead to one machine.
  const std::string localhost_plain = "http://localhost:" + std::to_string(plain.port());
  plain.route("GET", "/same-host", answer(302, {{"Location", plain.base_url() + "/final"}}, ""));
  plain.route("GET", "/other-host", answer(302, {{"Location", localhost_plain + "/final"}}, ""));
  tls.route("GET", "/to-plain", answer(302, {{"Location", plain.base_url() + "/final"}}, ""));
  struct Case {
    std::string base;
    std::string path;
    LoopbackServer* final_server;
    // Whether the request that reaches /final should still carry an Authorization header.
    bool key_on_final;
  };
  const std::vector<Case> cases = {
      {plain.base_url(), "/same-host", &plain, true},
      {plain.base_url(), "/other-host", &plain, false},
      {tls.base_url(), "/to-plain", &plain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    use_base(c.base);
    const CallResult r = fetch({{"method", "GET"}, {"path", c.path}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["status"], 200);
    const auto reqs = c.final_server->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().path, "/final");
    // The plain server collects requests across rows, so the last entry is the hop of this row. On
    // a mismatch the header value is printed.
    EXPECT_EQ(reqs.back().header("Authorization").has_value(), c.key_on_final)
        << reqs.back().header("Authorization").value_or("");
  }
}

TEST_F(RelayFetch, AnAnswerBodyIsBoundedInMemory) {
  LoopbackServer server;
  const std::size_t limit = 256u * 1024 * 1024;
  // One byte above 256 * 1024 * 1024 = 268435456, the smallest body that has to be refused.
  server.route("GET", "/huge", answer(200, {}, std::string(limit + 1, 'x')));
  use_base(server.base_url());
  // Calls the harness directly because fetch() fixes the duration at 60 seconds, and this body
  // gets 120.
  const CallResult r = h_.call("relay_fetch", {{"method", "GET"}, {"path", "/huge"}}, std::chrono::seconds(120));
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.error.find("response body exceeds 268435456 bytes"), std::string::npos) << r.error;
  // The refusal comes after the head has arrived, so it must not set off a second download.
  EXPECT_EQ(server.requests().size(), 1u);
}
