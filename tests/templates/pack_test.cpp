/*
 * Tests both directions a template pack travels: downloaded from an item's packUrl and unpacked
 * into the inbox folder of its id, or zipped from local files and posted to the service as a
 * multipart form. Archives for the download tests are written by Python's zipfile, which can also
 * produce damaged and odd ones, and the zip the app makes is read back with the same independent
 * tool. The fake service supplies routes and records requests; the data directory holds the inbox
 * and the files to submit. Size and count limits are tested at the limit and one past it, so
 * changing a limit means changing both tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "support/loopback_server.hpp"
#include "templates/market_fixture.hpp"

namespace lv {
namespace {

namespace fs = std::filesystem;
using test::answer;
using test::CallResult;
using test::MarketTest;

constexpr std::size_t kMiB = 1024 * 1024;
// Python source to put before or after other statements; the newline at its end lets more be
// appended. It declares an asset but adds no file for it, so alone it makes a valid pack with an
// empty file list.
const std::string kPack = R"(z.writestr("pack.json", '{"name":"猫","assets":[{"id":"a1","path":"assets/a1.png"}]}')
)";

class PackDownloadTest : public MarketTest {
 protected:
  // Publishes the zip as the item's pack, replacing what the id had before, and returns the raw
  // result so that a caller can check success or failure. The long timeout leaves room for the
  // archives of many megabytes.
  CallResult download(const std::string& zip, const std::string& id = "m1") {
    fake_.market_item({{"id", id}, {"tags", json::array()}}, zip);
    return h_.call("template_market_download", {{"id", id}}, std::chrono::seconds(60));
  }
  // The body is Python source for python_zip, not the bytes of a zip.
  std::string download_error(const std::string& body) {
    const CallResult r = download(python_zip(body));
    EXPECT_FALSE(r.ok) << body;
    return r.error;
  }
};

TEST_F(PackDownloadTest, APackIsUnpackedIntoTheInboxFolder) {
  sign_in();
  // Left from an earlier download: emptied first.
  fs::create_directories(inbox("m1"));
  test::spit(inbox("m1") / "stale.png", "old");
  // Entries outside assets/ are ignored, also a pack.json in a subfolder. A backslash in a name
  // counts as a slash, stored entries are read as well as deflated ones, and an entry for a
  // directory becomes an empty file. "assets/a/b.png" and "assets/a_b.png" flatten to the same
  // file name.
  const std::string zip = python_zip(kPack + R"(
z.writestr("assets/a1.png", b"\x89PNG-bytes")
z.writestr("notes.txt", "ignored")
z.writestr("x/pack.json", "ignored too, and not JSON")
z.writestr("assets/a/b.png", b"deep")
z.writestr(info("assets\\c.png", compress_type=zipfile.ZIP_STORED), b"stored")
z.writestr("assets/dir/", b"")
z.writestr("assets/a_b.png", b"same flat name, later")
)");
  // Only objects with a non-blank string as name give a tag, and it is trimmed. Nine of these
  // twelve qualify, and the list stops at eight, so "h" is missing from the result.
  fake_.market_item({{"id", "m1"},
                     {"tags", json::array({{{"name", " 猫 "}}, {{"name", ""}}, "plain", {{"name", 3}}, {{"name", "a"}},
                                           {{"name", "b"}}, {{"name", "c"}}, {{"name", "d"}}, {{"name", "e"}},
                                           {{"name", "f"}}, {{"name", "g"}}, {{"name", "h"}}})}},
                    zip);
  const json got = ok("template_market_download", {{"id", "m1"}});
  EXPECT_EQ(got["pack"], json::parse(R"({"name":"猫","assets":[{"id":"a1","path":"assets/a1.png"}]})"));
  EXPECT_EQ(got["tags"], json({"猫", "a", "b", "c", "d", "e", "f", "g"}));
  const fs::path dir = inbox("m1");
  // One row for each entry under assets/, in archive order and with slashes normalised. The two
  // colliding entries keep a row each although both point to one file.
  const json want = json::array({{{"zipPath", "assets/a1.png"}, {"path", (dir / "assets_a1.png").string()}},
                                 {{"zipPath", "assets/a/b.png"}, {"path", (dir / "assets_a_b.png").string()}},
                                 {{"zipPath", "assets/c.png"}, {"path", (dir / "assets_c.png").string()}},
                                 {{"zipPath", "assets/dir/"}, {"path", (dir / "assets_dir_").string()}},
                                 {{"zipPath", "assets/a_b.png"}, {"path", (dir / "assets_a_b.png").string()}}});
  EXPECT_EQ(got["files"], want);
  // Five rows but four files, and stale.png is gone.
  EXPECT_EQ(test::names_in(dir),
            (std::vector<std::string>{"assets_a1.png", "assets_a_b.png", "assets_c.png", "assets_dir_"}));
  EXPECT_EQ(test::slurp(dir / "assets_a1.png"), "\x89PNG-bytes");
  // When flat names collide, the later entry overwrites the earlier one.
  EXPECT_EQ(test::slurp(dir / "assets_a_b.png"), "same flat name, later");
  EXPECT_EQ(test::slurp(dir / "assets_dir_"), "");

  const auto pack_get = fake_.requests_to("/packs/m1.zip");
  ASSERT_EQ(pack_get.size(), 1u);
  EXPECT_EQ(pack_get[0].header("Authorization"), std::nullopt) << "the pack never gets the bearer";
  EXPECT_EQ(fake_.requests_to("/templates/market/m1")[0].header("Authorization"), "Bearer tok");
}

// Another process may plant links in the inbox: emptying the id's folder
// never reaches outside the data directory through one.
TEST_F(PackDownloadTest, PlantedLinksNeverLeadTheInboxOut) {
  sign_in();
  // A sibling of the data directory, so a link to it really leaves that directory. The fixture's
  // directory does not contain it, hence the removal at the end.
  const fs::path outside = data_.path().parent_path() / (data_.path().filename().string() + "-outside");
  fs::create_directories(outside / "m1");
  test::spit(outside / "m1" / "canary.png", "canary");
  const std::string zip = python_zip(kPack + R"(
z.writestr("assets/a1.png", b"\x89PNG-bytes")
)");
  // The inbox itself a link, to the data directory, to a folder inside or
  // one outside: not walked. Refused, and in the folder it leads to the
  // key file, the user's files and a stale folder of the id's name stay.
  const fs::path d = data_.path();
  test::spit(d / "credentials.json", R"({"k":"v"})");
  const std::string refused = "无法创建临时目录: template-inbox 是一个链接，应用只清理自己的文件夹";
  for (const fs::path& target : {d, d / "real-inbox", outside}) {
    SCOPED_TRACE(target);
    fs::create_directories(target / "m1");
    test::spit(target / "m1" / "stale.png", "an earlier download's");
    test::spit(target / "mine.txt", "the user's");
    // A hard link shares its contents with the key file, so code that truncated or rewrote files
    // in the stale folder before deleting them would damage the credentials too.
    fs::create_hard_link(d / "credentials.json", target / "m1" / "key-link.json");
    const auto before = test::snapshot(target / "m1");
    fs::create_symlink(target, d / "template-inbox");
    // A link in place of the inbox fails the whole download; it is not replaced by a real folder.
    EXPECT_EQ(download(zip).error, refused);
    // Removes the link and not its target, which clears the name for the next round.
    fs::remove(d / "template-inbox");
    EXPECT_EQ(test::snapshot(target / "m1"), before);
    EXPECT_EQ(test::slurp(target / "mine.txt"), "the user's");
    fs::remove_all(target / "m1");
  }
  // Neither a folder nor a link. Opening a FIFO can block until the other end is opened, so the
  // call has to come back with an error here and not hang.
  ASSERT_EQ(::mkfifo((d / "template-inbox").c_str(), 0600), 0);
  EXPECT_EQ(download(zip).error, "无法创建临时目录: Not a directory");
  fs::remove(d / "template-inbox");
  // The last round of the loop removed this folder together with its canary, so it is written
  // again for the next case.
  test::spit(outside / "m1" / "canary.png", "canary");

  // The id's folder a link: the link goes, its target stays.
  fs::create_directories(data_.path() / "template-inbox");
  fs::create_symlink(outside / "m1", inbox("m1"));
  // Unlike a linked inbox, a linked id folder does not stop the download: a real folder takes the
  // link's place and the pack is unpacked there.
  ASSERT_TRUE(download(zip).ok);
  EXPECT_FALSE(fs::is_symlink(inbox("m1")));
  EXPECT_EQ(test::names_in(inbox("m1")), std::vector<std::string>{"assets_a1.png"});
  EXPECT_EQ(test::names_in(outside / "m1"), std::vector<std::string>{"canary.png"});
  fs::remove_all(outside);
}

TEST_F(PackDownloadTest, HostileArchivesAreRefused) {
  // 20,971,521 bytes, one more than a single file may have.
  const std::string big = std::to_string(20 * kMiB + 1);
  struct Case {
    std::string zip_body;
    std::string text;
  };
  // A ".." is refused anywhere in a name, even in "a..b.png" and in entries that would be ignored.
  // 0o120777 in the upper 16 bits of the attributes marks a Unix symbolic link, and flag 1 marks
  // an encrypted entry. Methods other than stored and deflated are refused. PATCH changes what the
  // headers declare and not the data, so the entry declared as 100 bytes shows that the size limit
  // is applied to the bytes that come out, not just to the header.
  const std::vector<Case> cases = {
      {"z.writestr('assets/../x', b'x')", "压缩包路径不对"},
      {"z.writestr('assets\\\\..\\\\x', b'x')", "压缩包路径不对"},
      {"z.writestr(info('/etc/x'), b'x')", "压缩包路径不对"},
      {"z.writestr('assets/a..b.png', b'x')", "压缩包路径不对"},
      {"z.writestr('notes/../../x.txt', b'x')", "压缩包路径不对"},
      {"z.writestr(info('assets/l.png', create_system=3, external_attr=0o120777 << 16), b'/etc/passwd')",
       "压缩包无效"},
      {"z.writestr(info('assets/b.png', compress_type=zipfile.ZIP_BZIP2), b'x' * 100)", "压缩包无效"},
      {"z.writestr(info('assets/l.png', compress_type=zipfile.ZIP_LZMA), b'x' * 100)", "压缩包无效"},
      {"z.writestr(info('notes.txt', compress_type=zipfile.ZIP_BZIP2), b'x')", "压缩包无效"},
      {"z.writestr('assets/e.png', b'secret')\nPATCH = {'flags': 1}", "压缩包无效"},
      {"z.writestr('assets/big.png', b'\\0' * " + big + ")", "单个文件不能超过 20MB"},
      {"z.writestr('notes/big.txt', b'\\0' * " + big + ")", "单个文件不能超过 20MB"},
      // A bomb: declared as 100 bytes, inflating to 30 MiB.
      {"z.writestr('assets/bomb.png', b'\\0' * (30 << 20))\nPATCH = {'size': 100}", "单个文件不能超过 20MB"},
      {"z.writestr('assets/long.png', b'y' * 1000)\nPATCH = {'size': 10}", "解压失败: Zip archive inconsistent"},
      {"z.writestr('assets/short.png', b'y' * 1000)\nPATCH = {'size': 2000}", "解压失败: Zip archive inconsistent"},
      {"z.writestr('assets/crc.png', b'y' * 1000)\nPATCH = {'crc': 12345}", "解压失败: CRC error"},
      {"z.writestr('pack.json', b'y' * 10)\nPATCH = {'crc': 1}", "解压失败: CRC error"},
      {"for i in range(41): z.writestr(f'assets/{i}.png', b'x')\n" + kPack, "素材不能超过 40 个"},
      {"z.writestr('assets/a.png', b'x')", "缺少 pack.json"},
      {"z.writestr('x/pack.json', '{}')", "缺少 pack.json"},
      {"z.writestr('pack.json', '{\"name\": ')", "pack.json 不是合法 JSON"},
      // Assets before a missing or broken pack, or before an entry that fails.
      {"z.writestr('assets/a.png', b'x')\nz.writestr('assets/b.png', b'y')", "缺少 pack.json"},
      {"z.writestr('assets/a.png', b'x')\nz.writestr('pack.json', '[1,')", "pack.json 不是合法 JSON"},
      {kPack + "z.writestr('assets/ok.png', b'x')\nzipfile.crc32 = lambda d, c=0: 12345\n"
               "z.writestr('assets/crc.png', b'y' * 1000)",
       "解压失败: CRC error"},
  };
  // The last row needs a bad checksum on a later entry, but PATCH edits the first one. Replacing
  // zipfile.crc32 halfway gives the entries written after it the value 12345. By then ok.png has
  // been read without error, so the check for an empty folder covers cleaning up after a partial
  // unpack.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zip_body.substr(0, 90));
    EXPECT_EQ(download_error(c.zip_body), c.text);
    EXPECT_EQ(test::names_in(inbox("m1")), std::vector<std::string>{}) << "a refused pack leaves nothing";
  }
  // Bytes that are no zip, and no bytes at all, end in the same text.
  EXPECT_EQ(download("not a zip at all").error, "压缩包无效");
  EXPECT_EQ(download("").error, "压缩包无效");
}

TEST_F(PackDownloadTest, AtTheLimitsThePackIsTaken) {
  // 40 assets, one of exactly 20 MiB; the last of two "pack.json" counts.
  const CallResult r = download(python_zip(R"(
for i in range(39): z.writestr(f"assets/{i}.png", b"x")
z.writestr("assets/full.png", b"\0" * (20 << 20))
z.writestr("pack.json", '{"v":1}')
z.writestr("pack.json", '{"v":2}')
)"));
  // Python warns about the repeated name but writes both entries. Neither counts towards the 40
  // assets.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["pack"], json({{"v", 2}}));
  EXPECT_EQ(r.value["files"].size(), 40u);
  EXPECT_EQ(fs::file_size(inbox("m1") / "assets_full.png"), 20 * kMiB);
}

TEST_F(PackDownloadTest, TheZipMayHave80MiBAndNotAByteMore) {
  // Stored padding entries outside "assets/" are counted, never inflated.
  auto zip_of = [&](std::size_t total) {
    const std::string body = R"(
z.writestr("pack.json", "{}")
for i in range(3): z.writestr(info(f"pad/{i}", compress_type=zipfile.ZIP_STORED), b"\0" * (20 << 20))
z.writestr(info("pad/last", compress_type=zipfile.ZIP_STORED), b"\0" * LAST)
)";
    // Built once with an empty last entry to learn the overhead of headers and names. Stored data
    // adds byte for byte, so total - probe zeros bring the archive to exactly total. The three
    // pads take 60 MiB, which leaves the last entry just under 20 MiB and keeps the limit for
    // single files out of play.
    const std::size_t probe = python_zip("LAST = 0\n" + body).size();
    return python_zip("LAST = " + std::to_string(total - probe) + "\n" + body);
  };
  const std::string exact = zip_of(83'886'080);
  // Guards the arithmetic above: a zip of another size would not test the limit.
  ASSERT_EQ(exact.size(), 83'886'080u);
  const CallResult taken = download(exact);
  EXPECT_TRUE(taken.ok) << taken.error;
  // One byte more than the archive just taken, so the total size alone decides.
  EXPECT_EQ(download(zip_of(83'886'081)).error, "压缩包不能超过 80MB");
}

TEST_F(PackDownloadTest, ThePackMustComeOverHttps) {
  test::LoopbackServer plain;
  plain.route("GET", "/p.zip", answer(200, {}, python_zip(kPack)));
  // The item itself comes over https; it is its packUrl that names a plain server.
  fake_.market_item({{"id", "http1"}, {"packUrl", plain.base_url() + "/p.zip"}});
  EXPECT_EQ(err("template_market_download", {{"id", "http1"}}), "下载模板失败");
  // A redirect from https to http is not followed.
  fake_.route("GET", "/packs/hop.zip", answer(302, {{"Location", plain.base_url() + "/p.zip"}}, ""));
  fake_.market_item({{"id", "hop"}, {"packUrl", fake_.base_url() + "/packs/hop.zip"}});
  EXPECT_EQ(err("template_market_download", {{"id", "hop"}}), "下载模板失败");
  // Holds for both cases above: the plain server was not contacted at all, so the refusal comes
  // before a request and not after an answer.
  EXPECT_TRUE(plain.requests().empty());
  // An https redirect is followed, still without a bearer.
  sign_in();
  fake_.route("GET", "/packs/hop.zip", answer(302, {{"Location", fake_.base_url() + "/packs/real.zip"}}, ""));
  fake_.route("GET", "/packs/real.zip", answer(200, {}, python_zip(kPack)));
  // kPack has no entries under assets/, so an empty list is the right result.
  EXPECT_EQ(ok("template_market_download", {{"id", "hop"}})["files"], json::array());
  ASSERT_EQ(fake_.requests_to("/packs/real.zip").size(), 1u);
  EXPECT_EQ(fake_.requests_to("/packs/real.zip")[0].header("Authorization"), std::nullopt);

  struct Case {
    json item;
    std::string text;
  };
  fake_.route("GET", "/packs/gone.zip", answer(404, {}, "missing"));
  // A packUrl that is absent or not a string means there is nothing to download. One that is there
  // but answers 404 or refuses the connection is a failed download.
  for (const Case& c : std::vector<Case>{{{{"id", "n1"}}, "没有可下载的模板包"},
                                         {{{"id", "n2"}, {"packUrl", 7}}, "没有可下载的模板包"},
                                         {{{"id", "n3"}, {"packUrl", fake_.base_url() + "/packs/gone.zip"}}, "下载模板失败"},
                                         {{{"id", "n4"}, {"packUrl", "https://127.0.0.1:" +
                                                                     std::to_string(fake_.closed_port()) + "/p"}},
                                          "下载模板失败"}}) {
    fake_.market_item(c.item);
    EXPECT_EQ(err("template_market_download", {{"id", c.item["id"]}}), c.text) << c.item.dump();
  }
  fake_.route("GET", "/templates/market/gone", answer(404, {}, R"({"error":"模板已下架"})"));
  // When reading the item fails, the service's own text is passed on, not the download's general
  // one.
  EXPECT_EQ(err("template_market_download", {{"id", "gone"}}), "模板已下架");
}

// Downloads of one id share an inbox folder, which each of them empties first, so they have to run
// one after the other; different ids may run side by side.
TEST_F(PackDownloadTest, TwoDownloadsOfOneIdDoNotOverlap) {
  const std::string zip = python_zip(kPack + "z.writestr('assets/a1.png', b'png')\n");
  fake_.market_item({{"id", "m1"}}, zip);
  auto gate = std::make_shared<test::Gate>();
  test::ScriptedResponse held = answer(200, {}, zip);
  // The pack's answer is held back until the gate opens, which keeps the first download in the
  // middle of its work.
  held.hold = gate;
  fake_.route("GET", "/packs/m1.zip", held);
  auto first = std::async(std::launch::async, [&] { return h_.call("template_market_download", {{"id", "m1"}}); });
  // The second call starts only once the first has asked for its pack; otherwise either of them
  // could come first and the counts below would mean nothing.
  ASSERT_TRUE(fake_.wait_for("/packs/m1.zip", 1));
  auto second = std::async(std::launch::async, [&] { return h_.call("template_market_download", {{"id", "m1"}}); });
  // Another id is not held up meanwhile.
  fake_.market_item({{"id", "m2"}}, zip);
  EXPECT_TRUE(ok("template_market_download", {{"id", "m2"}})["files"].size() == 1);
  // Time for the second call to send its request if nothing held it back; without the pause the
  // count could be 1 merely because it had not got that far.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fake_.requests_to("/templates/market/m1").size(), 1u) << "the second waits for the first";
  gate->open();
  const CallResult a = first.get();
  const CallResult b = second.get();
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_TRUE(b.ok) << b.error;
  std::vector<std::string> order;
  for (const auto& r : market_requests()) {
    if (r.path.find("m1") != std::string::npos) order.push_back(r.path);
  }
  // Two complete sequences in a row. Overlapping downloads would show both item requests before
  // the second pack request. Paths of m2 are filtered out above.
  EXPECT_EQ(order, (std::vector<std::string>{"/templates/market/m1", "/packs/m1.zip", "/templates/market/m1",
                                             "/packs/m1.zip"}));
  EXPECT_EQ(test::slurp(inbox("m1") / "assets_a1.png"), "png");
}

// ---- submitting ----

class SubmitTest : public MarketTest {
 protected:
  // Files to submit must lie in this folder; the refusals below include paths that lead out of it.
  fs::path files_dir() const { return data_.path() / "template-files"; }
  fs::path asset(const std::string& name, const std::string& bytes) const {
    fs::create_directories(files_dir());
    test::spit(files_dir() / name, bytes);
    return files_dir() / name;
  }
  static json file(const std::string& id, const fs::path& path, const std::string& zip_path) {
    return {{"id", id}, {"path", path.string()}, {"zipPath", zip_path}};
  }
  // Name and summary have blanks around them on purpose: the upload is expected to carry them
  // trimmed.
  json args(const json& pack, const json& files) const {
    return {{"pack", pack}, {"files", files}, {"name", " 猫图 "}, {"summary", "\n画猫 "}};
  }
};

TEST_F(SubmitTest, ThePackIsZippedAndUploadedAndComesBackTheSame) {
  sign_in();
  const std::string png = "\x89PNG\r\n" + std::string(5000, 'p');
  std::string jpeg;
  // Goes through the values 0 to 250 in a scattered order (0, 138, 25, …) and repeats after 251
  // bytes. Zero bytes and line breaks are among them, so handling the data as text would show up
  // in the comparison.
  for (std::size_t i = 0; i < 300000; ++i) jpeg += static_cast<char>((i * 7919) % 251);
  const json pack = {{"name", "猫图"}, {"assets", json::array({{{"id", "a1"}, {"path", "assets/a1.png"}},
                                                              {{"id", "a2"}, {"path", "assets/a2.jpg"}}})}};
  // The first path has spaces around it, which are trimmed. The second zipPath lacks the folder
  // and is expected in the archive as assets/a2.jpg.
  const json files = json::array({file("a1", " " + asset("one.png", png).string() + " ", "assets/a1.png"),
                                  file("a2", asset("two.jpg", jpeg), "a2.jpg")});
  const json reply = ok("template_submit", args(pack, files));
  EXPECT_EQ(reply, json({{"status", "pending"}, {"submissionId", "sub-1"}}));

  const auto sent = fake_.requests_to("/templates/submissions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
  // The order is checked as well as the contents: the pack, then the name, then the summary.
  ASSERT_EQ(sent[0].parts.size(), 3u);
  EXPECT_EQ(sent[0].parts[0].name, "pack");
  EXPECT_EQ(sent[0].parts[0].filename, "pack.zip");
  EXPECT_EQ(sent[0].parts[0].content_type, "application/zip");
  EXPECT_EQ(sent[0].parts[1].name, "name");
  EXPECT_EQ(sent[0].parts[1].data, "猫图");
  EXPECT_EQ(sent[0].parts[2].name, "summary");
  EXPECT_EQ(sent[0].parts[2].data, "画猫");

  const std::string zip = sent[0].parts[0].data;
  // Prints for each entry the method, date, Unix mode and system, then pack.json as stored.
  // testzip reads the whole archive and gives None when every checksum matches.
  const std::string listing = python_read(zip, R"(
for i in z.infolist():
    print(i.filename, i.compress_type, i.date_time, oct(i.external_attr >> 16), i.create_system, z.testzip())
print(z.read("pack.json").decode())
)");
  // Method 8 is deflate, 0o100644 a regular file and system 3 Unix. The date is the earliest a zip
  // can hold, so the archive does not tell when it was made. pack.json comes first, then the files
  // in the order given.
  EXPECT_EQ(listing, "pack.json 8 (1980, 1, 1, 0, 0, 0) 0o100644 3 None\n"
                     "assets/a1.png 8 (1980, 1, 1, 0, 0, 0) 0o100644 3 None\n"
                     "assets/a2.jpg 8 (1980, 1, 1, 0, 0, 0) 0o100644 3 None\n" +
                         pack.dump() + "\n");

  // Approved and downloaded again: the same pack, the same bytes.
  fake_.approve("sub-1", "m-back");
  // Approval publishes the uploaded zip under the new id, so this download unpacks the very
  // archive the app made.
  const json back = ok("template_market_download", {{"id", "m-back"}});
  EXPECT_EQ(back["pack"], pack);
  ASSERT_EQ(back["files"].size(), 2u);
  EXPECT_EQ(test::slurp(back["files"][0]["path"].get<std::string>()), png);
  EXPECT_EQ(test::slurp(back["files"][1]["path"].get<std::string>()), jpeg);

  // The submission is listed, then withdrawn.
  EXPECT_EQ(ok("template_my_submissions")["items"][0]["status"], "approved");
  ok("template_withdraw", {{"id", "sub-1"}});
  EXPECT_EQ(fake_.submissions()[0].status, "withdrawn");
}

TEST_F(SubmitTest, BadSubmissionsAreRefusedAndNothingIsSent) {
  sign_in();
  const fs::path good = asset("good.png", "png");
  const fs::path exactly = asset("exact.png", std::string(20 * kMiB, 'e'));
  const fs::path over = asset("over.png", std::string(20 * kMiB + 1, 'o'));
  test::spit(data_.path() / "outside.png", "outside");
  // The link lies in the permitted folder but its target does not, so looking at the link's own
  // location would not be enough.
  fs::create_symlink(data_.path() / "outside.png", files_dir() / "link.png");
  fs::create_directories(files_dir() / "sub");
  json forty_one = json::array();
  // The same small file under different names: the number of entries is what counts, not their
  // content.
  for (int i = 0; i < 41; ++i) forty_one.push_back(file("a" + std::to_string(i), good, "a" + std::to_string(i)));

  struct Case {
    json args;
    std::string text;
  };
  // Uses a valid name and summary, so an error can come only from the files.
  auto with = [&](const json& files) { return args(json::object(), files); };
  // U+3000 is the ideographic space and counts as blank. A file that does not exist, lies outside
  // the folder, is reached through a link or "..", or is a directory gets one and the same text,
  // which names the id and not the path. "assets/x.png" and "x.png" collide because the folder is
  // added to the second. A missing zipPath fails earlier, while the arguments are read.
  const std::vector<Case> cases = {
      {{{"pack", json::object()}, {"files", json::array()}, {"name", " "}, {"summary", "s"}}, "先写名称"},
      {{{"pack", json::object()}, {"files", json::array()}, {"name", "n"}, {"summary", "\u3000"}}, "先补说明"},
      {with(forty_one), "素材不能超过 40 个"},
      {with(json::array({file("big", over, "big.png")})), "单个文件不能超过 20MB"},
      {with(json::array({file("gone", files_dir() / "gone.png", "g.png")})), "缺少素材 gone"},
      {with(json::array({file("out", data_.path() / "outside.png", "o.png")})), "缺少素材 out"},
      {with(json::array({file("via", files_dir() / "link.png", "v.png")})), "缺少素材 via"},
      {with(json::array({file("up", files_dir() / ".." / "outside.png", "u.png")})), "缺少素材 up"},
      {with(json::array({file("dir", files_dir() / "sub", "d.png")})), "缺少素材 dir"},
      {with(json::array({file("etc", "/etc/passwd", "p.png")})), "缺少素材 etc"},
      {with(json::array({file("x", good, "assets/x.png"), file("y", exactly, "x.png")})), "打包失败: File already exists"},
      {{{"pack", json::object()}, {"files", json::array({{{"id", "a"}, {"path", "p"}}})}, {"name", "n"}, {"summary", "s"}},
       "invalid args `files` for command `template_submit`: missing field `zipPath`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump().substr(0, 120));
    EXPECT_EQ(err("template_submit", c.args), c.text);
  }
  // Checked once for all rows: even problems found while packing, such as the duplicate name, stop
  // the submission before the upload.
  EXPECT_TRUE(fake_.requests_to("/templates/submissions").empty());

  // 40 files, one of exactly 20 MiB, are taken.
  json forty = json::array({file("e", exactly, "e.png")});
  // Together with the large file above this makes 40, the most that is taken.
  for (int i = 0; i < 39; ++i) forty.push_back(file("a" + std::to_string(i), good, "a" + std::to_string(i)));
  EXPECT_EQ(ok("template_submit", with(forty))["status"], "pending");
}

TEST_F(SubmitTest, TheServiceAnswerIsReadWithItsOwnFallback) {
  sign_in();
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // An empty 200 is an error here, while template_withdraw takes a blank body as an empty object.
  // The fallback for 502 is the submission's own text and not the market's general one; 401 asks
  // for the email to be verified again, as elsewhere.
  for (const Case& c : std::vector<Case>{{502, "", "送审失败"},
                                         {409, R"({"error":"已有一份在审"})", "已有一份在审"},
                                         {401, "", "请重新验证邮箱"},
                                         {200, "", "模板服务返回无法解析"},
                                         {200, "accepted", "模板服务返回无法解析"}}) {
    fake_.route("POST", "/templates/submissions", answer(c.status, {}, c.body));
    // An empty list of files is accepted, so each row gets as far as the service's answer.
    EXPECT_EQ(err("template_submit", args(json::object(), json::array())), c.text) << c.status << c.body;
  }
}

}  // namespace
}  // namespace lv
