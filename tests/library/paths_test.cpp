/*
 * Checks the path, name, ordering and error text rules by calling the library's functions
 * directly, with no dispatcher or config file involved. Only the resolving of paths needs a real
 * tree, because its answers depend on the links found on disk; the other tests work on text alone.
 * Most are tables of inputs with the expected answer or refusal, and no test relies on another
 * having run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/errors.hpp"
#include "library/order.hpp"
#include "library/paths.hpp"
#include "library_fixture.hpp"

namespace lv::library {
namespace {

using test::ScratchDir;
using test::spit;

// Gives the text of the refusal. If the path is accepted instead, the answer starts with
// "answered", which matches no expected error and shows in the failure where the path led.
std::string refusal(const fs::path& root, const std::string& text) {
  try {
    return "answered " + resolve_inside(root, text).string();
  } catch (const CommandError& e) {
    return e.what();
  }
}

TEST(ResolveInside, MapsLooseRelativePathsOntoCanonicalEntries) {
  // ScratchDir makes its own path canonical, so the expected paths can be compared literally even
  // where the temporary folder is reached through a link.
  ScratchDir s("paths");
  const fs::path root = s.path() / "root";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "c");
  fs::create_directories(s.path() / "outside");
  fs::create_directory_symlink(root / "c", root / "a" / "toc");
  fs::create_directory_symlink(s.path() / "outside", root / "out");
  const std::string escape = "路径不能逃出素材库";
  // Entries need not exist: missing/x.png is answered although its folder is not there. Any .. is
  // refused, even in a/../a, which would end up inside again, and so is any colon. The link out is
  // refused both by itself and as a parent.
  struct Case {
    std::string text;
    fs::path expected;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"", root, ""},
      {".", root, ""},
      {" \t ", root, ""},
      {"a/b", root / "a" / "b", ""},
      {"a\\b", root / "a" / "b", ""},
      {"a//b", root / "a" / "b", ""},
      {"a/b/", root / "a" / "b", ""},
      {"./a/./b", root / "a" / "b", ""},
      {"  a/b  ", root / "a" / "b", ""},
      {"a/ b", root / "a" / " b", ""},  // inner spaces belong to the name
      {"...", root / "...", ""},
      {"a/toc", root / "c", ""},  // a link inside answers its target
      {"a/new.png", root / "a" / "new.png", ""},
      {"missing/x.png", root / "missing" / "x.png", ""},
      {"/etc", "", escape},
      {"..", "", escape},
      {"a/../a", "", escape},
      {"a\\..\\..", "", escape},
      {"C:\\x", "", escape},
      {"a:b", "", escape},
      {"out", "", escape},
      {"out/secret", "", escape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.expected.empty()) {
      EXPECT_EQ(refusal(root, c.text), c.error);
    } else {
      EXPECT_EQ(resolve_inside(root, c.text), c.expected);
    }
  }
}

TEST(LibraryPaths, RelativeAndDisplayTexts) {
  const fs::path root = "/r/lib";
  EXPECT_EQ(relative_of(root, root), "");
  EXPECT_EQ(relative_of(root, root / "a" / "b"), "a/b");
  // A byte that is not UTF-8 is replaced by U+FFFD, so such a text no longer leads back to the
  // entry on disk.
  EXPECT_EQ(relative_of(root, root / "x\xff"), "x\xEF\xBF\xBD");
  EXPECT_EQ(display_path("/a/\xfe/b"), "/a/\xEF\xBF\xBD/b");

  EXPECT_TRUE(paths_same("/Home/Lib", "/home/lib"));
  EXPECT_FALSE(paths_same("/home/Äb", "/home/äb"));  // only ASCII letters fold
  EXPECT_FALSE(paths_same("/home/lib", "/home/lib2"));

  // Spaces go first, then slashes at both ends, and only then do backslashes turn into slashes.
  // That is why a final backslash survives as a slash in a/b/ while a final slash is dropped.
  struct Case {
    std::string in, out;
  } forms[] = {{"", ""}, {"  /a/b/ ", "a/b"}, {"\\", "/"}, {"a\\b\\", "a/b/"}, {"//", ""}, {"a/b", "a/b"}};
  for (const auto& f : forms) EXPECT_EQ(normal_form(f.in), f.out) << f.in;
}

// Only the last extension counts, in any letter case, so a.png.zip is not an image. A bare .png is
// one, although std::filesystem would see no extension in that name.
TEST(LibraryPaths, KindsByExtension) {
  struct Case {
    std::string name, kind;
  } cases[] = {
      {"a.png", "image"}, {"A.JPG", "image"}, {"x.jpeg", "image"}, {"x.Avif", "image"}, {".png", "image"},
      {"m.WebM", "video"}, {"m.m4v", "video"}, {"n.JSON", "text"}, {"n.md", "text"},   {"t.tsv", "text"},
      {"noext", "other"},  {"dot.", "other"},  {"a.tar.gz", "other"}, {"a.png.zip", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(c.name), c.kind) << c.name;
}

TEST(LibraryPaths, NamesAreTrimmedAndChecked) {
  const std::string forbidden = "名字里不能有 \\ / : * ? \" < > |";
  // The last two rows share the lead byte C2 and differ in the second byte, so the check has to
  // look at code points and not at single bytes.
  struct Case {
    std::string in, out, error;
  } cases[] = {
      {"  photo.png ", "photo.png", ""},
      {"...", "...", ""},
      {".hidden", ".hidden", ""},
      {"a b c", "a b c", ""},
      {"", "", "名字不能为空"},
      {"   ", "", "名字不能为空"},
      {".", "", "名字不能为空"},
      {" .. ", "", "名字不能为空"},
      {"a/b", "", forbidden},
      {"a\\b", "", forbidden},
      {"C:", "", forbidden},
      {"why?", "", forbidden},
      {"a\tb", "", forbidden},
      {"a\nb", "", forbidden},
      {"a\x7f", "", forbidden},
      {"a\xC2\x85z", "", forbidden},  // U+0085, a C1 control (inside, so not trimmed)
      {"a\xC2\xA9", "a\xC2\xA9", ""},  // U+00A9 is fine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Either kind of mismatch fails: a bad name that is accepted reaches the check for an empty
    // error, and a good name that is refused has its message compared with an empty text.
    try {
      EXPECT_EQ(validate_name(c.in), c.out);
      EXPECT_TRUE(c.error.empty());
    } catch (const CommandError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(LibraryPaths, SortByFullLowerCaseThenName) {
  // Size and time are the same for all nodes, so the order can come only from the names.
  auto order = [](std::vector<std::string> in) {
    std::vector<LibraryNode> nodes;
    for (auto& n : in) nodes.push_back(LibraryNode{n, n, n, "other", 0, 0});
    sort_nodes(nodes);
    std::vector<std::string> out;
    for (auto& n : nodes) out.push_back(n.name);
    return out;
  };
  // A and a are equal once lowered, so the original name decides, and the capital has the smaller
  // byte.
  EXPECT_EQ(order({"b", "A", "a", "B"}), (std::vector<std::string>{"A", "a", "B", "b"}));
  // Digits compare as characters, not as numbers: 1 comes before 2, so x10 precedes x2.
  EXPECT_EQ(order({"x2", "x10"}), (std::vector<std::string>{"x10", "x2"}));
  // Full mapping: "İ" lowers to "i̇" (two code points) and so sorts with i.
  EXPECT_EQ(order({"j", "İx", "ia"}), (std::vector<std::string>{"ia", "İx", "j"}));
  // By raw code points the capitals Β and Ζ would both come before α; lowering first gives α, β,
  // ζ.
  EXPECT_EQ(order({"Ζ", "α", "Β"}), (std::vector<std::string>{"α", "Β", "Ζ"}));
  EXPECT_EQ(lower_full("ÄÖÜ SS İ"), "äöü ss i\xCC\x87");
}

TEST(LibraryPaths, SystemErrorTextCarriesTheNumber) {
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(EXDEV), "Invalid cross-device link (os error 18)");
  // An error code gives the same text as the bare number in the checks above.
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lv::library
