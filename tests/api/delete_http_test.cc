// Deleting Matters through the API: to the trash, while being created, and
// what the Matter put in the operator's Documents folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "fixtures/pdf_fixtures.h"
#include "services/documents_folder.h"
#include "services/job_service.h"
#include "services/service_container.h"
#include "support/served_api.h"

namespace velloran::api {
namespace {

namespace fs = std::filesystem;
using testing::Served;

// The ids of this process's child processes (the OCR engine runs as them).
std::set<std::string> children() {
  std::set<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const std::string me = std::to_string(::getpid());
  while (dirent* e = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, name, state, ppid;
    if (stat >> pid >> name >> state >> ppid && ppid == me) found.insert(pid);
  }
  ::closedir(proc);
  return found;
}

class Deleting : public ::testing::Test {
 protected:
  std::string create(const fs::path& folder, bool background, const std::string& name = "Smith SAR") {
    Json body{{"job_type", "redaction"},
              {"source_mode", "local_folder"},
              {"source_path", folder.string()},
              {"matter_name", name},
              {"run_in_background", background}};
    auto r = served.client().Post("/api/v1/jobs", served.auth(), body.dump(), "application/json");
    return Json::parse(r->body)["job_id"];
  }
  fs::path trash_files() { return served.home.path() / ".local" / "share" / "Trash" / "files"; }
  Served served;
  // The trash lives under the home folder; this test's home is its own.
  testing::ScopedEnv home_{"HOME", served.home.path().string()};
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", (served.home.path() / ".local" / "share").string()};
};

TEST_F(Deleting, AMatterGoesToTheTrashAndItsRowIsGone) {
  fs::path folder = served.home.path() / "case";
  fixtures::write_simple_pdf(folder / "a.pdf", 1);
  const std::string id = create(folder, false);
  ASSERT_TRUE(fs::exists(served.home.path() / "workspace" / id / "matter.db"));
  auto r = served.client().Delete("/api/v1/jobs/" + id, served.auth());
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(fs::exists(served.home.path() / "workspace" / id));
  EXPECT_TRUE(fs::exists(trash_files() / id / "matter.db"));
  EXPECT_EQ(served.client().Get("/api/v1/jobs/" + id, served.auth())->status, 404);
  EXPECT_TRUE(fs::exists(folder / "a.pdf"));  // the operator's own files are never touched
  auto again = served.client().Delete("/api/v1/jobs/" + id, served.auth());
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(Json::parse(again->body)["detail"], "Job " + id + " not found");
}

TEST_F(Deleting, DeletingWhileIndexingStopsTheCreationWhichThenRemovesTheMatter) {
  // Enough files that the creation is still running when the delete arrives
  // (the delete is sent as soon as the creation is answered).
  fs::path folder = served.home.path() / "big";
  fixtures::write_simple_pdf(folder / "f0.pdf", 1);
  for (int i = 1; i < 1500; ++i) fs::copy_file(folder / "f0.pdf", folder / ("f" + std::to_string(i) + ".pdf"));
  const std::string id = create(folder, true);
  auto r = served.client().Delete("/api/v1/jobs/" + id, served.auth());
  ASSERT_EQ(r->status, 202);
  EXPECT_EQ(Json::parse(r->body), (Json{{"status", "stopping"}, {"job_id", id}}));
  int status = 200;
  testing::eventually([&] {
    status = served.client().Get("/api/v1/jobs/" + id, served.auth())->status;
    return status == 404;
  });
  EXPECT_EQ(status, 404);
  EXPECT_FALSE(fs::exists(served.home.path() / "workspace" / id));
}

TEST_F(Deleting, OnlyTheFilesTheMatterNamedLeaveItsDocumentsFolder) {
  fs::path folder = served.home.path() / "case";
  fixtures::write_simple_pdf(folder / "a.pdf", 1);
  const std::string id = create(folder, false);
  auto container = served.app->container();
  auto claimed = services::claim_matter_documents_folder(container->documents_root(), id, std::string("Smith SAR"));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->filename(), "Smith SAR");
  EXPECT_EQ(services::folder_owner(*claimed), id);
  // A second Matter of the same name claims the next folder.
  auto other = services::claim_matter_documents_folder(container->documents_root(), std::string(32, 'b'),
                                                       std::string("Smith SAR"));
  EXPECT_EQ(other->filename(), "Smith SAR (bbbbbbbb)");

  testing::write_file(*claimed / "a_redacted.pdf", "deliverable");
  testing::write_file(*claimed / "operator-notes.txt", "the operator's own");
  auto& m = container->matter(id);
  const std::string doc = m.documents.list_by_job(id)[0].document_id;
  engine::Manifest manifest;
  manifest.document_path = folder / "a.pdf";
  manifest.original_sha256 = "h";
  manifest.created_at = "2026-01-01T00:00:00+00:00";
  std::string manifest_id = m.manifests.create(id, doc, manifest).manifest_id;
  m.outputs.create(id, doc, manifest_id,
                   {"C:\\\\Users\\\\op\\\\ws\\\\outputs\\\\a_redacted.pdf", 1, 0, 1, "h", true, std::nullopt});
  EXPECT_EQ(served.client().Delete("/api/v1/jobs/" + id, served.auth())->status, 204);
  EXPECT_FALSE(fs::exists(*claimed / "a_redacted.pdf"));
  EXPECT_TRUE(fs::exists(*claimed / "operator-notes.txt"));
  EXPECT_FALSE(fs::exists(*claimed / services::kMatterMarker));  // it no longer belongs to the Matter
  EXPECT_TRUE(fs::exists(*other / services::kMatterMarker));
}

TEST_F(Deleting, AMatterDeletedWhileItsScansAreReadIsReadNoFurther) {
  // One scanned document of forty slips: seconds of OCR, page after page.
  const fs::path folder = served.home.path() / "scans";
  std::vector<fixtures::PageSpec> pages(40);
  for (auto& p : pages) {
    p.width = 360;
    p.height = 120;
    p.image = {{20, 60, 20, "Received from Janet Smith"}};
  }
  fixtures::write_pdf(folder / "scan.pdf", {pages, "", "", ""});
  const std::string id = create(folder, false);
  served.ok("POST", "/jobs/" + id + "/start-detection",
            Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
  // Deleted once the run is reading the scans: a page is done and the engine is busy with more.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const Json job = served.ok("GET", "/jobs/" + id);
        return job["current_work"].is_object() && job["current_work"].value("pages_done", 0) >= 1 &&
               !children().empty();
      },
      std::chrono::seconds(60)));
  const std::set<std::string> before = children();
  auto r = served.client().Delete("/api/v1/jobs/" + id, served.auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204) << r->body;
  EXPECT_FALSE(fs::exists(served.home.path() / "workspace" / id));

  // Every engine started from now until the run has been quiet for a second:
  // the pages in hand may be finished, the document's other pages are not read.
  std::set<std::string> started;
  auto quiet_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::set<std::string> now = children();
        for (const std::string& pid : now) {
          if (!before.count(pid)) started.insert(pid);
        }
        if (!now.empty()) quiet_since = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - quiet_since > std::chrono::seconds(1);
      },
      std::chrono::seconds(60), std::chrono::milliseconds(10)));
  // In hand at the delete, or taken before the run saw it: a page per reading
  // thread (one per core), twice over. Reading on would start dozens.
  const size_t cores = std::max(2u, std::thread::hardware_concurrency());
  EXPECT_LE(started.size(), 2 * cores + 1) << "pages of a deleted Matter went on being read";
  EXPECT_EQ(served.call("GET", "/jobs/" + id).first, 404);
}
}  // namespace
}  // namespace velloran::api
