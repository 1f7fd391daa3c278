#include <gtest/gtest.h>

#include "common/errors.h"
#include "fixtures/pdf_fixtures.h"
#include "services/documents_folder.h"
#include "services/job_service.h"
#include "services/service_container.h"
#include "support/test_support.h"

namespace velloran::services {
namespace {

namespace fs = std::filesystem;

class MatterFolders : public ::testing::Test {
 protected:
  testing::TempDir home;
  // The trash lives under the home folder; this test's home is its own.
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  // The XDG variable takes precedence over HOME when the trash is located, so setting HOME alone
  // would not be enough where it is already set. Both come before the container, so they are in
  // place when it is built and until it is gone.
  testing::ScopedEnv data_home{"XDG_DATA_HOME", (home.path() / ".local" / "share").string()};
  ServiceContainer c{home.path() / "registry.db", home.path() / "workspace", {}, {}, home.path() / "Documents"};
};

TEST_F(MatterFolders, ReimportAfterTheFolderCameBackAddsWhatFailedAndClearsTheFailure) {
  fs::path kept = home.path() / "kept";
  fixtures::write_simple_pdf(kept / "good.pdf", 1);
  fs::path folder = home.path() / "drive";
  fixtures::write_simple_pdf(folder / "lost.pdf", 2);
  JobService& jobs = c.job_service();
  auto [row, survey] = jobs.begin_folder_matter({folder.string()});
  const std::string id = row.job_id;
  survey.pdfs = {kept / "good.pdf", folder / "lost.pdf"};
  std::string saved = testing::read_file(folder / "lost.pdf");
  fs::remove_all(folder);
  jobs.finish_folder_matter(id, survey);
  ASSERT_EQ(c.jobs().get(id)->status, "failed");

  const JobService::Reimport missing = jobs.reimport_source_folder(id);
  EXPECT_EQ(missing.missing_folder, folder.string());
  EXPECT_EQ(missing.message, folder.string() +
                                 " is not there. Reconnect the drive or put the folder back, then "
                                 "check again.");

  testing::write_file(folder / "lost.pdf", saved);  // the drive is back
  const JobService::Reimport back = jobs.reimport_source_folder(id);
  EXPECT_FALSE(back.missing_folder);
  EXPECT_EQ(back.added(), 1);
  EXPECT_EQ(back.added_pdfs, 1);
  EXPECT_EQ(back.still_failed, 0);
  EXPECT_TRUE(back.cleared_failure);
  EXPECT_EQ(back.document_count, 2);
  EXPECT_EQ(back.page_count, 3);
  EXPECT_EQ(back.missing_now, 1);  // good.pdf was never in this folder
  EXPECT_EQ(c.jobs().get(id)->status, "created");

  const JobService::Reimport unchanged = jobs.reimport_source_folder(id);
  EXPECT_EQ(unchanged.added(), 0);
  EXPECT_FALSE(unchanged.cleared_failure);
}

TEST_F(MatterFolders, TheExcludedListIsWrittenAsCsvWithItsTruncationLine) {
  fs::path folder = home.path() / "many";
  fixtures::write_simple_pdf(folder / "one.pdf", 1);
  for (int i = 0; i < 1001; ++i) testing::write_file(folder / ("f" + std::to_string(i) + ".xyz"), "x");
  testing::write_file(folder / "a, \"quoted\".zip", "x");
  const services::MatterView created =
      c.job_service().create_job({folder.string(), "redaction", "all_pages", std::nullopt, std::string("Smith SAR")});
  const std::string id = created.matter.job_id;
  const services::JobService::ExcludedList result = c.job_service().export_excluded_files_csv(id);
  EXPECT_TRUE(result.written);
  EXPECT_EQ(result.count, 1000);
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.total, 1002);
  fs::path csv = result.path;
  EXPECT_EQ(csv, home.path() / "Documents" / "Smith SAR" / "not-imported.csv");
  std::string text = testing::read_file(csv);
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF"
                       "File name,Format,Why it is not in the Matter\r\n",
                       0),
            0u);
  EXPECT_NE(text.find("\"a, \"\"quoted\"\".zip\",ZIP,\"This is an archive"), std::string::npos);
  EXPECT_NE(text.find("f0.xyz,XYZ,No converter handles this format.\r\n"), std::string::npos);
  const std::string tail =
      "\r\n\r\n,,\"1,002 source files were not included. The first 1,000 are listed by name.\"\r\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 1000 + 2);

  fs::path clean = home.path() / "clean";
  fixtures::write_simple_pdf(clean / "one.pdf", 1);
  std::string clean_id = c.job_service().create_job({clean.string()}).matter.job_id;
  EXPECT_FALSE(c.job_service().export_excluded_files_csv(clean_id).written);
  EXPECT_THROW(c.job_service().export_excluded_files_csv("nope"), ValueError);
}

TEST_F(MatterFolders, LeftBehindWorkspacesAreOfferedOnlyWhenNoMatterUsesThem) {
  fs::path folder = home.path() / "case";
  fixtures::write_simple_pdf(folder / "a.pdf", 1);
  const std::string used = c.job_service().create_job({folder.string()}).matter.job_id;
  const std::string orphan(32, 'a');
  fs::path root = home.path() / "workspace";
  testing::write_file(root / orphan / "matter.db", "12345");
  testing::write_file(root / "notes" / "x", "x");
  testing::write_file(root / std::string(32, 'A') / "x", "x");  // upper-case hex is not an id

  const auto found = c.job_service().find_left_behind_workspaces();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, orphan);
  EXPECT_EQ(found[0].bytes, 5);
  EXPECT_EQ(found[0].files, 1);
  EXPECT_TRUE(found[0].modified_at.has_value());

  const auto result =
      c.job_service().trash_left_behind_workspaces({orphan, orphan, used, "notes", std::string(32, 'b')});
  EXPECT_EQ(result.trashed, std::vector<std::string>{orphan});
  EXPECT_EQ(result.skipped,
            (std::vector<std::pair<std::string, std::string>>{
                {used, "a Matter uses it"}, {"notes", "not a workspace"}, {std::string(32, 'b'), "already gone"}}));
  EXPECT_FALSE(fs::exists(root / orphan));
  EXPECT_TRUE(fs::exists(root / used / "matter.db"));
  EXPECT_TRUE(fs::exists(root / "notes"));

  // An older installation's database that cannot be read: nothing is offered or moved.
  testing::write_file(home.path() / "app.db", "not a database");
  testing::write_file(root / std::string(32, 'c') / "x", "x");
  EXPECT_TRUE(c.job_service().find_left_behind_workspaces().empty());
  EXPECT_EQ(c.job_service().trash_left_behind_workspaces({std::string(32, 'c')}).skipped.at(0).second,
            "could not be checked");
}

TEST(MatterFolderNames, ANameNeverLeadsOutOfTheRootOrHidesTheFolder) {
  const fs::path root = "/docs";
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::pair<std::string, std::string> cases[] = {
      {"Smith SAR", "Smith SAR"},
      {".", id},
      {"..", id},
      {" .. ", id},
      {"...", id},
      {"../up", "_up"},
      {".hidden", "hidden"},
      {"name.", "name"},
      {"a/b", "a_b"},
      {"Zoë Ösel", "Zoë Ösel"},
  };
  // front() is the first choice of folder. Separators become underscores and dots at either end
  // go, so "../up" turns into ".._up" and then "_up". A name with nothing but dots and spaces
  // leaves no text, and the id takes its place.
  for (const auto& [name, folder] : cases) {
    EXPECT_EQ(candidate_folders(root, id, name).front(), root / folder) << name;
  }
}

}  // namespace
}  // namespace velloran::services
