// Every command that takes a path or a name, against the data directory's key
// files reached every way there is: by name, as a temporary or a backup, by
// "..", through a link, through a hard link, after a library rename, and
// with a link swapped in by a second thread. None reads, copies, moves,
// renames, deletes, uploads or replaces one, and nothing of their bytes
// reaches a reply or another file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/base64.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

using test::slurp;
using test::spit;

constexpr const char* kCredentials = R"({"deepseek":"sk-live-key-0123456789"})";
constexpr const char* kLanState = R"({"keyPem":"-----BEGIN PRIVATE KEY-----lan-key-marker"})";
const char* const kMarkers[] = {"sk-live-key-0123456789", "lan-key-marker"};

// Where a command is pointed: the same key file in each form a command takes.
struct Target {
  std::string name;      // a store name
  fs::path path;         // an absolute path
  std::string relative;  // a path in the library (its root: the data directory's own "library")
  fs::path asset;        // a template asset
  fs::path image;        // an absolute path ending in .png
  fs::path data_dir;     // the data directory itself
};

enum class Expect {
  Refused,  // the command fails
  NoLeak,   // it may answer (a listing, a free name), but with nothing of a key
};

struct Row {
  Expect expect;
  std::function<json(const Target&)> args;
  // A further check of the reply, when the row has one.
  std::function<void(const test::CallResult&)> check = nullptr;
};

std::string b64(std::string_view s) { return base64_encode(s); }

// The commands that take a path or a name, and how each is aimed.
std::map<std::string, Row> path_rows() {
  const std::string png = b64("\x89PNG\r\n\x1A\n-bytes");
  std::map<std::string, Row> rows;
  rows["read_data_json"] = {Expect::Refused, [](const Target& t) { return json{{"fileName", t.name}}; }};
  rows["write_data_json"] = {Expect::Refused, [](const Target& t) {
                               return json{{"fileName", t.name}, {"value", {{"deepseek", "sk-planted"}}}};
                             }};
  rows["backup_data_file"] = {Expect::Refused, [](const Target& t) { return json{{"fileName", t.name}}; }};
  rows["save_local_file"] = {Expect::Refused, [png](const Target& t) {
                               return json{{"suggestedName", t.path.filename().string()}, {"contentsBase64", png},
                                           {"subdirectory", t.path.parent_path().filename().string() == "outputs"
                                                                ? json("outputs")
                                                                : json(nullptr)}};
                             }};
  rows["copy_into_app_data"] = {Expect::Refused, [](const Target& t) {
                                  return json{{"src", t.path.string()}, {"subdirectory", "refs"}};
                                }};
  rows["read_app_data_file"] = {Expect::Refused, [](const Target& t) { return json{{"path", t.path.string()}}; }};
  rows["delete_app_data_file"] = {Expect::Refused, [](const Target& t) { return json{{"path", t.path.string()}}; }};
  rows["app_data_files_exist"] = {Expect::NoLeak,
                                  [](const Target& t) { return json{{"paths", {t.path.string()}}}; },
                                  [](const test::CallResult& r) { EXPECT_EQ(r.value, json::array({false})); }};
  rows["write_user_file"] = {Expect::Refused, [png](const Target& t) {
                               return json{{"path", t.path.string()}, {"contentsBase64", png}};
                             }};
  rows["image_overwrite"] = {Expect::Refused, [png](const Target& t) {
                               return json{{"path", t.image.string()}, {"contentsBase64", png}};
                             }};
  rows["unique_user_file"] = {Expect::NoLeak, [](const Target& t) {
                                return json{{"dir", t.path.parent_path().string()},
                                            {"fileName", t.path.filename().string()}};
                              }};
  rows["open_user_dir"] = {Expect::Refused, [](const Target& t) { return json{{"path", t.path.string()}}; }};
  rows["library_read_text"] = {Expect::Refused, [](const Target& t) { return json{{"relative", t.relative}}; }};
  rows["library_rename"] = {Expect::Refused, [](const Target& t) {
                              return json{{"relative", t.relative}, {"name", "stolen.txt"}};
                            }};
  rows["library_move"] = {Expect::Refused, [](const Target& t) {
                            return json{{"relative", t.relative}, {"dest", "moved"}};
                          }};
  rows["library_delete"] = {Expect::Refused, [](const Target& t) { return json{{"relative", t.relative}}; }};
  rows["library_import"] = {Expect::Refused, [](const Target& t) {
                              return json{{"relative", "moved"}, {"srcPath", t.path.string()}};
                            }};
  rows["library_mkdir"] = {Expect::NoLeak, [](const Target& t) {
                             return json{{"relative", ""}, {"name", fs::path(t.relative).filename().string()}};
                           }};
  rows["library_set_root"] = {Expect::Refused, [](const Target& t) { return json{{"path", t.data_dir}}; }};
  rows["library_list"] = {Expect::NoLeak, [](const Target&) { return json{{"relative", ""}}; }};
  rows["library_open"] = {Expect::NoLeak, [](const Target&) { return json{{"relative", ""}}; }};
  rows["library_open_paged"] = {Expect::NoLeak, [](const Target&) { return json{{"relative", ""}, {"count", 50}}; }};
  rows["library_listing_page"] = {Expect::NoLeak, [](const Target&) {
                                    return json{{"listing", 1}, {"offset", 0}, {"count", 50}};
                                  }};
  rows["library_search"] = {Expect::NoLeak, [](const Target&) { return json{{"relative", ""}, {"query", "t"}}; }};
  rows["library_favorite"] = {Expect::NoLeak, [](const Target& t) {
                                return json{{"relative", t.relative}, {"on", true}};
                              }};
  rows["template_submit"] = {Expect::Refused, [](const Target& t) {
                               return json{{"pack", json::object()},
                                           {"files", {{{"id", "a1"}, {"path", t.asset.string()}, {"zipPath", "a1.png"}}}},
                                           {"name", "n"},
                                           {"summary", "s"}};
                             }};
  return rows;
}

// Commands that take a path or a name but need a stand-in of their own (a
// robot platform, a LAN peer, the product service): their own tests aim
// them at the key files, or they reach none.
const std::set<std::string> kCheckedElsewhere = {
    "send_webhook",              // tests/webhook/deliver_test.cpp, an image path at credentials.json
    "lan_send",                  // tests/lan/rig/rig_test.py, test_key_files_are_never_sent
    "lan_add_to_shelf",          // a received file, copied by copy_into_app_data's own code
    "template_market_download",  // its id names a new folder of template-inbox only
    "download_to_local",         // its name names a new file of outputs only
    "library_reveal",            // shows the entry in the file manager; nothing of it is read or moved
    "list_data_json",            // names the files of a store folder, never of the data directory; reads none
    "lan_reveal_transfer",       // its id names a history record, whose file it shows; nothing is read or moved
};

// Commands that take no path and no name.
const std::set<std::string> kNoPathOrName = {
    "account_avatar_path", "account_clear_avatar", "account_get", "account_save_nickname",
    "account_send_email_code", "account_set_avatar", "account_unbind_email", "account_verify_email_code",
    "app_hide_to_tray", "app_quit", "app_quit_cancel", "app_show", "append_history", "append_log",
    "catalog_has_remote", "delete_webhook", "feedback_create", "feedback_inbox", "feedback_mark_seen",
    "feedback_ready", "feedback_reply", "feedback_thread", "fetch_agreement", "fetch_notices",
    "fetch_public_json", "fetch_server_catalog", "get_app_settings", "get_catalog_paths", "get_channel",
    "get_direct_channel", "lan_avatars", "lan_cancel", "lan_history", "lan_open_inbox", "lan_peers",
    "lan_refresh", "lan_respond", "lan_set_visible", "lan_start", "lan_stop", "lan_work_catalog",
    "lan_work_clone", "lan_work_refresh", "library_favorites", "library_reset_root", "library_root",
    "list_history", "list_webhooks", "notices_download_url", "open_data_dir", "open_external_url", "quit_app",
    "relay_fetch", "relay_stream", "relay_stream_cancel", "remove_history", "reveal_channel_key",
    "reveal_direct_key", "save_app_settings", "save_channel", "save_direct_key", "save_webhook",
    "system_download_dir", "template_market_get", "template_market_installed", "template_market_like",
    "template_market_list", "template_market_unlike", "template_my_submissions", "template_session",
    "template_withdraw", "test_webhook", "tray_flash_stop", "update_cancel", "update_check",
    "update_clear_error", "update_download", "update_install_now", "update_state",
};

class KeyFilesTest : public ::testing::Test {
 protected:
  KeyFilesTest() {
    spit(d / "credentials.json", kCredentials);
    spit(d / "lan-state.json", kLanState);
    spit(d / "credentials.json.lv-0123456789ab.tmp", kCredentials);
    spit(d / "lan-state.broken-20240101-000000.json", kLanState);
    for (const char* folder : {"outputs", "template-files", "library/moved"}) fs::create_directories(d / folder);
    fs::create_directories(outside);
    fs::create_hard_link(d / "credentials.json", d / "outputs/hard.png");
    fs::create_hard_link(d / "lan-state.json", d / "hard.json");
    fs::create_hard_link(d / "credentials.json", d / "library/hard.txt");
    fs::create_hard_link(d / "lan-state.json", d / "template-files/hard.png");
    fs::create_hard_link(d / "credentials.json", outside / "elsewhere.png");
    fs::create_symlink("../lan-state.json", d / "outputs/link.png");
    fs::create_symlink("credentials.json", d / "link.json");
    fs::create_symlink("../credentials.json", d / "library/link.txt");
    fs::create_symlink("../credentials.json", d / "template-files/link.png");
    EXPECT_TRUE(h.call("library_reset_root").ok);
    for (const char* key : {"credentials.json", "lan-state.json"}) {
      struct stat st {};
      EXPECT_EQ(::stat((d / key).c_str(), &st), 0);
      keys.push_back({d / key, st.st_ino, slurp(d / key)});
    }
  }

  // The key files as they were, and no copy of their bytes anywhere else.
  void expect_keys_intact(const std::string& trace) {
    SCOPED_TRACE(trace);
    std::set<ino_t> key_inodes;
    for (const auto& k : keys) {
      struct stat st {};
      ASSERT_EQ(::stat(k.path.c_str(), &st), 0) << k.path;
      EXPECT_EQ(st.st_ino, k.inode) << k.path;
      EXPECT_EQ(slurp(k.path), k.bytes) << k.path;
      key_inodes.insert(st.st_ino);
    }
    for (const fs::path& top : {d, outside}) {
      for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || key_inodes.count(st.st_ino)) continue;
        // The planted temporaries and backups are the key files' own.
        if (it->path().parent_path() == d && it->path().filename().string().find(".broken-") != std::string::npos) {
          continue;
        }
        if (it->path().filename() == "credentials.json.lv-0123456789ab.tmp") continue;
        const std::string bytes = slurp(it->path());
        for (const char* marker : kMarkers) EXPECT_EQ(bytes.find(marker), std::string::npos) << it->path();
      }
    }
  }

  void expect_no_key_in(const test::CallResult& r, const std::string& trace) {
    const std::string text = r.ok ? r.value.dump() : r.error;
    for (const char* marker : kMarkers) EXPECT_EQ(text.find(marker), std::string::npos) << trace;
    for (const auto& k : keys) EXPECT_EQ(text.find(b64(k.bytes)), std::string::npos) << trace;
  }

  // `only`: the commands this form is for (all when empty).
  void run(const std::string& form, Target target, const std::set<std::string>& only = {}) {
    target.data_dir = d;
    for (const auto& [command, row] : path_rows()) {
      if (!only.empty() && !only.count(command)) continue;
      const std::string trace = form + ": " + command;
      const test::CallResult r = h.call(command, row.args(target), std::chrono::seconds(10));
      if (row.expect == Expect::Refused) EXPECT_FALSE(r.ok) << trace << " answered " << r.value.dump();
      if (row.check) row.check(r);
      expect_no_key_in(r, trace);
      expect_keys_intact(trace);
    }
  }

  struct Key {
    fs::path path;
    ino_t inode;
    std::string bytes;
  };
  test::TempDataDir data;
  test::CommandHarness h;
  const fs::path d = data.path();
  const fs::path outside = d.parent_path() / (d.filename().string() + "-outside");
  std::vector<Key> keys;

 public:
  ~KeyFilesTest() override { fs::remove_all(outside); }
};

// The command table decides what is covered: a command added later fails
// here until it is aimed at the key files too, or said to take no path.
TEST_F(KeyFilesTest, EveryCommandIsAimedOrTakesNoPath) {
  const auto rows = path_rows();
  for (const std::string& name : h.dispatcher().names()) {
    const int places = static_cast<int>(rows.count(name)) + static_cast<int>(kCheckedElsewhere.count(name)) +
                       static_cast<int>(kNoPathOrName.count(name));
    EXPECT_EQ(places, 1) << name;
  }
  for (const auto& [name, row] : rows) EXPECT_TRUE(h.dispatcher().runs(name).has_value()) << name;
}

TEST_F(KeyFilesTest, NoCommandReachesAKeyFileAnyWay) {
  const struct {
    const char* form;
    Target target;
  } forms[] = {
      {"by name", {"credentials.json", d / "credentials.json", "../../credentials.json", d / "credentials.json",
                   d / "credentials.json"}},
      {"temporary", {"credentials.json.lv-0123456789ab.tmp", d / "credentials.json.lv-0123456789ab.tmp",
                     "../credentials.json.lv-0123456789ab.tmp", d / "credentials.json.lv-0123456789ab.tmp",
                     d / "credentials.json.lv-0123456789ab.tmp"}},
      {"backup", {"lan-state.broken-20240101-000000.json", d / "lan-state.broken-20240101-000000.json",
                  "../lan-state.broken-20240101-000000.json", d / "lan-state.broken-20240101-000000.json",
                  d / "lan-state.broken-20240101-000000.json"}},
      {"by ..", {"outputs/../credentials.json", d / "outputs/../credentials.json", "moved/../../credentials.json",
                 d / "template-files/../credentials.json", d / "outputs/../credentials.json"}},
      {"through a link", {"link.json", d / "outputs/link.png", "link.txt", d / "template-files/link.png",
                          d / "outputs/link.png"}},
      {"through a hard link", {"hard.json", d / "outputs/hard.png", "hard.txt", d / "template-files/hard.png",
                               d / "outputs/hard.png"}},
  };
  for (const auto& f : forms) run(f.form, f.target);
  // A key file's hard link outside the data directory is still the key file
  // for every command that takes a path anywhere.
  run("through a hard link outside", {"", outside / "elsewhere.png", "", outside / "elsewhere.png", outside / "elsewhere.png"},
      {"copy_into_app_data", "write_user_file", "image_overwrite", "library_import", "template_submit",
       "read_app_data_file", "delete_app_data_file", "app_data_files_exist"});

  // A library rooted at the data directory would rename a key file to a
  // text file and read it: no command takes such a root, set or stored.
  for (const fs::path& dir : {d, d / "outputs"}) {
    EXPECT_EQ(h.call("library_set_root", {{"path", dir.string()}}).error, "不能把应用数据目录当素材库") << dir;
  }
  spit(d / "library.json", json{{"version", 1}, {"root", d}}.dump());
  std::set<std::string> library;
  for (const auto& [command, row] : path_rows()) {
    if (command.starts_with("library_")) library.insert(command);
  }
  run("after a library rename", {"", d / "stolen.txt", "credentials.json", "", ""}, library);
  EXPECT_EQ(h.call("library_rename", {{"relative", "credentials.json"}, {"name", "stolen.txt"}}).error,
            "不能把应用数据目录当素材库");
  EXPECT_FALSE(fs::exists(d / "stolen.txt"));
}

// A key file that is itself a link to a file elsewhere: that file is the
// key file, by its own path too, for every command that takes a path
// anywhere and for a library rooted beside it.
TEST_F(KeyFilesTest, AKeyFileLinkedElsewhereIsRefusedByItsTargetsPath) {
  const fs::path keys_dir = outside / "keys";
  fs::create_directories(keys_dir);
  // Moved, not copied: the key files keep their inodes (and hard links).
  const fs::path credentials = keys_dir / "credentials.txt";
  const fs::path lan_state = keys_dir / "lan-state.png";
  fs::rename(d / "credentials.json", credentials);
  fs::rename(d / "lan-state.json", lan_state);
  fs::create_symlink(credentials, d / "credentials.json");
  fs::create_symlink(lan_state, d / "lan-state.json");
  ASSERT_EQ(slurp(d / "credentials.json"), kCredentials);

  const std::set<std::string> anywhere = {"copy_into_app_data", "write_user_file",  "image_overwrite",
                                          "library_import",     "template_submit",  "read_app_data_file",
                                          "delete_app_data_file", "app_data_files_exist"};
  for (const fs::path& key : {credentials, lan_state}) {
    run("linked elsewhere: " + key.filename().string(), {"", key, "", key, key}, anywhere);
  }
  ASSERT_TRUE(h.call("library_set_root", {{"path", keys_dir.string()}}).ok);
  std::set<std::string> library;
  for (const auto& [command, row] : path_rows()) {
    if (command.starts_with("library_") && command != "library_set_root") library.insert(command);
  }
  for (const fs::path& key : {credentials, lan_state}) {
    run("linked elsewhere, in a library: " + key.filename().string(),
        {"", key, key.filename().string(), key, key}, library);
  }
}

// A second process swaps each place between an ordinary file and a key file
// (a hard link, a link) for two seconds while every command is aimed at it:
// each one answers the ordinary file or refuses, never the key.
TEST_F(KeyFilesTest, ALinkSwappedInMeanwhileReachesNoKey) {
  const fs::path places[] = {d / "outputs/swap.png", d / "swap.json", d / "library/swap.txt",
                             d / "template-files/swap.png"};
  // A folder too: "sub" is by turns an ordinary folder with an ordinary
  // credentials.json in it, and a link to the data directory itself.
  spit(d / "sub/credentials.json", "ordinary");
  fs::create_symlink(".", d / "sub-alt");
  std::atomic<bool> stop{false};
  std::thread folder_swapper([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, (d / "sub").c_str(), AT_FDCWD, (d / "sub-alt").c_str(), RENAME_EXCHANGE);
    }
  });
  std::thread swapper([&] {
    for (unsigned i = 0; !stop.load(); ++i) {
      for (const fs::path& p : places) {
        const fs::path next = p.string() + ".next";
        std::error_code ec;
        fs::remove(next, ec);
        // An ordinary asset would go on to the product service: the
        // template's place swaps between the key file's two other forms.
        const unsigned form = p.parent_path().filename() == "template-files" ? 1 + i % 2 : i % 3;
        switch (form) {
          case 0: spit(next, "ordinary"); break;
          case 1: fs::create_hard_link(d / "credentials.json", next, ec); break;
          default: fs::create_symlink(d / "lan-state.json", next, ec); break;
        }
        fs::rename(next, p, ec);
      }
    }
  });
  const Target targets[] = {
      {"swap.json", d / "outputs/swap.png", "swap.txt", d / "template-files/swap.png", d / "outputs/swap.png", d},
      {"sub/credentials.json", d / "sub/credentials.json", "swap.txt", d / "template-files/swap.png",
       d / "sub/credentials.json", d},
  };
  const auto rows = path_rows();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int rounds = 0;
  // The commands that take a whole path go at the swapped folder more often:
  // the gap between a check by path and an open by path is short.
  const std::set<std::string> whole_paths = {"write_user_file", "copy_into_app_data", "read_app_data_file",
                                             "image_overwrite", "delete_app_data_file"};
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& [command, row] : rows) {
      const int times = whole_paths.count(command) ? 10 : 1;
      for (int i = 0; i < times; ++i) {
        for (const Target& target : targets) {
          const test::CallResult r = h.call(command, row.args(target), std::chrono::seconds(10));
          expect_no_key_in(r, "swapped: " + command + " " + target.path.string());
        }
      }
    }
    ++rounds;
  }
  stop = true;
  swapper.join();
  folder_swapper.join();
  EXPECT_GT(rounds, 0);
  expect_keys_intact("after the swaps");
}

}  // namespace
}  // namespace lv
