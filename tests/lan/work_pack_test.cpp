// Work packs: which files travel, the run-state reset, and the unpacking of
// packs made by Python's zipfile, hostile ones included.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "core/errors.hpp"
#include "lan/server_fixture.hpp"
#include "lan/work_pack.hpp"
#include "lan/work_peers.hpp"
#include "support/command_harness.hpp"
#include "support/file_util.hpp"

namespace lv::lan {
namespace {

namespace fs = std::filesystem;
using lv::test::names_in;
using lv::test::slurp;
using lv::test::spit;

// 2^31 bytes, the most that one pack may carry: exactly this much fits, one byte more is refused.
constexpr std::uint64_t k2G = 2'147'483'648ULL;

// Makes one cell per path in the given order, so cells[i] belongs to paths[i] when the rewritten
// work is checked.
json work_with_paths(const std::vector<std::string>& paths) {
  json cells = json::array();
  for (const std::string& p : paths) cells.push_back(json{{"image", json{{"path", p}}}});
  return json{{"id", "r1"}, {"cells", cells}};
}

// Extends an empty file instead of writing its bytes, so a file of 2 GiB costs next to nothing
// where the file system supports holes.
void sparse_file(const fs::path& p, std::uint64_t size) {
  spit(p, "");
  fs::resize_file(p, size);
}

TEST(WorkPackFiles, OnlyRegularFilesInTheFourFoldersOfTheDataDirectoryTravel) {
  lv::test::TempDataDir data;
  const fs::path root = data.path();
  // A sibling of the data directory, so the temporary directory doesn't contain it and the test
  // removes it itself at the end. The root's own name in it keeps runs apart.
  const fs::path outside = root.parent_path() / ("outside-" + root.filename().string());
  spit(outside / "outputs" / "secret.png", "s");
  spit(root / "outputs" / "a.png", "aa");
  spit(root / "grid-files" / "sub" / "b.txt", "bbb");
  spit(root / "refs" / "c.jpg", "c");
  spit(root / "canvas-files" / "d.png", "dddd");
  // Near misses of "outputs": a longer name with the same beginning, and another case. Comparing
  // bare prefixes or ignoring case would let them through.
  spit(root / "outputs-old" / "e.png", "e");
  spit(root / "Outputs" / "f.png", "f");
  spit(root / "lan-inbox" / "g.png", "g");
  fs::create_directories(root / "outputs" / "folder");
  // Both links sit in outputs. The first leads out of the data directory and stays behind, the
  // second leads to refs and travels.
  fs::create_symlink(outside / "outputs" / "secret.png", root / "outputs" / "out-link.png");
  fs::create_symlink(root / "refs" / "c.jpg", root / "outputs" / "in-link.jpg");

  struct Case {
    std::string path;
    std::string placeholder;  // "" when it stays behind
    std::string dest_dir;
  };
  // Placeholders number the chosen files, not the paths: a path left behind uses up no number. So
  // in-link.jpg, twelfth in the list, gets __lan/2, and the repeated a.png gets its first number
  // again.
  const std::vector<Case> cases = {
      {(root / "outputs" / "a.png").string(), "__lan/0", "outputs"},
      {(root / "grid-files" / "sub" / "b.txt").string(), "__lan/1", "grid-files"},
      {(root / "outputs" / "a.png").string(), "__lan/0", ""},  // the same text again
      {(root / "outputs-old" / "e.png").string(), "", ""},
      {(root / "Outputs" / "f.png").string(), "", ""},
      {(root / "lan-inbox" / "g.png").string(), "", ""},
      {(root / "outputs" / "folder").string(), "", ""},
      {(root / "outputs" / "missing.png").string(), "", ""},
      {(root / "outputs" / "out-link.png").string(), "", ""},
      {(outside / "outputs" / "secret.png").string(), "", ""},
      {"   ", "", ""},
      {(root / "outputs" / "in-link.jpg").string(), "__lan/2", "outputs"},
      {(root / "refs" / "c.jpg").string(), "__lan/3", "refs"},
      {"\\\\?\\" + (root / "canvas-files" / "d.png").string(), "", ""},  // no such file on Linux
      {(root / "canvas-files" / "d.png").string(), "__lan/4", "canvas-files"},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(c.path);
  auto chosen = pack_files(root, work_with_paths(paths));
  // pack_files gives either a selection or an error text. The streamed get runs only when the
  // assertion fails, so it doesn't throw on a selection.
  ASSERT_TRUE(std::holds_alternative<PackSelection>(chosen)) << std::get<std::string>(chosen);
  const PackSelection& sel = std::get<PackSelection>(chosen);
  // Paths left behind are in the map too, with an empty placeholder; at() would throw for one that
  // was missing.
  for (const Case& c : cases) EXPECT_EQ(sel.path_map.at(c.path), c.placeholder) << c.path;
  ASSERT_EQ(sel.files.size(), 5u);
  std::vector<std::string> dirs, names;
  for (std::size_t i = 0; i < sel.files.size(); ++i) {
    EXPECT_EQ(sel.files[i].entry.index, i);
    dirs.push_back(sel.files[i].entry.dest_dir);
    names.push_back(sel.files[i].entry.name);
  }
  EXPECT_EQ(dirs, (std::vector<std::string>{"outputs", "grid-files", "outputs", "refs", "canvas-files"}));
  // The link travels under its own name and folder, and c.jpg, the file it leads to, goes as a
  // separate entry: files are not merged by what they resolve to.
  EXPECT_EQ(names, (std::vector<std::string>{"a.png", "b.txt", "in-link.jpg", "c.jpg", "d.png"}));
  // In the order of the names above; the link counts with the size of its target, 1 byte, which
  // makes 11 in all.
  EXPECT_EQ(sel.total, 2u + 3u + 1u + 1u + 4u);

  json rewritten = work_with_paths(paths);
  rewrite_path_strings(rewritten, sel.path_map);
  EXPECT_EQ(rewritten["cells"][0]["image"]["path"], "__lan/0");
  EXPECT_EQ(rewritten["cells"][2]["image"]["path"], "__lan/0");
  // Cell 8 held out-link.png. A path that stays behind is blanked, so the sender's local path
  // doesn't go out with the work.
  EXPECT_EQ(rewritten["cells"][8]["image"]["path"], "");

  // Work that names no paths is a valid, empty selection, not an error.
  auto none = pack_files(root, json{{"id", "x"}, {"name", "no paths"}});
  ASSERT_TRUE(std::holds_alternative<PackSelection>(none));
  EXPECT_TRUE(std::get<PackSelection>(none).files.empty());
  EXPECT_TRUE(std::get<PackSelection>(none).path_map.empty());
  fs::remove_all(outside);
}

TEST(WorkPackFiles, EightyFilesAndTwoGibibytesAreTheMost) {
  lv::test::TempDataDir data;
  const fs::path root = data.path();
  std::vector<std::string> eighty;
  for (int i = 0; i < 81; ++i) {
    const fs::path p = root / "outputs" / ("f" + std::to_string(i) + ".bin");
    spit(p, "x");
    // The 81st file, f80.bin, is on disk but kept out of the list, so that adding it below is the
    // only difference between the two cases.
    if (i < 80) eighty.push_back(p.string());
  }
  const fs::path exact = root / "refs" / "exact.bin";
  const fs::path over = root / "refs" / "over.bin";
  const fs::path half = root / "refs" / "half.bin";
  sparse_file(exact, k2G);
  sparse_file(over, k2G + 1);
  sparse_file(half, k2G / 2 + 1);

  struct Case {
    const char* what;
    std::vector<std::string> paths;
    bool fits;
  };
  std::vector<std::string> eighty_one = eighty;
  eighty_one.push_back((root / "outputs" / "f80.bin").string());
  const std::vector<Case> cases = {
      {"80 files", eighty, true},
      {"81 files", eighty_one, false},
      {"2^31 bytes", {exact.string()}, true},
      {"2^31 + 1 bytes", {over.string()}, false},
  };
  for (const Case& c : cases) {
    auto chosen = pack_files(root, work_with_paths(c.paths));
    if (c.fits) {
      EXPECT_TRUE(std::holds_alternative<PackSelection>(chosen)) << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(chosen)) << c.what;
      // Both limits give the same text: 81 files of one byte are refused with the words for too
      // many bytes.
      EXPECT_EQ(std::get<std::string>(chosen), "这份太大，超过 2 GB") << c.what;
    }
  }
  // Two different files whose sizes together pass the limit.
  const fs::path other = root / "outputs" / "half2.bin";
  // Each half is 1,073,741,825 bytes and would fit alone; together they make 2,147,483,650, two
  // over the limit. So the sum has to be checked, not just each file.
  sparse_file(other, k2G / 2 + 1);
  auto both = pack_files(root, work_with_paths({half.string(), other.string()}));
  ASSERT_TRUE(std::holds_alternative<std::string>(both));
  EXPECT_EQ(std::get<std::string>(both), "这份太大，超过 2 GB");
}

TEST(WorkPayload, IdleResetsRunStateAndInlineImagesOnly) {
  // Holds each kind of value the reset must tell apart: run-state keys, one of them null, a
  // dataUrl that is text and one that is a number, a `dir` under save and one under config, and an
  // inner object with cells but no status.
  json row = json::parse(R"({
    "id": "r1", "name": "行", "shared": true, "status": "running", "queueTaskId": "q9",
    "error": "x", "activeAiIndex": 2, "completedAiIndexes": [0, 1], "failedAiIndex": null,
    "cells": [{"dataUrl": "data:image/png;base64,AAAA", "path": "/p"}, {"dataUrl": 5}],
    "save": {"dir": "/home/u/out", "name": "n"},
    "nodes": [{"config": {"dir": "/keep"}, "inner": {"cells": [], "note": "no status"}}]
  })");
  idle_payload(row);
  // Run-state keys are removed, even the null one, while status becomes "idle" only where it was
  // present. The numeric dataUrl stays 5, and config.dir is kept although save.dir is blanked.
  EXPECT_EQ(row, json::parse(R"({
    "id": "r1", "name": "行", "shared": true, "status": "idle",
    "cells": [{"dataUrl": "", "path": "/p"}, {"dataUrl": 5}],
    "save": {"dir": "", "name": "n"},
    "nodes": [{"config": {"dir": "/keep"}, "inner": {"cells": [], "note": "no status"}}]
  })"));
}

TEST(WorkPackTexts, KindsPathsAndIds) {
  EXPECT_EQ(parse_work_kind("grid-row"), WorkKind::GridRow);
  EXPECT_EQ(parse_work_kind("canvas-graph"), WorkKind::CanvasGraph);
  // The kind must match to the letter: neither case nor surrounding blanks are forgiven.
  for (const char* bad : {"Grid-Row", " grid-row", "grid-row ", "", "canvas"}) {
    EXPECT_FALSE(parse_work_kind(bad).has_value()) << bad;
  }
  const std::vector<std::pair<std::string, std::string>> unc = {
      {"C:\\a\\b", "C:/a/b"},
      {"\\\\?\\C:\\x", "C:/x"},
      {"\\\\?\\UNC\\srv\\share\\y", "srv/share/y"},
      {"/plain/path", "/plain/path"},
  };
  for (const auto& [in, out] : unc) EXPECT_EQ(strip_unc(in), out) << in;
  // Works on UTF-8 bytes with upper-case hex, so the one character 中 becomes three escapes.
  // Letters, digits, '-', '.' and '_' stay, but '~' is escaped.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"Ab-9._z", "Ab-9._z"}, {"a 中", "a%20%E4%B8%AD"}, {"a/b", "a%2Fb"}, {"x~y", "x%7Ey"}, {"a b", "a%20b"},
  };
  for (const auto& [in, out] : ids) EXPECT_EQ(urlencoding_id(in), out) << in;
  // Port 0 stands for the default, 53317.
  EXPECT_EQ(work_url("10.0.0.2", 0), "https://10.0.0.2:53317/api/lumavesta/work/v1/pack");
  EXPECT_EQ(work_url("10.0.0.2", 4000), "https://10.0.0.2:4000/api/lumavesta/work/v1/pack");
  // Finds paths at any depth, skips the empty one and keeps repeats: "a" and "b" from the first
  // object, then "a" again from the second.
  EXPECT_EQ(collect_path_strings(json::parse(R"([{"z": {"path": "b"}, "path": "a", "p": {"path": ""}}, {"path": "a"}])")),
            (std::vector<std::string>{"a", "b", "a"}));
}

// ---- unpacking ---------------------------------------------------------------------------

// Helpers for the Python scripts that make packs: `z` is the open archive,
// man(...) a manifest text, patch(...) rewrites sizes in the headers.
constexpr const char* kZipPrelude = R"PY(
import json, struct, sys, zipfile
out = sys.argv[1]
def man(files=(), kind="grid-row", **extra):
    m = {"version": 1, "kind": kind, "originId": "row-9", "originName": "n", "originGroupName": "g",
         "exportedAt": 1, "files": [{"index": i, "destDir": d, "name": n} for i, d, n in files]}
    m.update(extra)
    return json.dumps(m)
def payload(**extra):
    p = {"id": "row-9", "cells": [{"path": "__lan/0"}]}
    p.update(extra)
    return json.dumps(p)
def patch(name, size):
    data = bytearray(open(out, "rb").read())
    raw = name.encode()
    i = 0
    while True:
        i = data.find(b"PK\x03\x04", i)
        if i < 0: break
        n = struct.unpack_from("<H", data, i + 26)[0]
        if bytes(data[i + 30:i + 30 + n]) == raw: struct.pack_into("<I", data, i + 22, size)
        i += 4
    i = 0
    while True:
        i = data.find(b"PK\x01\x02", i)
        if i < 0: break
        n = struct.unpack_from("<H", data, i + 28)[0]
        if bytes(data[i + 46:i + 46 + n]) == raw: struct.pack_into("<I", data, i + 24, size)
        i += 4
    open(out, "wb").write(data)
z = zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED)
)PY";

// Runs one script in three steps: `body` adds entries to the open archive, close writes the zip's
// directory, and only then can `after` change the bytes of the finished file. The closing print is
// reached only if nothing before it raised.
void make_pack(const fs::path& out, const std::string& body, const std::string& after = "") {
  const std::string script = std::string(kZipPrelude) + body + "\nz.close()\n" + after + "\nprint('made')\n";
  // An ASSERT in a helper returns from the helper alone; the calling test goes on and fails
  // further at the unpacking.
  ASSERT_EQ(test::python(script, {out.string()}), "made\n") << body;
}

// Either `value` is set and `error` is empty, or `value` is empty and `error` holds the text of
// the failure.
struct Unpacked {
  std::optional<json> value;
  std::string error;
};

Unpacked unpack(lv::test::CommandHarness& h, const fs::path& clone, const fs::path& pack) {
  try {
    // The peer's id and alias are given by the caller, not read from the pack; they come back in
    // the result's origin.
    return {unpack_and_copy(h.ctx(), clone, pack, "PEER", "邻居"), ""};
  } catch (const CommandError& e) {
    return {std::nullopt, e.what()};
  }
}

// Looks into logs as well as the four folders, since one of the packs below names it as destDir.
std::vector<std::string> data_folders_content(const fs::path& root) {
  std::vector<std::string> out;
  for (const char* dir : {"outputs", "refs", "grid-files", "canvas-files", "logs"}) {
    for (const std::string& n : names_in(root / dir)) out.push_back(std::string(dir) + "/" + n);
  }
  return out;
}

TEST(WorkUnpack, CarriedFilesAreCopiedUnderTheirNamesAndForeignValuesBlanked) {
  lv::test::TempDataDir data;
  lv::test::CommandHarness h;
  const fs::path clone = data.path() / "lan-work" / "c1";
  fs::create_directories(clone);
  // The manifest lists files 3, 5 and 0, but the archive carries only 3 and 0, and the payload
  // also asks for 9, which is not listed. File 3 is stored with a backslash in its name and must
  // still be found. Version 2 is no reason to refuse.
  make_pack(clone / "pack.zip", R"PY(
z.writestr("manifest.json", man([(3, "outputs", "cat.png"), (5, "refs", "gone.png"), (0, "grid-files", "../../evil")], version=2))
z.writestr("payload.json", json.dumps({"id": "row-9", "cells": [
    {"path": "__lan/3"}, {"path": "__lan/5"}, {"path": "__lan/9"}, {"path": "/etc/passwd"},
    {"path": "__lan/0", "save": {"dir": "/home/victim"}, "config": {"dir": "/tmp/x", "n": 1}}]}))
z.writestr("files\\3", b"meow")
z.writestr("files/0", b"zero")
)PY");
  const Unpacked r = unpack(h, clone, clone / "pack.zip");
  ASSERT_TRUE(r.value) << r.error;
  const json& v = *r.value;
  EXPECT_EQ(v["kind"], "grid-row");
  EXPECT_EQ(v["origin"], (json{{"peerId", "PEER"}, {"remoteId", "row-9"}, {"alias", "邻居"}}));
  ASSERT_TRUE(v.contains("row"));
  const json& cells = v["row"]["cells"];
  const std::string cat = cells[0]["path"];
  EXPECT_EQ(fs::path(cat).parent_path(), data.path() / "outputs");
  // The copy's name may have something in front, so only its end is compared. The size is tested
  // first because size() - 7 would wrap around on a shorter string.
  EXPECT_TRUE(cat.size() > 7 && cat.substr(cat.size() - 7) == "cat.png") << cat;
  EXPECT_EQ(slurp(cat), "meow");
  EXPECT_EQ(cells[1]["path"], "");  // listed, not carried
  EXPECT_EQ(cells[2]["path"], "");  // not listed
  EXPECT_EQ(cells[3]["path"], "");  // a path of the sender's choosing
  const std::string zero = cells[4]["path"];
  // The manifest called this file "../../evil", yet it must land directly in grid-files: the
  // folders in a name don't count.
  EXPECT_EQ(fs::path(zero).parent_path(), data.path() / "grid-files");
  EXPECT_EQ(slurp(zero), "zero");
  // Unpacking blanks config.dir as well as save.dir, unlike idle_payload, which keeps the one
  // under config. The value beside it, n, stays.
  EXPECT_EQ(cells[4]["save"]["dir"], "");
  EXPECT_EQ(cells[4]["config"], (json{{"dir", ""}, {"n", 1}}));
  // Just the two carried files: the listed gone.png leaves nothing behind, not even an empty file.
  EXPECT_EQ(data_folders_content(data.path()).size(), 2u);

  // Any JSON as payload, returned under the manifest's kind.
  const fs::path clone2 = data.path() / "lan-work" / "c2";
  fs::create_directories(clone2);
  make_pack(clone2 / "pack.zip", R"PY(
z.writestr("manifest.json", man(kind="canvas-graph"))
z.writestr("payload.json", "[1, \"two\"]")
)PY");
  const Unpacked g = unpack(h, clone2, clone2 / "pack.zip");
  ASSERT_TRUE(g.value) << g.error;
  // The kind picks the key, "graph" here and "row" above, and the payload needn't be an object.
  EXPECT_EQ(g.value->at("graph"), json::parse(R"([1, "two"])"));
  EXPECT_FALSE(g.value->contains("row"));
}

TEST(WorkUnpack, HostilePacksFailWithTheirTextAndLeaveNothing) {
  lv::test::TempDataDir data;
  lv::test::CommandHarness h;
  struct Case {
    const char* what;
    std::string body;
    std::string after;
    std::string error;
  };
  // Lists file 0 without carrying it, which the test above shows to be allowed. So where a case
  // adds one entry to this, that entry is the reason for the refusal.
  const std::string good = "z.writestr('manifest.json', man([(0, 'outputs', 'a.png')]))\n"
                           "z.writestr('payload.json', payload())\n";
  // The size cases differ in what gives them away. The lying entry unpacks to 52,428,800 bytes
  // while its headers say 100. The honest one declares 2048 times 1 MiB plus one byte,
  // 2,147,483,649, one over the limit. The CRC case turns byte 500 of a stored entry from 65 into
  // 66, so its sizes still agree and only the checksum tells.
  const std::vector<Case> cases = {
      {"not a zip", "", "open(out, 'wb').write(b'not a zip at all')", "压缩包无效"},
      {"../x", good + "z.writestr('../x', b'x')", "", "压缩包无效"},
      {"files/../x", good + "z.writestr('files/../x', b'x')", "", "压缩包无效"},
      {"/etc/x", good + "z.writestr(zipfile.ZipInfo('/etc/x'), b'x')", "", "压缩包无效"},
      {"extra.txt", good + "z.writestr('extra.txt', b'x')", "", "压缩包无效"},
      {"files/a", good + "z.writestr('files/a', b'x')", "", "压缩包无效"},
      {"a folder entry", good + "z.writestr(zipfile.ZipInfo('files/3/'), b'')", "", "压缩包无效"},
      {"a symlink entry",
       good + "i = zipfile.ZipInfo('files/0'); i.create_system = 3; i.external_attr = 0o120777 << 16\n"
              "z.writestr(i, '/etc/passwd')",
       "", "压缩包无效"},
      {"files\\0 beside files/0", good + "z.writestr('files/0', b'a')\nz.writestr('files\\\\0', b'b')", "",
       "压缩包无效"},
      {"no manifest", "z.writestr('payload.json', payload())\nz.writestr('files/0', b'a')", "", "压缩包无效"},
      {"manifest not JSON", "z.writestr('manifest.json', '{')\nz.writestr('payload.json', payload())", "",
       "压缩包无效"},
      {"kind Canvas-Graph", "z.writestr('manifest.json', man(kind='Canvas-Graph'))\nz.writestr('payload.json', payload())",
       "", "压缩包无效"},
      {"repeated indexes",
       "z.writestr('manifest.json', man([(0, 'outputs', 'a'), (0, 'refs', 'b')]))\n"
       "z.writestr('payload.json', payload())\nz.writestr('files/0', b'a')",
       "", "压缩包无效"},
      {"81 listed files",
       "z.writestr('manifest.json', man([(i, 'outputs', 'a') for i in range(81)]))\n"
       "z.writestr('payload.json', payload())",
       "", "压缩包无效"},
      {"destDir logs",
       "z.writestr('manifest.json', man([(0, 'outputs', 'a'), (1, 'logs', 'b')]))\n"
       "z.writestr('payload.json', payload())\nz.writestr('files/0', b'a')\nz.writestr('files/1', b'b')",
       "", "非法的保存目录"},
      {"destDir lan-inbox",
       "z.writestr('manifest.json', man([(0, 'lan-inbox', 'a')]))\nz.writestr('payload.json', payload())\n"
       "z.writestr('files/0', b'a')",
       "", "非法的保存目录"},
      {"100000 entries", "for i in range(100000): z.writestr('files/%d' % i, b'')", "", "压缩包无效"},
      {"a CRC mismatch",
       good + "z.writestr('files/0', b'A' * 1000, compress_type=zipfile.ZIP_STORED)",
       "d = bytearray(open(out, 'rb').read()); k = d.find(b'A' * 1000); d[k + 500] = 66\n"
       "open(out, 'wb').write(d)",
       "压缩包无效"},
      {"a size that lies",
       good + "z.writestr('files/0', b'\\0' * (50 << 20))", "patch('files/0', 100)", "压缩包无效"},
      {"an honest bomb",
       good + "with z.open('files/0', 'w', force_zip64=True) as f:\n"
              "    block = b'\\0' * (1 << 20)\n"
              "    for _ in range(2048): f.write(block)\n"
              "    f.write(b'\\0')",
       "", "这份太大，超过 2 GB"},
      {"a manifest past 64 MiB", "z.writestr('manifest.json', ' ' * (65 << 20) + man())\nz.writestr('payload.json', payload())",
       "", "这份太大，超过 2 GB"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // After n++ the counter equals the number of clone folders made so far, which the check on the
    // parent folder below relies on.
    const fs::path clone = data.path() / "lan-work" / ("c" + std::to_string(n++));
    fs::create_directories(clone);
    make_pack(clone / "pack.zip", c.body, c.after);
    const Unpacked r = unpack(h, clone, clone / "pack.zip");
    EXPECT_FALSE(r.value) << c.what;
    // The exact text matters: it tells an invalid pack from a forbidden folder and from one that
    // is too large.
    EXPECT_EQ(r.error, c.error) << c.what;
    // In the "destDir logs" case the first file is fine and only the second is refused, so this
    // also catches a copy made before the failure and left there.
    EXPECT_EQ(data_folders_content(data.path()), std::vector<std::string>{}) << c.what;
    // Nothing beside the clone folder or above it.
    EXPECT_EQ(names_in(clone.parent_path()).size(), static_cast<std::size_t>(n)) << c.what;
    // Where "../x" would land if it were resolved against the clone folder; the next check looks
    // one level higher. Resolved against `extract` it would land in the clone folder, where the
    // loop over the names finds it.
    EXPECT_FALSE(fs::exists(data.path() / "lan-work" / "x")) << c.what;
    EXPECT_FALSE(fs::exists(data.path() / "x")) << c.what;
    // A failed unpacking may leave its `extract` folder behind, but nothing else beside the pack.
    for (const std::string& name : names_in(clone)) {
      EXPECT_TRUE(name == "pack.zip" || name == "extract") << c.what << ": " << name;
    }
    // Frees the space before the next pack, as some cases unpack to a great deal of data. The
    // folder is made again, empty, so that the count of clone folders still equals n in the next
    // round.
    fs::remove_all(clone);
    fs::create_directories(clone);
  }
}

}  // namespace
}  // namespace lv::lan
