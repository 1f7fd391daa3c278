// The redaction schedule of a Matter of 1,000 redactions (20 documents of
// 10 pages, five boxes a page, every tenth decided by the operator through
// the review service, so the audit log is read as well): drawing it up and
// writing it as CSV and as a workbook, median of five runs.
#include <cstdio>
#include <filesystem>

#include "bench_timing.h"
#include "common/random.h"
#include "fixtures/pdf_fixtures.h"
#include "services/job_service.h"
#include "services/redaction_service.h"
#include "services/repos.h"
#include "services/review_service.h"
#include "services/service_container.h"

// Builds a throwaway Matter, fills it with boxes straight through its repositories, and then times
// repeated calls to write_schedule on it. The order matters: the folder must hold its PDFs before
// create_job reads it, and the boxes must be committed before the review service is asked to
// accept some of them. Only the write_schedule calls are inside the clock.
int main() {
  using namespace velloran;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("velloran-bench-" + new_id());
  services::ServiceContainer c(dir / "registry.db", dir / "workspace");
  const fs::path folder = dir / "case";
  fs::create_directories(folder);
  fixtures::write_simple_pdf(folder / "doc00.pdf", 10);
  for (int i = 1; i < 20; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "doc%02d.pdf", i);
    fs::copy_file(folder / "doc00.pdf", folder / name);
  }
  const std::string job_id = c.job_service().create_job({folder.string()}).matter.job_id;
  services::MatterRepos& m = c.matter(job_id);
  std::vector<std::string> decided;
  {
    auto tx = m.transaction();
    int n = 0;
    for (const db::DocumentRecord& d : m.documents.list_by_job(job_id)) {
      for (const db::PageRecord& p : m.pages.list_by_document(d.document_id)) {
        // n runs on across pages while k restarts, so with five boxes a page n % 10 == 0 falls on
        // the first box of every second page: n = 0 on the first page, none on the second (5 to
        // 9), n = 10 on the third. That leaves 100 of the 1,000 pending.
        for (int k = 0; k < 5; ++k, ++n) {
          engine::Candidate box;
          // Boxes are 60 high and 100 apart, so the five on a page never overlap.
          box.bbox = {200, 300 + 100 * k, 900, 60, p.page_number};
          box.category = k % 2 ? engine::CandidateCategory::kEmail : engine::CandidateCategory::kPersonName;
          box.method = engine::DetectorMethod::kHeuristicPii;
          box.status = n % 10 == 0 ? engine::CandidateStatus::kPending : engine::CandidateStatus::kAccepted;
          box.should_redact = true;
          const std::string id = m.candidates.create(box, d.document_id, p.page_id).candidate_id;
          if (n % 10 == 0) decided.push_back(id);
        }
      }
    }
    tx.commit();
  }
  // Runs after the commit because these decisions go through the review service rather than this
  // transaction.
  for (const std::string& id : decided) {
    c.review_service().accept_candidate(job_id, id, {std::vector<std::string>{"pii_third_party"}, "A neighbour"});
  }
  std::vector<double> runs;
  size_t bytes = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = bench::Clock::now();
    const auto [csv, xlsx] = c.redaction_service().write_schedule(job_id);
    // The time is taken before the file sizes are read, so that lookup is not counted; bytes keeps
    // the last run's total.
    runs.push_back(bench::seconds_since(t0));
    bytes = fs::file_size(csv) + fs::file_size(xlsx);
  }
  std::printf(
      "Redaction schedule of 1000 redactions (%zu decided by the operator): %.3f s (CSV and workbook, %zu bytes)\n",
      decided.size(), bench::median(runs), bytes);
  // Closed before the directory holding its databases is deleted; the error_code overload keeps a
  // failed clean-up from throwing.
  c.close();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
