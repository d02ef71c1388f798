/*
 * Covers the sending side before and around an upload. read_send_files turns JSON into LanSendFile
 * items, each a path or a text, and prepare_local_files turns such items into PreparedFile records
 * with a name, type, size and id. The tests for that second step need a data directory, because
 * texts are first written as files into its lan-outbox folder. The plain functions for types, time
 * limits and answer texts are checked by tables.
 */
#include "lan/send.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"

namespace lv::lan {
namespace {

namespace fs = std::filesystem;

// Only what follows the last dot counts, so a.tar.gz is judged by "gz" and gets the fallback type.
// A leading dot starts a name and not an extension, which is why ".png" is no image.
TEST(GuessMime, ByTheLowerCasedExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.png", "image/png"},          {"a.JPG", "image/jpeg"},        {"dir/a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},          {"a.bmp", "image/bmp"},         {"a.webp", "image/webp"},
      {"a.mp4", "video/mp4"},          {"a.MoV", "video/quicktime"},   {"a.webm", "video/webm"},
      {"note.txt", "text/plain"},      {"readme.md", "text/plain"},    {"x.JSON", "application/json"},
      {".png", "application/octet-stream"}, {"a.", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"}, {"memo", "application/octet-stream"},
      {"", "application/octet-stream"}, {"dir/..", "application/octet-stream"},
      {"/", "application/octet-stream"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(guess_mime(name), mime) << name;
}

// The limit is 60 plus the size divided by 80,000, rounded down, and it stops at 21,600 seconds.
// 1,000,000 bytes give 12 full steps and so 72; 1,723,200,000 bytes give 21,540 steps and just
// reach the cap, where 2^40 bytes stay too.
TEST(UploadTimeout, SixtySecondsAndOnePerFull80000Bytes) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 60}, {79'999, 60}, {80'000, 61}, {1'000'000, 72}, {1'723'199'999, 21'599},
      {1'723'200'000, 21'600}, {1ULL << 40, 21'600},
  };
  for (const auto& [size, seconds] : cases) EXPECT_EQ(upload_timeout_seconds(size), seconds) << size;
}

TEST(UploadAnswerText, TheStatusAndItsReasonWhateverTheStatus) {
  const std::pair<unsigned, const char*> cases[] = {
      {403, "upload 403 Forbidden"},
      {409, "upload 409 Conflict"},
      {500, "upload 500 Internal Server Error"},
      {507, "upload 507 Insufficient Storage"},
      {404, "upload 404 Not Found"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(upload_answer_text(status), text) << status;
}

// An item is tried as a path first, which needs string values for path and name and a mime that is
// a string, null or absent. Only if that does not fit is it tried as a text with a name, and keys
// that variant does not use are ignored. So the first item is a path in spite of its text.
TEST(ReadSendFiles, PathFirstThenTextElseNoVariant) {
  const json ok = json::parse(R"([
    {"path":"/p","name":"n","text":"t"},
    {"path":"/p","name":" ","mime":null},
    {"path":"/p","name":"n","mime":"image/png"},
    {"text":"hello","name":"memo"},
    {"path":"/p","name":"n","mime":3,"text":"t"}
  ])");
  const std::vector<LanSendFile> items = read_send_files(ok);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_FALSE(items[0].is_text);
  EXPECT_EQ(items[1].mime, std::nullopt);
  EXPECT_EQ(items[2].mime, "image/png");
  EXPECT_TRUE(items[3].is_text);
  EXPECT_EQ(items[3].text, "hello");
  EXPECT_TRUE(items[4].is_text);  // a mime of the wrong kind makes Path not fit

  // Each of these fits neither variant: a text without a name, an array, a numeric path, a bare
  // number. They share one message, which does not say which item or field was at fault.
  for (const char* bad : {R"([{"text":"only"}])", R"([["a","b"]])", R"([{"path":1,"name":"n"}])", R"([3])"}) {
    try {
      read_send_files(json::parse(bad));
      ADD_FAILURE() << bad;
    } catch (const ReadError& e) {
      EXPECT_STREQ(e.what(), "data did not match any variant of untagged enum LanSendFile") << bad;
    }
  }
}

// The fixture is built anew for each test, so files left in one test's outbox cannot shift the
// numbers chosen in another.
class Prepare : public ::testing::Test {
 protected:
  test::TempDataDir data;
};

TEST_F(Prepare, PathsAndTextsBecomeOfferableFiles) {
  const fs::path src = data.path() / "src" / "photo.JPG";
  test::spit(src, "jpegbytes");
  fs::create_symlink(src, data.path() / "link");
  // Takes the name the text item below asks for. That item must then land in "note (2).txt" and
  // leave this content alone.
  test::spit(data.path() / "lan-outbox" / "note.txt", "old");
  std::vector<LanSendFile> items(4);
  items[0].path = src.string();
  // A blank name falls back to the file name of the path, here photo.JPG.
  items[0].name = "   ";
  items[1].path = (data.path() / "link").string();
  // Offered names are cleaned: the part up to the slash goes and the colon becomes an underscore,
  // giving b_c.bin. The empty mime counts as none, so the type is guessed from that name.
  items[1].name = "a/b:c.bin";
  items[1].mime = "";
  items[2].is_text = true;
  items[2].name = "note.txt";
  items[2].text = "你好";
  items[3].is_text = true;
  items[3].name = "memo";
  items[3].text = "";
  const std::vector<PreparedFile> out = prepare_local_files(items);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ((std::tuple{out[0].name, out[0].mime, out[0].size}), (std::tuple{std::string("photo.JPG"),
                                                                           std::string("image/jpeg"), 9ULL}));
  // The size is that of the link's target, 9 bytes, not of the link itself.
  EXPECT_EQ((std::tuple{out[1].name, out[1].mime, out[1].size}),
            (std::tuple{std::string("b_c.bin"), std::string("application/octet-stream"), 9ULL}));
  EXPECT_EQ(out[2].path, data.path() / "lan-outbox" / "note (2).txt");
  // Sizes count bytes: two Chinese characters of three bytes each make 6.
  EXPECT_EQ((std::tuple{out[2].mime, out[2].size}), (std::tuple{std::string("text/plain"), 6ULL}));
  EXPECT_EQ(test::slurp(out[2].path), "你好");
  EXPECT_EQ(test::slurp(data.path() / "lan-outbox" / "note.txt"), "old");
  // Being a text does not decide the type; "memo" has no extension and gets the fallback. An empty
  // text is still offered, with size 0.
  EXPECT_EQ(out[3].mime, "application/octet-stream");
  EXPECT_EQ(out[3].size, 0u);
  for (const auto& f : out) EXPECT_EQ(f.id.size(), 36u);
  // Ids belong to the item and not to the source: these two lead to the same file.
  EXPECT_NE(out[0].id, out[1].id);
}

// A folder and a path that does not exist are refused with the same message, and the exception
// means no list is returned.
TEST_F(Prepare, FoldersAndMissingPathsAreNoRegularFiles) {
  fs::create_directories(data.path() / "folder");
  for (const fs::path& p : {data.path() / "folder", data.path() / "missing"}) {
    LanSendFile item;
    item.path = p.string();
    item.name = "x";
    try {
      prepare_local_files({item});
      ADD_FAILURE() << p;
    } catch (const CommandError& e) {
      EXPECT_STREQ(e.what(), "源不是普通文件");
    }
  }
}

}  // namespace
}  // namespace lv::lan
