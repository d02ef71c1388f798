/*
 * Exercises two ways an image reaches the disk: fetched over HTTP into an outputs folder, and
 * written from base64 over a file that already exists. Both fixtures hold a temporary data folder
 * and a harness that calls commands by name; the download fixture adds a loopback server, whose
 * routes have to be set before the call that fetches them. Tests that need their own time or size
 * limit run download_to_outputs through run_sync instead, and there a failure arrives as a thrown
 * CommandError rather than as text in the call's result. The folder is then read back, so a
 * leftover temporary or a damaged older file shows up as well as a wrong answer.
 */
#include "store/downloads.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "core/errors.hpp"
#include "net/http_client.hpp"
#include "support/command_harness.hpp"
#include "support/file_limit.hpp"
#include "support/file_util.hpp"
#include "support/loopback_server.hpp"
#include "support/run_sync.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

using test::slurp;
using test::spit;
using test::names_in;

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::ScriptedResponse;

const std::string kJpeg("\xFF\xD8\xFF\xE0jpeg-body", 13);
// The length is given because the bytes contain NULs: built from the literal alone, the string
// would end after the 8-byte signature instead of holding all 16 bytes.
const std::string kPng("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
const std::string kPngHead4("\x89PNGxxxxxxx", 11);  // enough for a download, not for an overwrite
const std::string kGif("GIF89a....");
const std::string kWebp("RIFF\x10\0\0\0WEBPVP8 ", 16);
const std::string kHtml("<html>not found</html>");

// Port 0 lets the system pick a free port. The acceptor closes on return, so nothing listens on
// that number any more and a connection to it should be refused.
unsigned short closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

class DownloadTest : public ::testing::Test {
 protected:
  fs::path outputs() const { return dir.path() / "outputs"; }
  // Declared before the harness, so the folder exists before the harness is built and is destroyed
  // after it.
  test::TempDataDir dir;
  test::CommandHarness h;
  LoopbackServer server;
};

TEST_F(DownloadTest, NamesTheFileAfterTheBytes) {
  // The body's leading bytes choose the extension, and the suggested one stays if it already fits,
  // whatever its case: a.JPEG is kept, while gen-1-1.png with JPEG bytes becomes gen-1-1.jpg. Only
  // the last extension is swapped, so t.tar.gz turns into t.tar.webp. A slash becomes an
  // underscore when the name is kept (a_b.png), but the part before it is dropped when the
  // extension changes (b.jpg).
  struct Case {
    std::string suggested;
    int status;
    std::string body;
    std::string stored;
  } cases[] = {
      {"gen-1-1.png", 200, kJpeg, "gen-1-1.jpg"},
      {"a.JPEG", 200, kJpeg, "a.JPEG"},
      {"b.jpg", 200, kJpeg, "b.jpg"},
      {"wm-5.bin", 200, kPng, "wm-5.png"},
      {"short.gif", 200, kPngHead4, "short.png"},
      {"x.png", 404, kHtml, "x.png"},  // any status is stored
      {"a/b.png", 200, kPng, "a_b.png"},
      {"a/b.png", 200, kJpeg, "b.jpg"},
      {"", 200, kGif, "image.gif"},
      {".hidden", 200, kWebp, ".hidden.webp"},
      {"t.tar.gz", 200, kWebp, "t.tar.webp"},
      {"q:1.png", 200, "ab", "q_1.png"},  // too short for any type
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested + " -> " + c.stored);
    std::string path = "/img" + std::to_string(n++);
    // Every response claims image/png, even for JPEG, GIF or WebP bytes, so a name taken from the
    // header would fail these cases.
    server.route("GET", path, ScriptedResponse{c.status, {{"Content-Type", "image/png"}}, c.body});
    auto r = h.call("download_to_local", {{"url", server.base_url() + path}, {"suggestedName", c.suggested}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, (outputs() / c.stored).string());
    EXPECT_EQ(slurp(outputs() / c.stored), c.body);
  }
  // Only the stored files: no temporaries.
  for (const auto& name : names_in(outputs())) {
    EXPECT_FALSE(name.ends_with(".part")) << name;
  }
}

TEST_F(DownloadTest, LargeBodiesStreamToDiskAndReplaceOlderFiles) {
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) ^ (i >> 11));
  // The PNG signature at the front keeps the stored name at same.png, so both downloads land on
  // one file.
  big.replace(0, kPng.size(), kPng);
  server.route("GET", "/big", ScriptedResponse{200, {}, big});
  server.route("GET", "/small", ScriptedResponse{200, {}, kPng});
  // The large body goes first: if the 16-byte one were written over it without truncation, the old
  // tail would remain and the comparison would fail.
  for (const char* path : {"/big", "/small"}) {
    auto r = h.call("download_to_local", {{"url", server.base_url() + path}, {"suggestedName", "same.png"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(slurp(outputs() / "same.png") == (std::string(path) == "/big" ? big : kPng));
  }
  EXPECT_EQ(names_in(outputs()), std::vector<std::string>{"same.png"});
}

TEST_F(DownloadTest, RefusesOtherSchemesBeforeAnyRequest) {
  // The scheme is matched exactly, so upper-case letters or a leading space are refused too.
  for (std::string url : {"ftp://127.0.0.1/a.png", "HTTPS://127.0.0.1/a.png", "Http://x/a.png",
                          "file:///etc/passwd", " https://127.0.0.1/a.png", ""}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(h.call("download_to_local", {{"url", url}, {"suggestedName", "a.png"}}).error,
              "只允许下载 http/https 图片");
  }
  // The refusal comes before the outputs folder is even created.
  EXPECT_FALSE(fs::exists(outputs()));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, TransportFailuresNameTheRelayAndLeaveNothing) {
  auto r = h.call("download_to_local",
                  {{"url", "http://127.0.0.1:" + std::to_string(closed_port()) + "/a.png"},
                   {"suggestedName", "a.png"}});
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("连不上中转站")) << r.error;

  ScriptedResponse stall;
  stall.stall = true;
  server.route("GET", "/stall", stall);
  // The command's own 120 s, shortened through its body's limits.
  try {
    test::run_sync(h.runtime(), download_to_outputs(h.runtime(), http_client(),
                                                    server.base_url() + "/stall", "s.png",
                                                    DownloadLimits{300ms, 1 << 20}));
    ADD_FAILURE() << "the stalled download succeeded";
  } catch (const CommandError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("中转站长时间没有响应（超时）")) << e.what();
  }
  EXPECT_TRUE(names_in(outputs()).empty());
}

TEST_F(DownloadTest, BodiesOverTheLimitAreRefused) {
  // The limit is inclusive: 1,048,576 bytes are stored and 1,048,577 are refused.
  const std::uint64_t limit = 1 << 20;
  std::string exact(limit, 'x');
  server.route("GET", "/exact", ScriptedResponse{200, {}, exact});
  server.route("GET", "/over", ScriptedResponse{200, {}, exact + "y"});
  auto fetch = [&](const char* path) {
    return test::run_sync(h.runtime(), download_to_outputs(h.runtime(), http_client(),
                                                           server.base_url() + path, "f.bin",
                                                           DownloadLimits{10s, limit}));
  };
  EXPECT_EQ(fetch("/exact"), (outputs() / "f.bin").string());
  EXPECT_EQ(fs::file_size(outputs() / "f.bin"), limit);
  try {
    fetch("/over");
    ADD_FAILURE() << "an oversized body was stored";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "文件超过 1MB");
  }
  // Both downloads use the name f.bin, so the refused one must leave the earlier file in place at
  // its full size and add no second file.
  EXPECT_EQ(names_in(outputs()), std::vector<std::string>{"f.bin"});
  EXPECT_EQ(fs::file_size(outputs() / "f.bin"), limit);
}

TEST(DownloadNames, MagicBytesOfBothCommands) {
  // The two commands recognise types differently. A download accepts the first four PNG bytes,
  // while an overwrite wants all eight of the signature; GIF counts for downloads alone; and JPEG
  // is "jpg" for one and "jpeg" for the other.
  struct Case {
    std::string bytes;
    std::optional<std::string> download;
    std::optional<std::string> overwrite;
  } cases[] = {
      {kJpeg, "jpg", "jpeg"},
      {"\xFF\xD8\xFF", "jpg", "jpeg"},
      {"\xFF\xD8", std::nullopt, std::nullopt},
      {kPng, "png", "png"},
      {std::string("\x89PNG\r\n\x1A\n", 8), "png", "png"},
      {kPngHead4, "png", std::nullopt},
      {"\x89PN", std::nullopt, std::nullopt},
      {kGif, "gif", std::nullopt},
      {kWebp, "webp", "webp"},
      {"RIFF\x10\0\0\0WAVE", std::nullopt, std::nullopt},
      {"RIFF\x10\0\0\0WEB", std::nullopt, std::nullopt},
      {kHtml, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(download_image_type(c.bytes), c.download);
    EXPECT_EQ(overwrite_image_type(c.bytes), c.overwrite);
  }
}

// ---- image_overwrite ------------------------------------------------------------------

class OverwriteTest : public ::testing::Test {
 protected:
  OverwriteTest() {
    folder = dir.path() / "edit";
    fs::create_directories(folder);
  }
  test::CallResult overwrite(const std::string& path, const std::string& contents_b64) {
    return h.call("image_overwrite", {{"path", path}, {"contentsBase64", contents_b64}});
  }
  test::TempDataDir dir;
  test::CommandHarness h;
  fs::path folder;
};

TEST_F(OverwriteTest, RefusalsLeaveTheTargetUntouched) {
  spit(folder / "x.png", kPng);
  spit(folder / "x.gif", kGif);
  spit(folder / ".png", kPng);
  spit(folder / "noext", kPng);
  spit(folder / "ro.png", kPng);
  fs::permissions(folder / "ro.png", fs::perms(0444));
  fs::create_directories(folder / "dir.png");
  fs::create_symlink(folder / "x.png", folder / "link.png");
  ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0644), 0);
  spit(folder / "busy.png", kPng);  // written on a full disk

  // The cases also fix the order of the checks: bad base64 is reported even when the path is
  // empty, and the path is judged only after the data decodes. "iVBORw0KGgo" is refused because
  // its 11 characters lack the closing "=". A GIF target is refused even with GIF data, and ".png"
  // counts as a name without an extension.
  struct Case {
    std::string path;
    std::string contents;  // base64
    std::string error;
  } cases[] = {
      {"", "not base64!", "图片数据不是合法的 base64"},
      {(folder / "x.png").string(), "iVBORw0KGgo", "图片数据不是合法的 base64"},
      {"", base64_encode(kPng), "覆盖需要文件的完整路径"},
      {"edit/x.png", base64_encode(kPng), "覆盖需要文件的完整路径"},
      {(folder / "missing.png").string(), base64_encode(kPng), "文件不存在"},
      {(folder / "x.png/inner.png").string(), base64_encode(kPng), "读不到这个文件：Not a directory"},
      {(folder / "dir.png").string(), base64_encode(kPng), "这是一个文件夹，不能覆盖"},
      {(folder / "link.png").string(), base64_encode(kPng), "这是一个符号链接，不能覆盖"},
      {(folder / "pipe.png").string(), base64_encode(kPng), "不是普通文件，不能覆盖"},
      {(folder / "x.gif").string(), base64_encode(kGif), "这种格式不能覆盖"},
      {(folder / ".png").string(), base64_encode(kPng), "这种格式不能覆盖"},
      {(folder / "noext").string(), base64_encode(kPng), "这种格式不能覆盖"},
      {(folder / "x.png").string(), base64_encode(kJpeg), "图片格式和原文件扩展名对不上，没有覆盖"},
      {(folder / "x.png").string(), base64_encode(kPngHead4), "图片格式和原文件扩展名对不上，没有覆盖"},
      {(folder / "x.png").string(), base64_encode(kHtml), "图片格式和原文件扩展名对不上，没有覆盖"},
      {(folder / "ro.png").string(), base64_encode(kPng), "这个文件是只读的，不能覆盖"},
      {(folder / "busy.png").string(), base64_encode(kPng), "写不进去：File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.error);
    std::optional<test::ScopedFileSizeLimit> full;
    // The limit makes writing fail with "File too large" in place of a full disk. The optional
    // lives for one pass of the loop, so the limit is gone before the files are read back.
    if (c.path.ends_with("busy.png")) full.emplace(1);
    EXPECT_EQ(overwrite(c.path, c.contents).error, c.error);
  }
  for (const char* name : {"x.png", ".png", "noext", "ro.png", "busy.png"}) {
    EXPECT_EQ(slurp(folder / name), kPng) << name;
  }
  EXPECT_EQ(slurp(folder / "x.gif"), kGif);
  EXPECT_TRUE(fs::is_symlink(folder / "link.png"));
  // The full listing proves that no refusal, including the write that failed midway, left a
  // temporary behind.
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{".png", "busy.png", "dir.png", "link.png", "noext",
                                      "pipe.png", "ro.png", "x.gif", "x.png"}));
}

TEST_F(OverwriteTest, ReplacesMatchingImagesInPlace) {
  struct Case {
    std::string name;
    std::string old_bytes;
    std::string new_bytes;
  } cases[] = {
      {"x.PNG", kPng, kPng + "edited"},
      {"y.jpg", kJpeg, kJpeg + "edited"},
      {"z.JPEG", kJpeg, kJpeg + "v2"},
      {"w.webp", kWebp, kWebp + "v2"},
      {"照片 1.png", kPng, kPng + "v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(folder / c.name, c.old_bytes);
    // A replacement file would get default permissions, so an unusual mode shows whether the old
    // bits are carried over.
    fs::permissions(folder / c.name, fs::perms(0640));
    // Spaces around the path are trimmed, while the one inside "照片 1.png" belongs to the name and
    // must survive.
    auto r = overwrite(" " + (folder / c.name).string() + " ", base64_encode(c.new_bytes));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(slurp(folder / c.name), c.new_bytes);
    // The user's permission bits stay with the file.
    EXPECT_EQ(fs::status(folder / c.name).permissions(), fs::perms(0640));
  }
  for (const auto& name : names_in(folder)) EXPECT_FALSE(name.ends_with(".editing")) << name;
  EXPECT_EQ(names_in(folder).size(), std::size(cases));
}

// "." + name + ".editing" passes the 255-byte limit for names of 247 bytes
// and more; such files are overwritten all the same.
TEST_F(OverwriteTest, LongNamesAreOverwrittenThroughAFittingTemporary) {
  // The added text takes 9 bytes: 246 + 9 = 255 still fits, 247 + 9 = 256 does not, and 255 is the
  // longest name the file itself can have.
  for (std::size_t bytes : {246u, 247u, 255u}) {
    SCOPED_TRACE(bytes);
    const std::string name = std::string(bytes - 4, 'p') + ".png";
    spit(folder / name, kPng);
    auto r = overwrite((folder / name).string(), base64_encode(kPng + "edited"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(slurp(folder / name), kPng + "edited");
  }
  for (const auto& name : names_in(folder)) EXPECT_FALSE(name.ends_with(".editing")) << name;
  EXPECT_EQ(names_in(folder).size(), 3u);
}

}  // namespace
}  // namespace lv
