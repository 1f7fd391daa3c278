// Select similar through the review service on real Matters: one
// propagation over a 300-page text document (time, matches written), and
// over 25 scanned pages with the OCR cache cold, then warm (the same search
// again after the group's matches were dismissed).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_timing.h"
#include "common/random.h"
#include "detector/available_detectors.h"
#include "detector/ocr.h"
#include "detector/text_layer.h"
#include "engine/mupdf_context.h"
#include "fixtures/pdf_fixtures.h"
#include "services/job_service.h"
#include "services/repos.h"
#include "services/review_service.h"
#include "services/service_container.h"
#include "services/similar_selection.h"

namespace {

using namespace velloran;
namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;

// A page of prose naming "Janet Smith" once among 40 lines (so a 300-page
// document stays under the 500-match cap and is searched to its end).
fixtures::PageSpec text_page(int n) {
  fixtures::PageSpec p;
  for (int line = 0; line < 40; ++line) {
    const bool names = line == 3;
    p.text.push_back({60, 70.0 + 17 * line, 10,
                      "Page " + std::to_string(n) + " line " + std::to_string(line) +
                          (names ? ": a letter from Janet Smith about the meeting and the minutes."
                                 : ": the committee noted the figures for the quarter and moved on.")});
  }
  return p;
}

fixtures::PageSpec scanned_page(int n) {
  fixtures::PageSpec p;
  for (int line = 0; line < 10; ++line) {
    p.image.push_back({60, 90.0 + 30 * line, 14,
                       "Scan " + std::to_string(n) + " line " + std::to_string(line) +
                           (line % 3 == 0 ? " from Janet Smith, received." : " of the committee minutes.")});
  }
  return p;
}

struct Matter {
  std::string job_id, document_id, origin_id;
};

// A Matter over `folder` with a box over the first "Janet Smith" of page 1.
Matter open_matter(services::ServiceContainer& c, const fs::path& folder, const engine::BBox& box) {
  services::NewFolderMatter request;
  request.source_path = folder.string();
  Matter out;
  out.job_id = c.job_service().create_job(request).matter.job_id;
  services::MatterRepos& m = c.matter(out.job_id);
  const db::DocumentRecord doc = m.documents.list_by_job(out.job_id).at(0);
  out.document_id = doc.document_id;
  const std::string page_id = m.pages.get_by_number(out.document_id, 1)->page_id;
  out.origin_id = c.review_service()
                      .add_candidate(out.job_id, page_id, {box.x, box.y, box.width, box.height}, "person_name", "")
                      .box.candidate_id;
  return out;
}

void propagate(services::ServiceContainer& c, const Matter& matter, const char* what) {
  const auto t0 = Clock::now();
  const services::SimilarOutcome r =
      c.similar_selection().select_similar(matter.job_id, matter.document_id, matter.origin_id);
  const double s = seconds_since(t0);
  std::printf("  %s: %.2f s, %zu matches written%s, %zu pages read by OCR, %zu not searched\n", what, s,
              r.created_candidate_ids.size(), r.truncated ? " (capped)" : "", r.pages_read_by_ocr.size(),
              r.pages_not_searched.size());
}

}  // namespace

int main() {
  velloran::engine::tune_heap_for_renders();
  const fs::path dir = fs::temp_directory_path() / ("velloran-bench-similar-" + new_id());
  fs::create_directories(dir / "text");
  fs::create_directories(dir / "scans");
  ::setenv("VELLORAN_WORKSPACE_ROOT", (dir / "workspace").c_str(), 1);

  fixtures::DocSpec text;
  for (int i = 1; i <= 300; ++i) text.pages.push_back(text_page(i));
  fixtures::write_pdf(dir / "text" / "minutes.pdf", text);
  fixtures::DocSpec scans;
  for (int i = 1; i <= 25; ++i) scans.pages.push_back(scanned_page(i));
  fixtures::write_pdf(dir / "scans" / "scans.pdf", scans);

  auto ocr = std::make_shared<detector::OcrEngine>();
  services::ServiceContainer c(dir / "registry.db", dir / "workspace", engine::EngineConfig{},
                               detector::available_detectors(ocr));

  // The origin's box: the first "Janet Smith" of each first page.
  auto name_box = [&](const fs::path& pdf, bool scanned) {
    const std::vector<detector::TextBlock> words =
        scanned ? detector::ocr_text_blocks(*ocr, pdf, 1, 300) : detector::text_layer_blocks(pdf, 1, 300);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i].text == "Janet" && words[i + 1].text.rfind("Smith", 0) == 0) {
        const detector::TextBlock &a = words[i], &b = words[i + 1];
        const int64_t x = std::min(a.x, b.x), y = std::min(a.y, b.y);
        return engine::BBox{x, y, std::max(a.x + a.width, b.x + b.width) - x,
                            std::max(a.y + a.height, b.y + b.height) - y, 1};
      }
    }
    std::fprintf(stderr, "no name on page 1 of %s\n", pdf.c_str());
    std::exit(1);
  };

  std::printf("select similar, one propagation:\n");
  const Matter minutes = open_matter(c, dir / "text", name_box(dir / "text" / "minutes.pdf", false));
  propagate(c, minutes, "300 text pages");

  // Naming the origin reads page 1 once; the other 24 pages are cold.
  const fs::path scans_pdf = dir / "scans" / "scans.pdf";
  const Matter scanned = open_matter(c, dir / "scans", name_box(scans_pdf, true));
  propagate(c, scanned, "25 scanned pages, OCR cache cold");
  const std::string group_id =
      c.matter(scanned.job_id).propagation_groups.list_by_origin(scanned.origin_id).at(0).group_id;
  c.similar_selection().dismiss_group(scanned.job_id, group_id);
  propagate(c, scanned, "25 scanned pages, OCR cache warm");
  c.close();
  fs::remove_all(dir);
  return 0;
}
