// What measuring hidden text costs on a Matter of 500 typed pages with none:
// creation (which does not measure it), the measuring pass over every page
// next to reading the same pages' text layer, a detection run (which
// measures it) and the pass's share of it, and Redact with every page's
// measure stored (a read of the page rows) and with none stored (the pass
// runs first), each next to Redact's own time.
#include <cstdio>
#include <filesystem>

#include "bench_timing.h"
#include "common/random.h"
#include "detector/available_detectors.h"
#include "detector/text_layer.h"
#include "engine/mupdf_context.h"
#include "engine/page_visibility.h"
#include "fixtures/pdf_fixtures.h"
#include "services/detection_service.h"
#include "services/job_service.h"
#include "services/redaction_service.h"
#include "services/repos.h"
#include "services/service_container.h"

namespace {

using namespace velloran;
using bench::Clock;
using bench::seconds_since;
namespace fs = std::filesystem;

constexpr int kDocuments = 50;
constexpr int kPages = 10;

// Letter-like pages: thirty lines of running text, a table-like block and a
// grey heading band (shapes drawn before the text, as real letters have).
void write_documents(const fs::path& folder) {
  fs::create_directories(folder);
  fixtures::DocSpec spec;
  for (int p = 0; p < kPages; ++p) {
    fixtures::PageSpec page;
    for (int l = 0; l < 30; ++l) {
      page.text.push_back({72, 100.0 + l * 22, 11,
                           "Line " + std::to_string(l) +
                               " of the housing file: the tenant wrote about repairs, rent and the visit on Tuesday."});
    }
    spec.pages.push_back(page);
  }
  fixtures::write_pdf(folder / "doc00.pdf", spec);
  for (int p = 1; p <= kPages; ++p) {
    fixtures::append_page_content(folder / "doc00.pdf", p, "0.9 g 60 780 480 30 re f 0.95 g 60 300 480 120 re f", true);
  }
  for (int i = 1; i < kDocuments; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "doc%02d.pdf", i);
    fs::copy_file(folder / "doc00.pdf", folder / name);
  }
}

}  // namespace

int main() {
  engine::tune_heap_for_renders();
  const fs::path dir = fs::temp_directory_path() / ("velloran-bench-" + new_id());
  ::setenv("VELLORAN_WORKSPACE_ROOT", (dir / "workspace").c_str(), 1);
  auto ocr = std::make_shared<detector::OcrEngine>();
  services::ServiceContainer c(dir / "registry.db", dir / "workspace", engine::EngineConfig{},
                               detector::available_detectors(ocr));
  const fs::path folder = dir / "case";
  write_documents(folder);
  const int pages = kDocuments * kPages;
  std::printf("Matter: %d documents, %d typed pages, no hidden text\n", kDocuments, pages);

  auto t0 = Clock::now();
  const std::string job_id = c.job_service().create_job({folder.string()}).matter.job_id;
  const double creation = seconds_since(t0);
  std::printf("creation: %.2f s (hidden text is not measured here: 0%% added)\n", creation);

  // The pass alone, against reading the same pages' text layer.
  int64_t hidden = 0;
  t0 = Clock::now();
  for (int i = 0; i < kDocuments; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "doc%02d.pdf", i);
    for (const engine::HiddenText& h : engine::document_hidden_text(folder / name, 300)) hidden += h.characters;
  }
  const double pass = seconds_since(t0);
  t0 = Clock::now();
  size_t words = 0;
  for (int i = 0; i < kDocuments; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "doc%02d.pdf", i);
    for (int p = 1; p <= kPages; ++p) words += detector::text_layer_blocks(folder / name, p, 300).size();
  }
  const double layer = seconds_since(t0);
  std::printf(
      "hidden-text pass: %.2f s (%.2f ms a page, %lld hidden characters); text layer read %.2f s (%.2f ms a "
      "page, %zu words); ratio %.2fx\n",
      pass, pass * 1000 / pages, static_cast<long long>(hidden), layer, layer * 1000 / pages, words, pass / layer);

  engine::DetectionPolicy policy;
  policy.detect_signatures = false;
  policy.detect_pii = true;
  policy.detect_credentials = true;
  t0 = Clock::now();
  c.detection_service().run_detection(job_id, policy);
  const double detection = seconds_since(t0);
  std::printf(
      "detection (personal data + credentials, measures hidden text): %.2f s, %.0f pages/s; the pass is "
      "about %.0f%% of it\n",
      detection, pages / detection, 100 * pass / detection);

  services::MatterRepos& m = c.matter(job_id);
  std::vector<std::string> ids;
  auto reviewed = [&](bool forget_measure) {
    auto tx = m.transaction();
    ids.clear();
    for (const db::DocumentRecord& d : m.documents.list_by_job(job_id)) {
      const std::string id = d.document_id;
      ids.push_back(id);
      for (const db::PageRecord& p : m.pages.list_by_document(id))
        m.pages.update_review_status(p.page_id, db::PageStatus::kCompleted);
      m.documents.update_status(id, db::DocumentStatus::kReviewed);
    }
    if (forget_measure) {
      for (const std::string& id : ids) {
        for (const db::PageRecord& p : m.pages.list_by_document(id))
          m.conn->execute("UPDATE pages SET hidden_text_chars = NULL WHERE page_id = ?", {p.page_id});
      }
    }
    tx.commit();
  };
  // What Redact adds with the measure stored: reading it back per page.
  reviewed(false);
  t0 = Clock::now();
  int64_t known = 0;
  for (const std::string& id : ids) {
    for (const db::PageRecord& p : m.pages.list_by_document(id)) known += p.hidden_text().has_value();
  }
  const double reading = seconds_since(t0);
  t0 = Clock::now();
  c.redaction_service().build_and_apply_job(job_id, 300);
  const double redact_measured = seconds_since(t0);
  std::printf(
      "Redact, every page measured by detection: %.2f s; reading the %lld stored measures %.1f ms (%.2f%% "
      "of Redact)\n",
      redact_measured, static_cast<long long>(known), reading * 1000, 100 * reading / redact_measured);
  reviewed(true);
  t0 = Clock::now();
  c.redaction_service().build_and_apply_job(job_id, 300);
  const double redact_unmeasured = seconds_since(t0);
  std::printf("Redact, no page measured before (a Matter never detected): %.2f s, %.0f%% more than measured\n",
              redact_unmeasured, 100 * (redact_unmeasured / redact_measured - 1));
  c.close();
  fs::remove_all(dir);
  return 0;
}
