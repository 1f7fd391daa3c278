/*
 * Checks how paths are split and how file names are shortened, using text alone: no file is
 * touched, so Windows paths can be tested on any platform. Most of the tests are about
 * bounded_filename, which returns a name that fits unchanged and otherwise cuts its middle,
 * keeping the start, a short hash of the stem, the last 12 characters and the suffix. Its limits
 * are characters per name, optionally the length of the whole path, and bytes per name.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

#include "common/hash.h"
#include "common/text.h"

namespace velloran {
namespace {

struct SplitCase {
  const char* path;
  const char* base;
  const char* dir;
};

TEST(Paths, BasenameAndDirnameReadEitherPlatformsPaths) {
  // Both slashes separate, and so does the colon of a drive. The folder loses its trailing
  // separators unless they belong to a root: "a//b.pdf" gives "a", but "/", "C:\" and the root of
  // a network share keep theirs.
  const SplitCase cases[] = {
      {"C:\\Users\\op\\ws\\outputs\\doc.pdf", "doc.pdf", "C:\\Users\\op\\ws\\outputs"},
      {"/Users/op/doc.pdf", "doc.pdf", "/Users/op"},
      {"C:x.pdf", "x.pdf", "C:"},
      {"a/b/", "", "a/b"},
      {"a\\b/c.pdf", "c.pdf", "a\\b"},
      {"doc.pdf", "doc.pdf", ""},
      {"C:\\doc.pdf", "doc.pdf", "C:\\"},
      {"/doc.pdf", "doc.pdf", "/"},
      {"\\\\server\\share\\a.pdf", "a.pdf", "\\\\server\\share\\"},
      {"a//b.pdf", "b.pdf", "a"},
      {"Docs/A.PDF", "A.PDF", "Docs"},  // never case-folded
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(basename_any_platform(c.path), c.base) << c.path;
    EXPECT_EQ(dirname_any_platform(c.path), c.dir) << c.path;
  }
}

TEST(Paths, DetachedSourceIsATextTestOfThePrefixOnly) {
  EXPECT_TRUE(is_detached_source("__source_detached__/letter.pdf"));
  EXPECT_FALSE(is_detached_source("/home/op/__source_detached__/letter.pdf"));
  EXPECT_FALSE(is_detached_source(""));
  // The marker alone, without the slash after it, does not count.
  EXPECT_FALSE(is_detached_source("__source_detached__"));
}

TEST(Paths, DefaultSuffixIsTheLastExtension) {
  EXPECT_EQ(default_suffix("a.tar.gz"), ".gz");
  EXPECT_EQ(default_suffix("report"), "");
  EXPECT_EQ(default_suffix(".profile"), "");
  // Leading dots, however many, do not start an extension.
  EXPECT_EQ(default_suffix("..profile"), "");
}

// Neighbouring letters differ, so a cut that is off by one shows up in the comparison.
std::string repeat_pattern(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST(Paths, BoundedFilenameKeepsIdHeadMarkerTailAndExtension) {
  const std::string id = "ab12cd34__";
  const std::string rest = repeat_pattern(301 - id.size() - 4);
  const std::string name = id + rest + ".pdf";
  ASSERT_EQ(name.size(), 301u);
  // The hash covers the whole stem, id included but extension left out; with its two "~" the
  // marker is 8 characters long.
  const std::string marker = "~" + sha1_hex(id + rest).substr(0, 6) + "~";

  std::string off_windows = bounded_filename("/tmp/x", name, std::nullopt, 200, std::nullopt);
  EXPECT_EQ(off_windows.size(), 200u);
  // Of 200 characters the extension takes 4, the id 10, the marker 8 and the tail 12, which leaves
  // 166 for the head.
  EXPECT_EQ(off_windows, id + rest.substr(0, 166) + marker + rest.substr(rest.size() - 12) + ".pdf");

  const std::string folder(130, 'f');
  // The path limit is the tighter one here: 240 less the folder's 130 and one separator leaves 109
  // for the name, and 109 - 4 - 10 - 8 - 12 = 75 for the head.
  std::string windows = bounded_filename(folder, name, std::nullopt, 200, 240);
  EXPECT_EQ(windows.size(), 109u);
  EXPECT_EQ(windows, id + rest.substr(0, 75) + marker + rest.substr(rest.size() - 12) + ".pdf");
}

TEST(Paths, BoundedFilenameLeavesNamesThatFit) {
  // Without a path limit the length of the folder plays no part.
  std::string long_folder(5000, 'd');
  EXPECT_EQ(bounded_filename(long_folder, "short.pdf", std::nullopt, 200, std::nullopt), "short.pdf");
  // 196 + 4 is exactly 200: a name at the limit is not cut.
  std::string exactly(196, 'x');
  EXPECT_EQ(bounded_filename("/", exactly + ".pdf", std::nullopt, 200, std::nullopt), exactly + ".pdf");
}

// 130 Cyrillic letters are within 200 characters but 260 bytes: over what a
// file system takes for one name.
TEST(Paths, BoundedFilenameAlsoFitsTheBytesOfANameInAnotherScript) {
  std::string cyrillic;
  for (int i = 0; i < 130; ++i) cyrillic += "\xD0\x96";  // Ж
  const std::string name = cyrillic + "_disclosure.zip";
  // 130 letters and the 15 of the suffix are 145 characters but 275 bytes, so only the byte limit
  // forces a cut. The suffix is passed in because the default would keep just ".zip".
  const std::string bounded = bounded_filename("/tmp", name, std::string("_disclosure.zip"), 200, std::nullopt);
  EXPECT_LE(bounded.size(), 255u);
  EXPECT_GT(bounded.size(), 200u);  // shortened only as far as it must be
  EXPECT_EQ(bounded.substr(bounded.size() - 15), "_disclosure.zip");
  EXPECT_EQ(bounded.rfind("\xD0\x96", 0), 0u);
  // The last argument replaces the usual limit of 255 bytes.
  EXPECT_LE(bounded_filename("/tmp", name, std::string("_disclosure.zip"), 200, std::nullopt, 247).size(), 247u);
  // 40 bytes are 20 whole letters; an odd number would split one.
  const std::string short_name = cyrillic.substr(0, 40) + ".pdf";
  EXPECT_EQ(bounded_filename("/tmp", short_name, std::nullopt, 200, std::nullopt), short_name);
}

TEST(Paths, BoundedFilenameWithNoRoomLeftGivesIdAndDigits) {
  const std::string name = "ab12cd34__" + std::string(300, 'z') + ".pdf";
  // Dropping the 4 characters of ".pdf" leaves the stem, which is what gets hashed.
  const std::string digits = sha1_hex(name.substr(0, name.size() - 4)).substr(0, 6);
  // 20 - 4 = 16 for the stem; id 10 + marker 8 leaves nothing.
  EXPECT_EQ(bounded_filename("/", name, std::nullopt, 20, std::nullopt), "ab12cd34__~" + digits + ".pdf");
}

TEST(Paths, BoundedFilenameKeepsLongNamesThatDifferInTheMiddleApart) {
  std::string a = std::string(150, 'a') + "X" + std::string(150, 'b') + ".pdf";
  std::string b = std::string(150, 'a') + "Y" + std::string(150, 'b') + ".pdf";
  EXPECT_NE(bounded_filename("/", a, std::nullopt, 200, std::nullopt),
            bounded_filename("/", b, std::nullopt, 200, std::nullopt));
}

TEST(Paths, BoundedFilenameCountsCharactersAndKeepsWithinTheBytesAFileSystemTakes) {
  // 120 two-byte characters: 244 bytes and 124 characters, within both limits.
  std::string name;
  for (int i = 0; i < 120; ++i) name += "\xC3\xA9";
  name += ".pdf";
  EXPECT_EQ(bounded_filename("/", name, std::nullopt, 200, std::nullopt), name);
  // 250 characters (504 bytes) are cut to what 255 bytes hold, never inside a character.
  std::string longer;
  for (int i = 0; i < 250; ++i) longer += "\xC3\xA9";
  std::string cut = bounded_filename("/", longer + ".pdf", std::nullopt, 200, std::nullopt);
  EXPECT_LE(cut.size(), 255u);
  // The lower bound catches a cut that throws away much more than the byte limit asks for.
  EXPECT_GT(cut.size(), 240u);
  EXPECT_EQ(utf8_encode(utf8_decode(cut)), cut);
  EXPECT_TRUE(cut.ends_with(".pdf"));
}

TEST(Paths, BoundedFilenameFolderNamesKeepNoSuffix) {
  std::string folder_name = std::string(250, 'n') + ".d";
  // An empty suffix differs from nullopt: nullopt takes the extension from the name, while an
  // empty one says there is none to keep apart.
  std::string cut = bounded_filename("/", folder_name, std::string_view(""), 200, std::nullopt);
  EXPECT_EQ(cut.size(), 200u);
  // The whole name is the stem: its last 12 characters (".d" among them)
  // follow the marker, which therefore sits at 200 - 12 - 8.
  EXPECT_EQ(cut[180], '~');
  EXPECT_EQ(cut[187], '~');
  EXPECT_EQ(cut.substr(188), "nnnnnnnnnn.d");
}

TEST(Paths, ExtendedLengthPathOnWindowsOnly) {
  // For a network path the two leading backslashes give way to the UNC prefix. A path that already
  // has the long form is returned as it is, so applying the function twice does no harm.
  EXPECT_EQ(extended_length_path("\\\\server\\share\\a.pdf", true), "\\\\?\\UNC\\server\\share\\a.pdf");
  EXPECT_EQ(extended_length_path("\\\\?\\C:\\a.pdf", true), "\\\\?\\C:\\a.pdf");
  EXPECT_EQ(extended_length_path("C:\\a.pdf", true), "\\\\?\\C:\\a.pdf");
  EXPECT_EQ(extended_length_path("/home/op/a.pdf", false), "/home/op/a.pdf");
}

}  // namespace
}  // namespace velloran
