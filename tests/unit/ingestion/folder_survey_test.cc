/*
 * Lays out small folder trees and checks how survey_folder divides them into PDFs, convertible
 * files, unsupported names and folders it could not open. The survey's own methods then narrow the
 * convertible files to a chosen set of formats. The last test covers the records that describe
 * files left out and the cap on how many are named.
 */
#include "ingestion/folder_survey.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.h"

namespace velloran::ingestion {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Lower case and without dots; "notes.TXT" still has to match "txt".
const std::set<std::string> kConvertible = {"docx", "png", "txt"};

// Order and duplicates are kept, so comparisons also check sorting.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(FolderSurvey, ClassifiesByExtensionSkipsHiddenEntriesAndSortsByPath) {
  testing::TempDir dir;
  fs::path f = dir.path() / "src";
  write_file(f / "b.pdf", "x");
  write_file(f / "A.PDF", "x");
  write_file(f / "sub" / "c.pdf", "x");
  write_file(f / "sub" / "letter.docx", "x");
  write_file(f / "other" / "letter.docx", "x");
  write_file(f / "notes.TXT", "x");
  write_file(f / "song.mp3", "x");
  write_file(f / "._letter.pdf", "x");
  write_file(f / ".hidden" / "inside.pdf", "x");
  write_file(f / ".DS_Store", "x");
  FolderSurvey s = survey_folder(f, kConvertible);
  EXPECT_EQ(names(s.pdfs), (std::vector<std::string>{"A.PDF", "b.pdf", "c.pdf"}));
  // Sorting goes by whole path, not file name: notes.TXT precedes other/letter.docx, which
  // precedes sub/letter.docx.
  EXPECT_EQ(names(s.convertible), (std::vector<std::string>{"notes.TXT", "letter.docx", "letter.docx"}));
  EXPECT_EQ(s.convertible[1].parent_path().filename(), "other");  // the same name from two folders
  EXPECT_EQ(s.unsupported, (std::vector<std::string>{"song.mp3"}));
  EXPECT_TRUE(s.unreachable.empty());
  // Three PDFs plus two Word files make 5; the text file is not counted because its format was not
  // chosen.
  EXPECT_EQ(s.work({"docx"}), 5u);
  EXPECT_EQ(names(s.left_out_by({"docx"})), (std::vector<std::string>{"notes.TXT"}));
}

TEST(FolderSurvey, LinksToFoldersAreNotEnteredButLinksToFilesAreFollowed) {
  testing::TempDir dir;
  fs::path f = dir.path() / "src";
  fs::path elsewhere = dir.path() / "elsewhere";
  write_file(elsewhere / "outside.pdf", "x");
  write_file(f / "real.pdf", "x");
  fs::create_directory_symlink(elsewhere, f / "linked-folder");
  fs::create_symlink(elsewhere / "outside.pdf", f / "linked.pdf");
  // A link to nothing must show up neither as a PDF nor as unreachable.
  fs::create_symlink(dir.path() / "nothing.pdf", f / "broken.pdf");
  FolderSurvey s = survey_folder(f, kConvertible);
  // A followed link is listed under its own name, not its target's.
  EXPECT_EQ(names(s.pdfs), (std::vector<std::string>{"linked.pdf", "real.pdf"}));
  EXPECT_TRUE(s.unreachable.empty());
}

TEST(FolderSurvey, ASubFolderThatCannotBeOpenedIsRecorded) {
  if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind the superuser";
  testing::TempDir dir;
  fs::path f = dir.path() / "src";
  write_file(f / "a.pdf", "x");
  write_file(f / "locked" / "b.pdf", "x");
  fs::permissions(f / "locked", fs::perms::none);
  FolderSurvey s = survey_folder(f, kConvertible);
  // Access is restored before the assertions, since a failing ASSERT_EQ returns at once and would
  // leave a folder that cannot be emptied.
  fs::permissions(f / "locked", fs::perms::owner_all);
  ASSERT_EQ(s.unreachable.size(), 1u);
  EXPECT_EQ(s.unreachable[0]["filename"], "locked");
  EXPECT_EQ(s.unreachable[0]["format"], "");
  EXPECT_EQ(s.unreachable[0]["detail"], "A folder Velloran was not allowed to open. Nothing inside it was included.");
}

TEST(FolderSurvey, TheFolderItselfMustBeListable) {
  testing::TempDir dir;
  // A missing folder or a plain file throws, whereas a locked sub-folder is merely recorded.
  EXPECT_THROW(survey_folder(dir.path() / "missing", kConvertible), fs::filesystem_error);
  write_file(dir.path() / "file", "x");
  EXPECT_THROW(survey_folder(dir.path() / "file", kConvertible), fs::filesystem_error);
}

TEST(ExcludedFiles, GuidanceAndTheCapOnNamedRecords) {
  Json zip = unsupported_record("bundle.ZIP");
  EXPECT_EQ(zip["format"], "zip");
  EXPECT_EQ(zip["kind"], "unsupported");
  EXPECT_EQ(zip["detail"],
            "This is an archive rather than a document. Unpack it, then add the folder inside as the "
            "Matter's source.");
  EXPECT_EQ(unsupported_record("a.mp3")["detail"], unsupported_record("b.m4a")["detail"]);
  // An extension without specific guidance gets null instead of a general text.
  EXPECT_TRUE(unsupported_record("a.xyz")["detail"].is_null());

  Json many = Json::array();
  for (int i = 0; i < 1500; ++i) many.push_back(unsupported_record("f" + std::to_string(i) + ".xyz"));
  Json capped = cap_excluded_files(many);
  // Of 1,500 records the first 1,000 stay and one summary follows, hence 1,001.
  ASSERT_EQ(capped.size(), 1001u);
  EXPECT_EQ(capped[999]["filename"], "f999.xyz");
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(capped[1000].dump(),
            R"({"filename":null,"format":null,"kind":"truncated","detail":"1,500 source files were not included. )"
            R"(The first 1,000 are listed by name.","total":1500,"named":1000})");
  // Exactly at the cap no summary is added.
  Json exactly = Json(std::vector<Json>(many.begin(), many.begin() + 1000));
  EXPECT_EQ(cap_excluded_files(exactly).size(), 1000u);
}

}  // namespace
}  // namespace velloran::ingestion
