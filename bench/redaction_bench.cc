// Redacting and packing a Matter of 50 documents of 10 pages, boxes on a
// third of the pages: the time of each stage (manifests, burning at 300 dpi,
// the pack), and the pack's zip step next to `zip -r` over the same files in
// the same run. Then Redact on a Matter of the same documents with no boxes
// at all, where every page is rebuilt as a clean copy, next to copying the
// same files byte for byte and to the cost of one rasterised page. The
// delivered pack is verified as its reader would, next to `sha256sum`. The
// Matter is backed up and restored, next to `zip -r` of its workspace.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/random.h"
#include "common/resources.h"
#include "engine/mupdf_context.h"
#include "export/pack_verifier.h"
#include "export/pack_zip.h"
#include "fixtures/pdf_fixtures.h"
#include "services/backup_service.h"
#include "services/disclosure_pack.h"
#include "services/job_service.h"
#include "services/redaction_service.h"
#include "services/repos.h"
#include "services/service_container.h"

namespace {

using namespace velloran;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr int kDocuments = 50;
constexpr int kPages = 10;

}  // namespace

int main() {
  velloran::engine::tune_heap_for_renders();
  const fs::path dir = fs::temp_directory_path() / ("velloran-bench-" + new_id());
  ::setenv("VELLORAN_WORKSPACE_ROOT", (dir / "workspace").c_str(), 1);
  services::ServiceContainer c(dir / "registry.db", dir / "workspace");

  const fs::path folder = dir / "case";
  fs::create_directories(folder);
  fixtures::write_simple_pdf(folder / "doc00.pdf", kPages, "Please write to jo.smith@example.org or call 07912 345678");
  for (int i = 1; i < kDocuments; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "doc%02d.pdf", i);
    fs::copy_file(folder / "doc00.pdf", folder / name);
  }
  const std::string job_id = c.job_service().create_job({folder.string()}).matter.job_id;
  services::MatterRepos& m = c.matter(job_id);
  std::vector<std::string> ids;
  int boxed_pages = 0;
  {
    auto tx = m.transaction();
    for (const db::DocumentRecord& d : m.documents.list_by_job(job_id)) {
      const std::string id = d.document_id;
      ids.push_back(id);
      for (const db::PageRecord& p : m.pages.list_by_document(id)) {
        const int64_t n = p.page_number;
        if (n % 3 == 1) {
          engine::Candidate box;
          box.bbox = {250, 300, 1400, 60, n};
          box.category = engine::CandidateCategory::kEmail;
          box.status = engine::CandidateStatus::kAccepted;
          box.should_redact = true;
          m.candidates.create(box, id, p.page_id);
          ++boxed_pages;
        }
        m.pages.update_review_status(p.page_id, db::PageStatus::kCompleted);
      }
      m.documents.update_status(id, db::DocumentStatus::kReviewed);
    }
    tx.commit();
  }
  std::printf("Matter: %zu documents, %d pages, %d pages with a box\n", ids.size(), kDocuments * kPages, boxed_pages);

  services::RedactionService& redaction = c.redaction_service();
  // The stages one at a time on this thread, then the whole run as Redact does it.
  auto t0 = Clock::now();
  for (const std::string& id : ids) redaction.build_manifest(job_id, id);
  const double manifests = since(t0);
  t0 = Clock::now();
  for (const std::string& id : ids) redaction.apply_redaction(job_id, id, 300);
  const double burn = since(t0);
  t0 = Clock::now();
  const int64_t count = redaction.refresh_redaction_count(job_id);
  const double refresh = since(t0);
  for (const std::string& id : ids) m.documents.update_status(id, db::DocumentStatus::kReviewed);
  t0 = Clock::now();
  const db::MatterRecord run = redaction.build_and_apply_job(job_id, 300);
  const double whole = since(t0);
  std::printf("manifests: %.2f s (%.1f ms a document)\n", manifests, manifests * 1000 / kDocuments);
  std::printf("burn and validate at 300 dpi, one thread: %.2f s (%.2f s a document, %.1f boxed pages/s)\n", burn,
              burn / kDocuments, boxed_pages / burn);
  std::printf("redaction count from the delivered set: %lld in %.1f ms\n", static_cast<long long>(count),
              refresh * 1000);
  std::printf("the whole run (documents side by side, %u cores): %.2f s, %s, %lld redactions\n",
              std::thread::hardware_concurrency(), whole, run.status.c_str(),
              static_cast<long long>(run.redaction_count));

  t0 = Clock::now();
  services::BuiltPack pack = services::build_disclosure_pack(
      c, c.adapter(), c.claims(), job_id, {std::nullopt, std::nullopt, std::nullopt, (dir / "delivered").string()});
  const double built = since(t0);
  std::printf("disclosure pack: %.2f s, %.1f MB\n", built, fs::file_size(pack.zip_path) / 1e6);

  // The zip step alone, against the zip tool over the same export root.
  const fs::path root = dir / "workspace" / job_id / "exports" / job_id;
  t0 = Clock::now();
  exporting::zip_folder(root, "pack", dir / "ours.zip");
  const double ours = since(t0);
  t0 = Clock::now();
  const std::string cmd = "cd '" + root.string() + "' && zip -q -r '" + (dir / "tool.zip").string() + "' .";
  const bool tool_ok = std::system(cmd.c_str()) == 0;
  const double tool = since(t0);
  std::printf("zip step: ours %.2f s (%.1f MB), zip -r %s %.2f s (%.1f MB), ratio %.2fx\n", ours,
              fs::file_size(dir / "ours.zip") / 1e6, tool_ok ? "" : "(failed)", tool,
              tool_ok ? fs::file_size(dir / "tool.zip") / 1e6 : 0.0, ours / tool);

  // Verifying the delivered pack as its reader would, against hashing the
  // same files with the system's tool: the verifier reads every member once
  // (CRC, SHA-256) and opens each redacted PDF for its text layers.
  t0 = Clock::now();
  const exporting::PackVerification verified =
      exporting::verify_pack(pack.zip_path, contracts_dir() / "disclosure.schema.v1.json");
  const double verifying = since(t0);
  t0 = Clock::now();
  const std::string hash_cmd = "cd '" + root.string() + "' && find . -type f -exec sha256sum {} + > /dev/null";
  const bool hash_ok = std::system(hash_cmd.c_str()) == 0;
  const double hashing = since(t0);
  std::printf("verify the pack (%lld pages): %.2f s, %s; sha256sum over the same files %s %.2f s, ratio %.1fx\n",
              static_cast<long long>(verified.summary.pages), verifying,
              verified.verified() ? "verifies" : "DOES NOT VERIFY", hash_ok ? "" : "(failed)", hashing,
              verifying / hashing);

  // Backup and restore of the whole Matter (sources, outputs' rows, the pack),
  // against the zip tool over the Matter's workspace folder and its sources.
  t0 = Clock::now();
  const backup::BackupSummary saved = c.backup_service().create_backup(job_id, dir / "backups");
  const double backing_up = since(t0);
  t0 = Clock::now();
  const backup::RestoreSummary restored = c.backup_service().restore(saved.path, std::nullopt);
  const double restoring = since(t0);
  t0 = Clock::now();
  const std::string workspace_cmd = "cd '" + dir.string() + "' && zip -q -r '" + (dir / "workspace.zip").string() +
                                    "' 'workspace/" + job_id + "' case";
  const bool workspace_ok = std::system(workspace_cmd.c_str()) == 0;
  const double workspace_zip = since(t0);
  std::printf(
      "backup of the Matter (%lld sources, %lld decisions, %lld pack): %.2f s, %.1f MB; restore %.2f s (%lld "
      "sources); zip -r of its workspace and sources %s %.2f s, %.1f MB\n",
      static_cast<long long>(saved.artifact_count), static_cast<long long>(saved.decision_count),
      static_cast<long long>(saved.bundle_count), backing_up, saved.byte_size / 1e6, restoring,
      static_cast<long long>(restored.artifact_count), workspace_ok ? "" : "(failed)", workspace_zip,
      workspace_ok ? fs::file_size(dir / "workspace.zip") / 1e6 : 0.0);

  // No boxes: every page a clean copy.
  const std::string clean_id = c.job_service().create_job({folder.string()}).matter.job_id;
  services::MatterRepos& cm = c.matter(clean_id);
  {
    auto tx = cm.transaction();
    for (const db::DocumentRecord& d : cm.documents.list_by_job(clean_id)) {
      for (const db::PageRecord& p : cm.pages.list_by_document(d.document_id)) {
        cm.pages.update_review_status(p.page_id, db::PageStatus::kCompleted);
      }
      cm.documents.update_status(d.document_id, db::DocumentStatus::kReviewed);
    }
    tx.commit();
  }
  t0 = Clock::now();
  const db::MatterRecord clean_run = redaction.build_and_apply_job(clean_id, 300);
  const double clean = since(t0);
  t0 = Clock::now();
  for (int i = 0; i < kDocuments; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "doc%02d.pdf", i);
    fs::copy_file(folder / name, dir / name);
  }
  const double copied = since(t0);
  const double per_raster_page = burn / boxed_pages;  // upper bound: includes the copied pages of those documents
  std::printf(
      "no boxes, %d pages: Redact %.2f s (%s), %.2f ms a copied page; byte copy of the same files %.3f s; "
      "one rasterised page costs at most %.0f ms (a copied page is %.1f%% of it)\n",
      kDocuments * kPages, clean, clean_run.status.c_str(), clean * 1000 / (kDocuments * kPages), copied,
      per_raster_page * 1000, 100.0 * clean / (kDocuments * kPages) / per_raster_page);

  c.close();
  fs::remove_all(dir);
  return 0;
}
