// The serving side of work sharing: the catalog built from the stores, and
// the catalog and pack routes on a loopback LAN server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/text.hpp"
#include "lan/routes.hpp"
#include "lan/server_fixture.hpp"
#include "lan/work_share.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"

namespace lv::lan {
namespace {

namespace fs = std::filesystem;
using lv::test::names_in;
using lv::test::spit;

// The order of the cards is kept, so comparing the result also checks how the catalog sorts.
std::vector<std::string> ids_of(const std::vector<WorkCard>& cards) {
  std::vector<std::string> out;
  for (const WorkCard& c : cards) out.push_back(c.id);
  return out;
}

TEST(WorkCatalog, SharedWorksWithTheirDefaultsNewestFirst) {
  lv::test::TempDataDir data;
  const fs::path root = data.path();
  // Neither store has been written yet, which has to give an empty catalog rather than an error.
  EXPECT_TRUE(catalog_from_files(root).empty());

  // The five bytes come back below as r-g2's byte_size.
  spit(root / "outputs" / "a.png", "12345");
  // The row r-g2 names this file and has no time of its own, so the updated_at expected of it
  // below rests on this write time.
  fs::last_write_time(root / "outputs" / "a.png", fs::file_time_type::clock::now());
  // One row for each rule. Being shared by the row or by its group is enough: r-group is listed
  // though its own flag is false, while r-unshared has no flag and an unknown group and is left
  // out. The rows with an empty or absent id and the bare 5 are passed over without spoiling their
  // neighbours. The id g2 appears twice, first without a name, and the name given by the second
  // entry is the one expected.
  spit(root / "tasks.json", json{
      {"groups", json::array({json{{"id", "g1"}, {"name", "一组"}, {"shared", true}},
                              json{{"id", "g2"}, {"shared", false}},
                              json{{"id", "g2"}, {"name", "后来者"}, {"shared", false}}})},
      {"rows", json::array({
          json{{"id", "r-group"}, {"groupId", "g1"}, {"shared", false}},  // shared by its group
          json{{"id", "r-lost"}, {"groupId", "nope"}, {"shared", true}, {"name", ""}},
          json{{"id", "r-unshared"}, {"groupId", "nope"}},
          json{{"id", "r-g2"}, {"groupId", "g2"}, {"shared", true},
               {"cells", json::array({json{{"path", (root / "outputs" / "a.png").string()}}})}},
          json{{"id", ""}, {"shared", true}},
          json{{"shared", true}},
          5,
      })}}.dump());
  // The graphs try the updatedAt values: one below zero, one far in the future and one stored as
  // text. Only c-neg has a nodes array.
  spit(root / "graphs.json", json{
      {"groups", json::array()},
      {"graphs", json::array({
          json{{"id", "c-neg"}, {"shared", true}, {"updatedAt", -5}, {"nodes", json::array({1, 2, 3})}},
          json{{"id", "c-new"}, {"shared", true}, {"updatedAt", 4'000'000'000'000ULL}, {"name", "画"}},
          json{{"id", "c-text"}, {"shared", true}, {"updatedAt", "7"}},
      })}}.dump());

  const std::vector<WorkCard> cards = catalog_from_files(root);
  // c-new leads with 4'000'000'000'000, then r-g2 with the present write time of its file. The
  // other four count as 0 and keep store order, rows before graphs. That c-text comes last shows
  // its text "7" was not read as a number, since 7 would have put it ahead of r-group.
  EXPECT_EQ(ids_of(cards), (std::vector<std::string>{"c-new", "r-g2", "r-group", "r-lost", "c-neg", "c-text"}));
  // Ask only for ids that are in the list, because the result of find_if is dereferenced without a
  // check for the end.
  const auto card = [&cards](const std::string& id) {
    return *std::find_if(cards.begin(), cards.end(), [&id](const WorkCard& c) { return c.id == id; });
  };
  // Comparing the dumped text fixes the order of the keys as well as their values, and shows that
  // nodeCount is left out altogether when there is no count.
  EXPECT_EQ(card("r-group").to_json().dump(),
            R"({"kind":"grid-row","id":"r-group","name":"未命名","groupName":"一组","updatedAt":0,"fileCount":0,"byteSize":0})");
  // A name stored as an empty string stays empty; only an absent one gets the placeholder, as
  // r-group shows above.
  EXPECT_EQ(card("r-lost").name, "");
  // The group "nope" is not in the store, so the card gets the placeholder for a group name.
  EXPECT_EQ(card("r-lost").group_name, "未命名分组");
  EXPECT_EQ(card("r-g2").group_name, "后来者");
  EXPECT_EQ(card("r-g2").file_count, 1u);
  EXPECT_EQ(card("r-g2").byte_size, 5u);
  EXPECT_GT(card("r-g2").updated_at, 1'600'000'000'000u);
  EXPECT_EQ(card("c-new").to_json().dump(),
            R"({"kind":"canvas-graph","id":"c-new","name":"画","groupName":"未命名分组","updatedAt":4000000000000,"fileCount":0,"byteSize":0})");
  EXPECT_EQ(card("c-neg").name, "未命名画布");
  // The stored -5 becomes 0, as the field is unsigned and must not wrap to a huge time that would
  // sort first.
  EXPECT_EQ(card("c-neg").updated_at, 0u);
  EXPECT_EQ(card("c-neg").node_count, 3u);
  EXPECT_FALSE(card("r-g2").node_count.has_value());

  // A broken store gives no cards of its own; the other still counts.
  spit(root / "tasks.json", "{ not json");
  // The remaining ids keep the order they had among themselves in the full list.
  EXPECT_EQ(ids_of(catalog_from_files(root)), (std::vector<std::string>{"c-new", "c-neg", "c-text"}));
}

// The stamps are shuffled so that neither the first nor the last 100 graphs in the store would
// pass for the newest.
TEST(WorkCatalog, OneHundredOfTheNewestAreListed) {
  lv::test::TempDataDir data;
  json graphs = json::array();
  for (int i = 0; i < 150; ++i) {
    // 37 and 150 share no factor, so the stamps are the numbers 0 to 149, each used once: i = 0,
    // 1, 2 give 0, 37, 74, and i = 5 gives 185 % 150 = 35.
    graphs.push_back(json{{"id", "c" + std::to_string(i)}, {"shared", true}, {"updatedAt", (i * 37) % 150}});
  }
  spit(data.path() / "graphs.json", json{{"graphs", graphs}}.dump());
  const std::vector<WorkCard> cards = catalog_from_files(data.path());
  ASSERT_EQ(cards.size(), 100u);
  // The newest stamp is 149, so the hundred cards run from 149 down to 50; the graphs stamped 0 to
  // 49 are cut. The size is asserted first so that this loop covers the full hundred.
  for (std::size_t i = 0; i < cards.size(); ++i) EXPECT_EQ(cards[i].updated_at, 149 - i);
}

// A card from another machine is taken whole or refused whole. Unknown keys are dropped, as
// "extra" is here, but a known key that is missing or of the wrong type gives no card.
TEST(WorkCards, PeersCardsAreReadStrictlyOneByOne) {
  const json good = json::parse(
      R"({"kind":"grid-row","id":"a","name":"n","groupName":"g","updatedAt":1,"fileCount":2,"byteSize":3,"extra":true})");
  ASSERT_TRUE(WorkCard::from_json(good));
  EXPECT_EQ(WorkCard::from_json(good)->to_json().dump(),
            R"({"kind":"grid-row","id":"a","name":"n","groupName":"g","updatedAt":1,"fileCount":2,"byteSize":3})");
  json with_null = good;
  // nodeCount is the one optional field, and a null in it counts as absent instead of making the
  // card invalid.
  with_null["nodeCount"] = nullptr;
  EXPECT_FALSE(WorkCard::from_json(with_null)->node_count.has_value());
  // A nullptr here means that the key is to be missing. The other values are of the wrong type,
  // negative, fractional or, for "Grid-Row", wrong in case.
  const std::vector<std::pair<const char*, json>> bad = {
      {"byteSize", nullptr}, {"updatedAt", "1"}, {"fileCount", -1}, {"byteSize", 1.5},
      {"kind", "Grid-Row"},  {"name", 5},        {"nodeCount", -2}, {"groupName", nullptr},
  };
  for (const auto& [key, value] : bad) {
    // Each round starts from a fresh copy of the good card, so a refusal can only be due to the
    // one key changed.
    json card = good;
    if (value.is_null() && std::string(key) != "nodeCount") {
      card.erase(key);
    } else {
      card[key] = value;
    }
    EXPECT_FALSE(WorkCard::from_json(card).has_value()) << key << " " << value.dump();
  }
}

// ---- the routes ---------------------------------------------------------------------------

class WorkRoutes : public ::testing::Test {
 protected:
  // The router shares ownership of the same LanRuntime that the fixture keeps, which is how
  // set_visible in a test reaches a server that is already running.
  void SetUp() override {
    self = std::make_shared<LanRuntime>(h.ctx());
    server = std::make_unique<test::RunningServer>(h.runtime(), lan_router(self));
    ASSERT_TRUE(server->listening());
  }
  // The server goes first, while the runtime, the harness and the data folder it answers from
  // still exist.
  void TearDown() override { server.reset(); }

  // Status and body of a GET (HTTP/1.1 unless `protocol` says "--http2").
  std::pair<std::string, std::string> get(const std::string& target, const fs::path& body_file,
                                          const std::string& protocol = "--http1.1") {
    // Body and headers go to files, so the status code is all that curl prints. head.txt is
    // overwritten by each request: read it before the next get.
    const std::string status =
        test::curl({protocol, "-o", body_file.string(), "-D", (data.path() / "head.txt").string(), "-w",
                    "%{http_code}", server->url(target)});
    return {std::string(trim_ascii(status)), lv::test::slurp(body_file)};
  }

  void set_visible(bool v) { self->set_visible(v); }

  lv::test::TempDataDir data;
  lv::test::CommandHarness h;
  std::shared_ptr<LanRuntime> self;
  std::unique_ptr<test::RunningServer> server;
};

// Refusals are checked together with their order of precedence, first while visible and then while
// hidden.
TEST_F(WorkRoutes, StatusesOfThePackAndTheCatalog) {
  const fs::path root = data.path();
  json rows = json::array({
      json{{"id", "shared row"}, {"shared", true}},
      json{{"id", "private"}, {"shared", false}},
  });
  json many = json::array();
  // The 81 files hold one byte each, 81 bytes in all, so the 413 expected for "big" comes from the
  // number of files and not from their size.
  for (int i = 0; i < 81; ++i) {
    const fs::path p = root / "outputs" / ("f" + std::to_string(i));
    spit(p, "x");
    many.push_back(json{{"path", p.string()}});
  }
  rows.push_back(json{{"id", "big"}, {"shared", true}, {"cells", many}});
  spit(root / "tasks.json", json{{"rows", rows}}.dump());
  // The two leading dots are part of a file name inside the data folder, not a step to its parent.
  const fs::path out = root / "..body";

  struct Case {
    const char* what;
    std::string target;
    std::string status;
    std::string body;  // "" when only the status counts
  };
  const std::string pack = kWorkPackPath;
  // An unknown kind or an absent id is a bad request, 400. A blank id, an unshared row and an id
  // that exists only under the other kind all give the same 404 text, so the answer does not tell
  // whether a private work exists.
  const std::vector<Case> cases = {
      {"bad kind", pack + "?kind=Grid-Row&id=x", "400", R"({"error":"没有这份工作"})"},
      {"blank id", pack + "?kind=grid-row&id=%20%20", "404", R"({"error":"没有这份工作"})"},
      {"unshared", pack + "?kind=grid-row&id=private", "404", R"({"error":"没有这份工作"})"},
      {"missing", pack + "?kind=canvas-graph&id=shared%20row", "404", R"({"error":"没有这份工作"})"},
      {"81 files", pack + "?kind=grid-row&id=big", "413", R"({"error":"这份太大，超过 2 GB"})"},
      {"no id", pack + "?kind=grid-row", "400", ""},
      {"shared", pack + "?kind=grid-row&id=shared%20row", "200", ""},
  };
  for (const Case& c : cases) {
    const auto [status, body] = get(c.target, out);
    EXPECT_EQ(status, c.status) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body) << c.what;
    }
  }
  const auto [cat_status, cat_body] = get(kWorkCatalogPath, out);
  EXPECT_EQ(cat_status, "200");
  const json catalog = json::parse(cat_body);
  // The two are "shared row" and "big": a work too large to be packed is still listed, while the
  // private one is not.
  EXPECT_EQ(catalog["items"].size(), 2u);

  // Hiding is tested before the query is looked at: the bad kind that got 400 above now gets 403,
  // and so do a pack and the catalog that were served.
  set_visible(false);
  for (const std::string& target : {pack + "?kind=Grid-Row&id=x", pack + "?kind=grid-row&id=shared%20row",
                                   std::string(kWorkCatalogPath)}) {
    const auto [status, body] = get(target, out);
    EXPECT_EQ(status, "403") << target;
    EXPECT_EQ(body, R"({"error":"已隐身，未接收"})") << target;
  }
  EXPECT_EQ(names_in(root / "lan-work"), std::vector<std::string>{});
}

// Reads a pack back with Python's zipfile: the entries as JSON.
constexpr const char* kReadPack = R"PY(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = []
for i in z.infolist():
    out.append({"name": i.filename, "method": i.compress_type, "date": list(i.date_time),
                "dir": i.is_dir(), "flags": i.flag_bits & 1, "data": (lambda b: b.decode("utf-8") if i.filename.endswith(".json") else b.hex())(z.read(i.filename))})
print(json.dumps(out))
)PY";

// The row is not shared itself, its group is. One export covers a file used twice, a file from a
// second folder and a path outside the data folder, and then runs again over HTTP/2.
TEST_F(WorkRoutes, APackIsStreamedInItsLayoutAndLeavesNothingBehind) {
  const fs::path root = data.path();
  // The length of 12 is given because the data holds a zero byte, where a plain C string would
  // end.
  spit(root / "outputs" / "cat.png", std::string("\x89PNG-bytes\0\1", 12));
  spit(root / "grid-files" / "notes.txt", "文字");
  json row = json::parse(R"({"id": "r1", "name": "我的行", "groupId": "g", "status": "running", "queueTaskId": "q",
      "cells": [{"dataUrl": "data:x", "image": {}}], "save": {"dir": "/home/me"}})");
  // The real paths depend on the temporary folder, so they are put in after parsing. cat.png is
  // named by two cells, and the last cell names a file outside the data folder.
  row["cells"][0]["image"]["path"] = (root / "outputs" / "cat.png").string();
  row["cells"].push_back(json{{"path", (root / "grid-files" / "notes.txt").string()}});
  row["cells"].push_back(json{{"path", (root / "outputs" / "cat.png").string()}});
  row["cells"].push_back(json{{"path", "/etc/hostname"}});
  spit(root / "tasks.json",
       json{{"groups", json::array({json{{"id", "g"}, {"name", "组"}, {"shared", true}}})}, {"rows", json::array({row})}}.dump());

  const fs::path out = root / "..pack.zip";
  const auto [status, body] = get(std::string(kWorkPackPath) + "?kind=grid-row&id=r1", out);
  ASSERT_EQ(status, "200") << body;
  const std::string head = lv::test::slurp(data.path() / "head.txt");
  EXPECT_NE(to_lower_ascii(head).find("content-type: application/zip"), std::string::npos) << head;
  // The size is not announced, which is what tells a streamed pack from one sent as a finished
  // file. Header names are lowered first because HTTP/1.1 allows them in any case.
  EXPECT_EQ(to_lower_ascii(head).find("content-length"), std::string::npos) << head;

  // An independent reader checks the archive. Method 8 is deflate, 1980-01-01 is the earliest date
  // a ZIP entry can hold, and bit 0 of the flags would mean encryption.
  const json entries = json::parse(test::python(kReadPack, {out.string()}));
  std::vector<std::string> names;
  for (const json& e : entries) {
    names.push_back(e["name"]);
    EXPECT_EQ(e["method"], 8) << e["name"];
    EXPECT_EQ(e["date"], json::parse("[1980,1,1,0,0,0]")) << e["name"];
    EXPECT_EQ(e["dir"], false);
    EXPECT_EQ(e["flags"], 0);
  }
  // This must be an ASSERT, since the checks below index the four entries by position. cat.png
  // takes up one entry although two cells use it.
  ASSERT_EQ(names, (std::vector<std::string>{"manifest.json", "payload.json", "files/0", "files/1"}));
  const std::string manifest = entries[0]["data"];
  const json m = json::parse(manifest);
  // This shows compact output only as long as none of the names in the test contains a space.
  EXPECT_EQ(manifest.find(' '), std::string::npos);
  std::vector<std::string> keys;
  // A plain json object sorts its keys, so the written order can only be seen through
  // ordered_json.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(manifest);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "kind", "originId", "originName", "originGroupName",
                                            "exportedAt", "files"}));
  // The bound is in milliseconds; a time in seconds, around 1.7 billion, would fail it.
  EXPECT_GT(m["exportedAt"].get<std::uint64_t>(), 1'600'000'000'000u);
  EXPECT_EQ(ordered["files"].dump(),
            R"([{"index":0,"destDir":"outputs","name":"cat.png"},{"index":1,"destDir":"grid-files","name":"notes.txt"}])");
  const json payload = json::parse(entries[1]["data"].get<std::string>());
  // What belongs to the sender's machine is cleared: the running state, the queue id, the save
  // folder and the inline data. Paths become "__lan/N", where N is the index in the manifest and
  // in "files/N". Cells 0 and 2 share index 0, and the outside path turns into an empty string
  // with no file packed.
  EXPECT_EQ(payload["status"], "idle");
  EXPECT_FALSE(payload.contains("queueTaskId"));
  EXPECT_EQ(payload["save"]["dir"], "");
  EXPECT_EQ(payload["cells"][0]["dataUrl"], "");
  EXPECT_EQ(payload["cells"][0]["image"]["path"], "__lan/0");
  EXPECT_EQ(payload["cells"][1]["path"], "__lan/1");
  EXPECT_EQ(payload["cells"][2]["path"], "__lan/0");
  EXPECT_EQ(payload["cells"][3]["path"], "");
  EXPECT_EQ(entries[2]["data"], "89504e472d627974657300" "01");
  EXPECT_EQ(entries[3]["data"], "e69687e5ad97");
  EXPECT_EQ(names_in(root / "lan-work"), std::vector<std::string>{});

  // Over HTTP/2 the pack comes in DATA frames, without a length either.
  const fs::path out2 = root / "..pack2.zip";
  const auto [status2, body2] = get(std::string(kWorkPackPath) + "?kind=grid-row&id=r1", out2, "--http2");
  ASSERT_EQ(status2, "200") << body2;
  const std::string head2 = lv::test::slurp(data.path() / "head.txt");
  // curl may fall back to HTTP/1.1 when asked for --http2, so the version in the status line is
  // checked too.
  EXPECT_TRUE(starts_with(head2, "HTTP/2 200")) << head2;
  EXPECT_NE(head2.find("content-type: application/zip"), std::string::npos) << head2;
  EXPECT_EQ(head2.find("content-length"), std::string::npos) << head2;
  const json entries2 = json::parse(test::python(kReadPack, {out2.string()}));
  ASSERT_EQ(entries2.size(), entries.size());
  // The manifest is skipped because its exportedAt may differ between the two requests; from index
  // 2 on come the bytes of the files.
  for (std::size_t i = 2; i < entries.size(); ++i) EXPECT_EQ(entries2[i]["data"], entries[i]["data"]);
  EXPECT_EQ(names_in(root / "lan-work"), std::vector<std::string>{});
}

}  // namespace
}  // namespace lv::lan
