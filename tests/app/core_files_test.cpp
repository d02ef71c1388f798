// The files the core keeps (channel.json, library.json, …) against every
// generic file command of the page: none writes, backs up or deletes one,
// by name or through a folder that links to the data directory, and each
// says which file it left alone. The page's own store files stay its own.
#include <gtest/gtest.h>

#include <functional>

#include "base/base64.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

using test::slurp;
using test::spit;

// How each command is aimed at `name` in `folder` (the store name's
// sub-folder, or "" for the data directory itself).
struct Command {
  const char* name;
  const char* verb;  // what the refusal says it did not do
  std::function<json(const fs::path& data, const std::string& folder, const std::string& name)> args;
  bool store_names = false;  // takes store names only ("….json"), so no lock file's
};

const Command kCommands[] = {
    {"write_data_json", "写入",
     [](const fs::path&, const std::string& folder, const std::string& name) {
       return json{{"fileName", folder.empty() ? name : folder + "/" + name}, {"value", {{"id", "webhook:r1:url"}}}};
     },
     true},
    {"backup_data_file", "备份",
     [](const fs::path&, const std::string& folder, const std::string& name) {
       return json{{"fileName", folder.empty() ? name : folder + "/" + name}};
     },
     true},
    {"delete_app_data_file", "删除",
     [](const fs::path& data, const std::string& folder, const std::string& name) {
       return json{{"path", (data / folder / name).string()}};
     }},
    {"save_local_file", "写入",
     [](const fs::path&, const std::string& folder, const std::string& name) {
       return json{{"suggestedName", name},
                   {"contentsBase64", base64_encode("{}")},
                   {"subdirectory", folder.empty() ? json(nullptr) : json(folder)}};
     }},
    {"write_user_file", "写入",
     [](const fs::path& data, const std::string& folder, const std::string& name) {
       return json{{"path", (data / folder / name).string()}, {"contentsBase64", base64_encode("{}")}};
     }},
};

const char* const kCoreFiles[] = {"channel.json",   "library.json",  "webhooks.json",  "account.json",
                                  "history.json",   "settings.json", "migration.json", "lan-known.json",
                                  "lan-transfers.json", "channel.broken-20240101-000000.json",
                                  // the locks the core keeps: without the window's, a second window
                                  // opens on the data directory; without the inbox's, a second app's
                                  // LAN start sweeps away a receive under way
                                  ".window.lock", ".lan-inbox.lock", ".page.lock", ".page.sock",
                                  ".account.json.lock", ".library.json.lock", ".webhooks.json.lock",
                                  ".history.json.lock", ".credentials.json.lock", ".lan-state.json.lock"};

TEST(CoreFilesTest, GenericCommandsLeaveTheCoresFilesAlone) {
  test::TempDataDir data;
  test::CommandHarness h;
  const fs::path d = data.path();
  fs::create_symlink(".", d / "loop");  // a folder inside that is the data directory itself
  for (const char* folder : {"", "loop"}) {
    for (const char* file : kCoreFiles) {
      for (const Command& c : kCommands) {
        const std::string trace = std::string(c.name) + " " + folder + "/" + file;
        spit(d / file, "{\"kept\":true}");
        const test::CallResult r = h.call(c.name, c.args(d, folder, file));
        EXPECT_FALSE(r.ok) << trace << " answered " << r.value.dump();
        if (!c.store_names || std::string_view(file).ends_with(".json")) {
          EXPECT_EQ(r.error, std::string("这个文件由应用自己管理，不能") + c.verb + ": " + file) << trace;
        }
        EXPECT_EQ(slurp(d / file), "{\"kept\":true}") << trace;
      }
    }
  }
  // Only the data directory's own: the page's store files, and a file of a
  // core file's or lock's name in a folder of the page's, are the page's to change.
  for (const char* path : {"tasks.json", "lan-work-imports.json", "chats/channel.json", "library-view.json", "chats/.window.lock", "chats/.account.json.lock"}) {
    const fs::path p = d / path;
    for (const Command& c : kCommands) {
      if (c.store_names && !p.filename().string().ends_with(".json")) continue;
      const fs::path where = p.parent_path() == d ? fs::path() : p.parent_path().filename();
      fs::create_directories(p.parent_path());
      spit(p, "{\"page\":true}");
      const test::CallResult r = h.call(c.name, c.args(d, where.string(), p.filename().string()));
      EXPECT_TRUE(r.ok) << c.name << " " << path << ": " << r.error;
    }
  }
}

}  // namespace
}  // namespace lv
