// A large request on one machine: a generated Matter of many documents of
// several typed pages (letters with names, addresses, e-mail addresses and
// telephone numbers; tables), through creation, detection, the documents
// view and the page view, each step's wall time and the process's peak
// memory during it. VELLORAN_SCALE_DOCUMENTS sets the size (default 10,000
// documents of 5 pages: 50,000 pages); pin it to two cores (taskset -c 0,1)
// to read it against the two-core aims.
//
// Not yet measured here (the scale work goes on): scanned and Office pages,
// Redact, the pack and its verification, backup and restore.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_timing.h"
#include "common/random.h"
#include "detector/available_detectors.h"
#include "detector/ocr_engine.h"
#include "engine/mupdf_context.h"
#include "fixtures/pdf_fixtures.h"
#include "services/detection_service.h"
#include "services/document_catalogue.h"
#include "services/job_service.h"
#include "services/review_service.h"
#include "services/service_container.h"

namespace {

using namespace velloran;
namespace fs = std::filesystem;

// The process's peak resident memory since the last reset, in MB; a reset
// makes the next step's peak its own.
long peak_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

const char* const kGiven[] = {"Amelia", "Oliver", "Priya", "Tomasz", "Grace", "Kwame", "Sofia", "Liam"};
const char* const kFamily[] = {"Hughes", "Okafor", "Nowak", "Patel", "Murray", "Lindqvist", "Reyes", "Shaw"};
const char* const kStreet[] = {"Alder Close", "Mill Lane", "Station Road", "Victoria Street", "Park Avenue"};

fixtures::PageSpec letter_page(std::mt19937& rng, int page) {
  auto pick = [&](const auto& list) { return std::string(list[rng() % (sizeof(list) / sizeof(list[0]))]); };
  const std::string name = pick(kGiven) + " " + pick(kFamily);
  std::vector<std::string> lines = {
      "Dear " + name + ",",
      "Thank you for your letter about the repairs at " + std::to_string(1 + rng() % 90) + " " + pick(kStreet) +
          ", Leeds LS" + std::to_string(1 + rng() % 20) + " " + std::to_string(1 + rng() % 9) + "AB.",
      "Please call us on 07911 " + std::to_string(100000 + rng() % 900000) + " or write to " + pick(kGiven) + "." +
          pick(kFamily) + "@leedsmail.co.uk.",
      "Our surveyor " + pick(kGiven) + " " + pick(kFamily) + " visited on " + std::to_string(1 + rng() % 28) +
          " March and found damp in the bedroom wall.",
      "Name        Role          Telephone",
      pick(kGiven) + " " + pick(kFamily) + "   Officer   0161 832 " + std::to_string(1000 + rng() % 9000),
      pick(kGiven) + " " + pick(kFamily) + "   Manager   0161 832 " + std::to_string(1000 + rng() % 9000),
      "Page " + std::to_string(page) + ". Yours sincerely, " + pick(kGiven) + " " + pick(kFamily) + "."};
  fixtures::PageSpec p;
  double y = 90;
  for (const std::string& l : lines) {
    p.text.push_back({72, y, 11, l});
    y += 22;
  }
  return p;
}

}  // namespace

int main() {
  engine::tune_heap_for_renders();
  const char* size = std::getenv("VELLORAN_SCALE_DOCUMENTS");
  const int documents = size ? std::max(1, std::atoi(size)) : 10000;
  constexpr int kPages = 5;
  const fs::path dir = fs::temp_directory_path() / ("velloran-bench-" + new_id());
  ::setenv("VELLORAN_WORKSPACE_ROOT", (dir / "workspace").c_str(), 1);
  const fs::path folder = dir / "request";
  fs::create_directories(folder);
  std::mt19937 rng(11);
  for (int i = 0; i < documents; ++i) {
    fixtures::DocSpec spec;
    for (int p = 1; p <= kPages; ++p) spec.pages.push_back(letter_page(rng, p));
    char name[32];
    std::snprintf(name, sizeof name, "letter%05d.pdf", i);
    fixtures::write_pdf(folder / name, spec);
  }
  std::printf("scale: %d documents of %d typed pages (%d pages)\n", documents, kPages, documents * kPages);

  auto ocr = std::make_shared<detector::OcrEngine>();
  services::ServiceContainer c(dir / "registry.db", dir / "workspace", engine::EngineConfig{},
                               detector::available_detectors(ocr));
  reset_peak();
  auto t0 = bench::Clock::now();
  const std::string job = c.job_service().create_job({folder.string()})["job_id"].get<std::string>();
  double s = bench::seconds_since(t0);
  std::printf("scale: creation %.1f s, %.0f files/s (aim >= 500), peak %ld MB\n", s, documents / s, peak_mb());

  reset_peak();
  engine::DetectionPolicy policy = c.detection_service().policy_from_job(c.jobs().get(job)->json());
  policy.detect_signatures = false;
  policy.detect_pii = true;
  policy.detect_credentials = true;
  t0 = bench::Clock::now();
  c.detection_service().run_detection(job, policy);
  s = bench::seconds_since(t0);
  std::printf(
      "scale: detection (personal data + credentials) %.1f s, %.0f pages/s (aim >= 500 on 2 cores), %lld boxes, "
      "peak %ld MB\n",
      s, documents * kPages / s, static_cast<long long>(c.jobs().get(job)->integer("candidate_count")), peak_mb());

  reset_peak();
  std::vector<double> view, window;
  for (int i = 0; i < 20; ++i) {
    t0 = bench::Clock::now();
    const Json listed = services::document_views(c.job_service().documents(job));
    view.push_back(bench::seconds_since(t0) * 1000);
    if (listed.size() != static_cast<size_t>(documents)) std::printf("scale: the view listed %zu\n", listed.size());
    // The first screenful, as the documents view asks for it first.
    t0 = bench::Clock::now();
    const Json first_rows = services::document_views(c.job_service().documents(job, {0, 100}));
    c.job_service().document_count(job);
    window.push_back(bench::seconds_since(t0) * 1000);
  }
  std::sort(view.begin(), view.end());
  std::sort(window.begin(), window.end());
  std::printf(
      "scale: documents view first 100 rows p50 %.0f ms, p95 %.0f ms (aim p95 <= 50 ms); every row p50 %.0f ms, "
      "p95 %.0f ms; peak %ld MB\n",
      window[window.size() / 2], window[window.size() * 95 / 100], view[view.size() / 2], view[view.size() * 95 / 100],
      peak_mb());

  reset_peak();
  std::vector<double> first, cached;
  const std::vector<db::Row> docs = c.matter(job).documents.list_by_job(job);
  for (int i = 0; i < 20; ++i) {
    const std::string id = docs[static_cast<size_t>(i * 7919) % docs.size()].text("document_id");
    t0 = bench::Clock::now();
    c.review_service().page_for_screen(job, id, "2");
    first.push_back(bench::seconds_since(t0) * 1000);
    t0 = bench::Clock::now();
    c.review_service().page_for_screen(job, id, "2");
    cached.push_back(bench::seconds_since(t0) * 1000);
  }
  std::sort(first.begin(), first.end());
  std::sort(cached.begin(), cached.end());
  std::printf(
      "scale: page view first visit p50 %.0f ms, p95 %.0f ms (aim p95 <= 150 ms); again p50 %.0f ms; peak %ld MB\n",
      first[first.size() / 2], first[first.size() * 95 / 100], cached[cached.size() / 2], peak_mb());

  c.close();
  if (std::getenv("VELLORAN_SCALE_KEEP")) {
    std::printf("scale: kept %s\n", dir.c_str());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
