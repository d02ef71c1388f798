// The data directory's folders, each a link to a folder inside it, a link
// to a folder outside it, or a FIFO: the inside link is followed, the
// outside one refused with its text and nothing outside written or removed,
// and a FIFO refused without anything waiting on it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "core/errors.hpp"
#include "lan/inbox.hpp"
#include "lan/send.hpp"
#include "lan/state.hpp"
#include "platform/data_dir.hpp"
#include "store/files.hpp"
#include "store/paths.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"
#include "templates/pack.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

using test::snapshot;
using test::spit;

// What one use of a folder gave: the file it made (or read), or the error.
struct Outcome {
  fs::path made;  // empty when it made nothing
  std::string error;
};

template <class F>
Outcome caught(F f) {
  try {
    return Outcome{f(), ""};
  } catch (const CommandError& e) {
    return Outcome{{}, e.what()};
  }
}

class DataFoldersTest : public ::testing::Test {
 protected:
  ~DataFoldersTest() override { fs::remove_all(outside); }

  Outcome via_command(const std::string& command, const json& args) {
    const test::CallResult r = h.call(command, args, std::chrono::seconds(1));
    if (!r.ok) return {{}, r.error};
    return {r.value.is_string() ? fs::path(r.value.get<std::string>()) : fs::path(r.value.at("path").get<std::string>()),
            ""};
  }

  test::TempDataDir data;
  test::CommandHarness h;
  const fs::path d = data.path();
  const fs::path outside = d.parent_path() / (d.filename().string() + "-beyond");
};

TEST_F(DataFoldersTest, InsideLinksAreFollowedOutsideLinksAndFifosRefused) {
  const std::string png = base64_encode("\x89PNG\r\n\x1A\n-bytes");
  spit(outside / "src.png", "picked by the user");
  struct Use {
    const char* folder;
    const char* failure;  // the text before the reason
    std::function<Outcome()> use;
  };
  const Use uses[] = {
      {"outputs", "无法创建输出目录: ",
       [&] {
         return via_command("save_local_file",
                            {{"suggestedName", "p.png"}, {"contentsBase64", png}, {"subdirectory", "outputs"}});
       }},
      {"shelf", "无法创建输出目录: ",
       [&] { return via_command("copy_into_app_data", {{"src", (outside / "src.png").string()}, {"subdirectory", "shelf"}}); }},
      {"lan-inbox", "无法创建收件目录: ",
       [&] {
         return caught([] {
           const lan::ClaimedPart part = lan::claim_inbox_name(lan::inbox_dir(), "p.png");
           ::close(part.fd);
           return part.part_path;
         });
       }},
      {"lan-outbox", "无法创建发件目录: ",
       [&] {
         return caught([] {
           lan::LanSendFile text;
           text.is_text = true;
           text.name = "p.txt";
           text.text = "hello";
           return lan::prepare_local_files({text}).at(0).path;
         });
       }},
      {"lan-avatars", "",
       [&] {
         const fs::path file = app_data_dir() / "lan-avatars" / "p.jpg";
         if (std::error_code ec = write_data_file(file, "\xFF\xD8\xFF-jpeg")) return Outcome{{}, ec.message()};
         return Outcome{file, ""};
       }},
      {"lan-work", "无法创建输出目录: ",
       [&] {
         return caught([] {
           const SaveDir dir = open_data_subdir("lan-work");
           ::close(::openat(dir.fd.get(), "p.zip", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
           return dir.path / "p.zip";
         });
       }},
      {"template-files", "",
       [&] {
         return caught([&] {
           const fs::path asset = d / "template-files" / "p.png";
           market::zip_pack(json::object(), {market::ExportFile{"a1", asset.string(), "a1.png"}});
           return asset;
         });
       }},
  };
  for (const Use& u : uses) {
    SCOPED_TRACE(u.folder);
    const fs::path place = d / u.folder;
    const fs::path inside = d / (std::string("real-") + u.folder);
    fs::create_directories(outside / u.folder);
    // What a read would find in each of the two folders.
    spit(inside / "p.png", "inside");
    spit(outside / u.folder / "p.png", "outside");
    const auto beyond = snapshot(outside);

    // A link to a folder inside: followed.
    fs::create_symlink(inside.filename(), place);
    const Outcome in = u.use();
    EXPECT_EQ(in.error, "");
    if (!in.made.empty()) EXPECT_EQ(fs::canonical(in.made).parent_path(), inside);
    fs::remove(place);

    // A link to a folder outside: refused with its text, nothing outside touched.
    fs::create_symlink(outside / u.folder, place);
    const Outcome out = u.use();
    if (std::string_view(u.folder) == "template-files") {
      EXPECT_EQ(out.error, "缺少素材 a1");
    } else if (std::string_view(u.failure).empty()) {
      EXPECT_EQ(out.error, "这个文件链到了应用数据目录之外");
    } else {
      EXPECT_EQ(out.error, std::string(u.failure) + "这个文件夹链到了应用数据目录之外");
    }
    EXPECT_EQ(snapshot(outside), beyond);
    fs::remove(place);

    // A FIFO where the folder goes: refused at once, and the main commands
    // go on being answered.
    ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NE(u.use().error, "");
    EXPECT_TRUE(h.call("list_history", json::object(), std::chrono::seconds(1)).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    fs::remove(place);
    EXPECT_EQ(snapshot(outside), beyond);
  }
}

// Every cleanup of the app's folders, with the folder in each form: the
// folder itself, or a link at its place to the data directory, to a folder
// inside it (the user's library) or to one outside. In the folder reached,
// a key file's hard link, an ordinary file's second name, a file of the
// user's and stale files of the kind the cleanup removes: only the stale
// files go, and only from the app's own folder (for the temporaries' sweep
// the data directory is one), never through a link.
TEST_F(DataFoldersTest, CleanupsRemoveOnlyTheAppsOwnAndFollowNoLink) {
  const std::int64_t now_s = std::time(nullptr);
  const auto aged = [&](const fs::path& p) {
    const timespec t{static_cast<time_t>(now_s - 3 * 86'400), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  spit(d / "credentials.json", R"({"deepseek":"sk-kept"})");
  // An ordinary file of the user's, elsewhere: its second name in the folder is no file of the app's.
  spit(outside / "twin.bin", "the twin");
  const auto contents = [](const fs::path& p) { return fs::exists(p) ? test::slurp(p) : std::string("(gone)"); };
  struct Cleanup {
    const char* label;
    const char* folder;
    std::vector<std::string> stale;  // of the kind the cleanup removes
    const char* key;      // the key file's hard link, named like a stale one
    const char* twin;     // an ordinary file's hard link, named like one too
    const char* user;     // the user's own, named like one too where the kind allows
    bool data_dir_too;    // the data directory is itself a folder it cleans
    std::function<void()> run;
  };
  const Cleanup cleanups[] = {
      {"outbox", "lan-outbox", {"old.txt"}, "key.txt", "twin.txt", nullptr, false,
       [&] { lan::clean_outbox(now_s * 1'000'000'000LL); }},
      {"inbox part files", "lan-inbox", {".a.bin.part", ".a (1).bin.part", ".a (12).bin.part"}, ".a (2).bin.part",
       ".a (3).bin.part", ".mine.part", false, [] { lan::clean_inbox_parts({"a.bin"}); }},
      {"temporaries", "outputs", {".lv-0123456789abcdef.part"}, "x.json.lv-0123456789ab.tmp",
       "y.json.lv-0123456789ab.tmp", "mine.lv-notes.part", true, [] { sweep_stale_temporaries(); }},
  };
  enum class Form { Itself, ToDataDir, ToInside, ToOutside };
  for (const Cleanup& c : cleanups) {
    for (const Form form : {Form::Itself, Form::ToDataDir, Form::ToInside, Form::ToOutside}) {
      SCOPED_TRACE(std::string(c.label) + " form " + std::to_string(static_cast<int>(form)));
      const fs::path place = d / c.folder;
      const fs::path reached = form == Form::Itself      ? place
                               : form == Form::ToDataDir ? d
                               : form == Form::ToInside  ? d / "library"
                                                         : outside / c.folder;
      fs::create_directories(reached);
      if (form != Form::Itself) fs::create_symlink(reached, place);
      for (const std::string& stale : c.stale) {
        spit(reached / stale, "stale");
        aged(reached / stale);
      }
      fs::create_hard_link(d / "credentials.json", reached / c.key);
      aged(reached / c.key);
      fs::create_hard_link(outside / "twin.bin", reached / c.twin);
      aged(reached / c.twin);
      // The outbox cannot tell a user's file from its own in its own folder:
      // there the user's file is the one the link leads to.
      const bool with_user = c.user != nullptr || form != Form::Itself;
      const fs::path user = reached / (c.user != nullptr ? c.user : "mine.txt");
      if (with_user) {
        spit(user, "the user's");
        aged(user);
      }

      c.run();

      const bool own = form == Form::Itself || (c.data_dir_too && form == Form::ToDataDir);
      for (const std::string& stale : c.stale) EXPECT_EQ(fs::exists(reached / stale), !own) << stale;
      EXPECT_EQ(contents(reached / c.key), R"({"deepseek":"sk-kept"})") << "the key file's link";
      EXPECT_EQ(contents(reached / c.twin), "the twin") << "an ordinary file's second name";
      if (with_user) EXPECT_EQ(contents(user), "the user's") << "the user's file";
      ASSERT_EQ(contents(d / "credentials.json"), R"({"deepseek":"sk-kept"})") << "the key file itself";

      std::error_code ec;
      for (const std::string& stale : c.stale) fs::remove(reached / stale, ec);
      for (const fs::path& p : {reached / c.key, reached / c.twin, user}) fs::remove(p, ec);
      if (form == Form::Itself) {
        fs::remove_all(place);
      } else {
        fs::remove(place);
      }
    }
  }
}

}  // namespace
}  // namespace lv
