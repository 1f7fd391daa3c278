#include "services/job_service.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "fixtures/pdf_fixtures.h"
#include "services/service_container.h"
#include "support/test_support.h"

namespace velloran::services {
namespace {

namespace fs = std::filesystem;

class Creation : public ::testing::Test {
 protected:
  testing::TempDir home;
  ServiceContainer c{home.path() / "registry.db", home.path() / "workspace"};
};

TEST_F(Creation, AVanishedSourceFolderFailsTheMatterButKeepsItsDocuments) {
  fs::path kept = home.path() / "kept";
  fixtures::write_simple_pdf(kept / "good.pdf", 2);
  fs::path folder = home.path() / "usb-drive";
  fixtures::write_simple_pdf(folder / "lost.pdf", 1);
  JobService& jobs = c.job_service();
  auto [row, survey] = jobs.begin_folder_matter({folder.string()});
  const std::string id = row.job_id;
  EXPECT_THROW(c.claims().ensure_not_being_created(id), MatterBusyError);
  // The drive goes away after the walk: one PDF came from elsewhere, one is lost.
  survey.pdfs = {kept / "good.pdf", folder / "lost.pdf"};
  fs::remove_all(folder);
  jobs.finish_folder_matter(id, survey);
  auto job = jobs.get_job(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->matter.status, "failed");
  EXPECT_EQ(job->matter.error_message.value_or("").rfind("The source folder went missing", 0), 0u);
  EXPECT_EQ(job->matter.document_count, 1);
  EXPECT_EQ(c.matter(id).documents.list_by_job(id).size(), 1u);
  EXPECT_NO_THROW(c.claims().ensure_not_being_created(id));  // the registry entry ended with the fill
}

TEST_F(Creation, ThousandsOfUnsupportedFilesAreRecordedUpToTheCap) {
  fs::path folder = home.path() / "many";
  fixtures::write_simple_pdf(folder / "one.pdf", 1);
  for (int i = 0; i < 1500; ++i) testing::write_file(folder / ("f" + std::to_string(i) + ".xyz"), "x");
  const MatterView result = c.job_service().create_job({folder.string()});
  ASSERT_TRUE(result.excluded_files);
  ASSERT_EQ(result.excluded_files->size(), 1001u);
  Json last = (*result.excluded_files)[1000];
  EXPECT_EQ(last["kind"], "truncated");
  EXPECT_EQ(last["total"], 1500);
  EXPECT_EQ(last["detail"], "1,500 source files were not included. The first 1,000 are listed by name.");
  EXPECT_EQ(result.matter.status, "created");
}

TEST_F(Creation, AStopRequestDiscardsTheMatter) {
  fs::path folder = home.path() / "case";
  fixtures::write_simple_pdf(folder / "a.pdf", 1);
  JobService& jobs = c.job_service();
  auto [row, survey] = jobs.begin_folder_matter({folder.string()});
  const std::string id = row.job_id;
  EXPECT_TRUE(jobs.request_stop(id));
  jobs.finish_folder_matter(id, survey);
  EXPECT_FALSE(jobs.get_job(id));
  EXPECT_FALSE(fs::exists(home.path() / "workspace" / id));
  EXPECT_FALSE(jobs.request_stop(id));
}

TEST_F(Creation, InterruptedCreationsAreFailedAtStartUp) {
  fs::path folder = home.path() / "case";
  fixtures::write_simple_pdf(folder / "a.pdf", 1);
  auto [row, survey] = c.job_service().begin_folder_matter({folder.string()});
  const std::string id = row.job_id;
  c.jobs().archive(id, true);  // archived ones are healed too
  // A new process: the fill never ran.
  ServiceContainer restarted(home.path() / "registry.db", home.path() / "workspace");
  EXPECT_EQ(restarted.job_service().heal_interrupted_creation().jobs_healed, 1);
  auto job = restarted.jobs().get(id);
  EXPECT_EQ(job->status, "failed");
  EXPECT_EQ(job->progress_total, 0);
  EXPECT_EQ(job->error_message.value().rfind("Creating this Matter was interrupted", 0), 0u);
  EXPECT_EQ(restarted.job_service().heal_interrupted_creation().jobs_healed, 0);
}

TEST_F(Creation, ImagesAreConvertedIntoTheWorkspace) {
  fs::path folder = home.path() / "scans";
  fs::create_directories(folder);
  // A 1 x 1 GIF, so the conversion needs no other file.
  testing::write_file(folder / "scan.gif",
                      std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19) +
                          std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b", 16));
  const MatterView result = c.job_service().create_job({folder.string()});
  EXPECT_EQ(result.matter.status, "created");
  ASSERT_TRUE(result.conversion_summary);
  EXPECT_EQ((*result.conversion_summary)["converted"], 1);
  const std::string id = result.matter.job_id;
  auto docs = c.matter(id).documents.list_by_job(id);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].filename, "scan.gif");
  EXPECT_EQ(docs[0].source_id.value(), "converted:gif:" + (folder / "scan.gif").string());
  EXPECT_TRUE(fs::exists(docs[0].source_path));
  EXPECT_EQ(fs::path(docs[0].source_path).parent_path(), home.path() / "workspace" / id / "converted");
}

}  // namespace
}  // namespace velloran::services
