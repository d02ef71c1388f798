#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <fstream>

#include "shell/common/asset_protocol.hpp"
#include "support/command_harness.hpp"

namespace fs = std::filesystem;

namespace lv::shell {
namespace {

std::string enc(const fs::path& p) {
  char* e = curl_easy_escape(nullptr, p.c_str(), static_cast<int>(p.string().size()));
  std::string out(e);
  curl_free(e);
  return out;
}

class AssetProtocolTest : public ::testing::Test {
 protected:
  AssetProtocolTest() : h(true) {
    data = tmp.path();
    outside = fs::path(tmp.path().string() + "-outside");
    fs::create_directories(data / "outputs");
    fs::create_directories(outside);
    std::ofstream(data / "outputs" / "img.png") << "0123456789";
    std::ofstream(data / "lan-state.json") << "{}";
    std::ofstream(data / "credentials.json") << "{}";
    std::ofstream(outside / "x.txt") << "secret";
    fs::create_symlink(outside / "x.txt", data / "outputs" / "link.txt");
  }
  ~AssetProtocolTest() override { fs::remove_all(outside); }
  test::TempDataDir tmp;
  test::CommandHarness h;
  fs::path data, outside;
};

TEST_F(AssetProtocolTest, RefusesWhatLiesOutsideTheScopeOrIsSecret) {
  fs::create_directories(data / "real");
  std::ofstream(data / "real" / "in.png") << "inside";
  fs::create_symlink("real", data / "linked");                  // a folder linked inside
  ASSERT_EQ(::mkfifo((data / "outputs" / "fifo.png").c_str(), 0600), 0);
  struct Case {
    std::string encoded;
    int status;
  } cases[] = {
      {enc(data / "outputs" / "img.png"), 200},
      {enc(data / "linked" / "in.png"), 200},                      // a link inside is followed
      {enc(data / "outputs" / "fifo.png"), 404},                   // never waited on
      {enc(data / "outputs" / ".." / "outputs" / "img.png"), 403},  // ".." is refused outright
      {enc(data / "outputs" / "link.txt"), 403},                     // symlink leading out
      {enc(outside / "x.txt"), 403},
      {enc(data / "lan-state.json"), 403},
      {enc(data / "credentials.json"), 403},
      {enc(data / "outputs" / "none.png"), 404},
      {enc(data / "outputs"), 404},                                  // a directory
      {"outputs%2Fimg.png", 403},                                    // relative
      {enc(data / "outputs" / "img.png") + "%00", 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_asset(h.ctx(), c.encoded, std::nullopt).status, c.status) << c.encoded;
  }
  auto ok = resolve_asset(h.ctx(), enc(data / "outputs" / "img.png"), std::nullopt);
  EXPECT_EQ(ok.mime, "image/png");
  EXPECT_EQ(ok.length, 10u);
  // What is served is the file judged: the answer holds it open, and a file
  // put in its place afterwards is not what goes out.
  fs::remove(data / "outputs" / "img.png");
  std::ofstream(data / "outputs" / "img.png") << "replaced!!";
  char head[10];
  ASSERT_EQ(::pread(ok.fd->get(), head, sizeof head, 0), 10);
  EXPECT_EQ(std::string(head, 10), "0123456789");

  // A root added at run time (the library) widens the scope.
  h.ctx().asset_scope().allow_root(outside);
  EXPECT_EQ(resolve_asset(h.ctx(), enc(outside / "x.txt"), std::nullopt).status, 200);
}

// Key files stay unserved under any other name: their temporaries and
// backups beside them, hard and symbolic links, in the data directory or in
// a root added for the library.
TEST_F(AssetProtocolTest, KeyFilesAreRefusedUnderEveryName) {
  h.ctx().asset_scope().allow_root(outside);
  for (const char* name : {"credentials.json.tmp", "credentials.json.lv-0123456789ab.tmp",
                           "credentials.broken-20240101-000000.json", "lan-state.json.old",
                           "lan-state.broken-20240101-000000.json"}) {
    std::ofstream(data / name) << "{\"deepseek\":\"sk-x\"}";
  }
  fs::create_hard_link(data / "credentials.json", data / "outputs" / "pic.png");
  fs::create_hard_link(data / "lan-state.json", outside / "state.png");
  fs::create_symlink(data / "credentials.json", outside / "link.png");
  std::ofstream(data / "outputs" / "credentials.json.png") << "an image";  // beside the key file only
  std::ofstream(data / "credentialsjson") << "no dot";
  struct Case {
    fs::path file;
    int status;
  } cases[] = {
      {data / "credentials.json.tmp", 403},
      {data / "credentials.json.lv-0123456789ab.tmp", 403},
      {data / "credentials.broken-20240101-000000.json", 403},
      {data / "lan-state.json.old", 403},
      {data / "lan-state.broken-20240101-000000.json", 403},
      {data / "outputs" / "pic.png", 403},
      {outside / "state.png", 403},
      {outside / "link.png", 403},
      {data / "outputs" / "credentials.json.png", 200},
      {data / "credentialsjson", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_asset(h.ctx(), enc(c.file), std::nullopt).status, c.status) << c.file;
  }
}

// A key file that is itself a link to a file elsewhere: that file, in a
// root added for the library, is refused by its own path.
TEST_F(AssetProtocolTest, AKeyFileLinkedElsewhereIsRefusedByItsTargetsPath) {
  h.ctx().asset_scope().allow_root(outside);
  for (const char* key : {"credentials.json", "lan-state.json"}) {
    const fs::path target = outside / (std::string(key) + ".png");
    fs::rename(data / key, target);
    fs::create_symlink(target, data / key);
    EXPECT_EQ(resolve_asset(h.ctx(), enc(target), std::nullopt).status, 403) << key;
    EXPECT_EQ(resolve_asset(h.ctx(), enc(data / key), std::nullopt).status, 403) << key;
  }
  std::ofstream(outside / "beside.png") << "an image";
  EXPECT_EQ(resolve_asset(h.ctx(), enc(outside / "beside.png"), std::nullopt).status, 200);
}

TEST_F(AssetProtocolTest, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::uint64_t offset, length;
    std::string content_range;
  } cases[] = {
      {"bytes=0-3", 206, 0, 4, "bytes 0-3/10"},
      {"bytes=4-", 206, 4, 6, "bytes 4-9/10"},
      {"bytes=-3", 206, 7, 3, "bytes 7-9/10"},
      {"bytes=5-100", 206, 5, 5, "bytes 5-9/10"},
      {"bytes=10-", 416, 0, 0, "bytes */10"},
      {"bytes=0-1,4-5", 200, 0, 10, ""},  // several ranges: the whole file
      {"items=0-1", 200, 0, 10, ""},
      {"bytes=3-1", 200, 0, 10, ""},
  };
  for (const auto& c : cases) {
    auto a = resolve_asset(h.ctx(), enc(data / "outputs" / "img.png"), c.range);
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.offset, c.offset) << c.range;
    EXPECT_EQ(a.length, c.length) << c.range;
    EXPECT_EQ(a.content_range, c.content_range) << c.range;
  }
}

}  // namespace
}  // namespace lv::shell
