// Engine benchmarks, each against a reference tool in the same run:
//  - rendering a page at 300 dpi, ours against `mutool draw -r 300`;
//  - rasterising redaction of a 50-page document with boxes on 10 pages,
//    ours against the naive pipeline (mutool draw, image to PDF, merge);
//  - peak memory while redacting a 300-page document with a box on every page.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "common/random.h"
#include "engine/image_pdf.h"
#include "engine/limits.h"
#include "engine/mupdf_context.h"
#include "engine/pdf_render.h"
#include "engine/redaction.h"
#include "fixtures/pdf_fixtures.h"

namespace {

using namespace velloran;
namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

void write_document(const fs::path& path, int pages) {
  fixtures::DocSpec spec;
  for (int i = 1; i <= pages; ++i) {
    fixtures::PageSpec p;
    for (int line = 0; line < 40; ++line) {
      p.text.push_back({60, 80.0 + 17 * line, 11,
                        "Page " + std::to_string(i) + " line " + std::to_string(line) +
                            " Lorem ipsum dolor sit amet, jo.smith@example.org, 020 7946 0000."});
    }
    spec.pages.push_back(p);
  }
  fixtures::write_pdf(path, spec);
}

engine::Manifest manifest_with_boxes(const fs::path& pdf, const std::vector<int>& pages) {
  std::vector<engine::PageCandidates> list;
  for (int page : pages) {
    engine::Candidate c;
    c.bbox = {240, 300, 1400, 80, page};
    c.category = engine::CandidateCategory::kEmail;
    c.status = engine::CandidateStatus::kAccepted;
    list.push_back({page, 2480, 3508, {c}, std::nullopt});
  }
  return engine::build_manifest(pdf, list);
}

void render_vs_mutool(const fs::path& dir) {
  fs::path pdf = dir / "render.pdf";
  write_document(pdf, 10);
  engine::RgbImage image;
  engine::render_pdf_page(pdf, 1, 300, image);  // warm up
  auto t0 = Clock::now();
  for (int page = 1; page <= 10; ++page) engine::render_pdf_page(pdf, page, 300, image);
  double ours = seconds_since(t0) / 10;
  t0 = Clock::now();
  sh("mutool draw -r 300 '" + pdf.string() + "' 1-10");
  double mutool = seconds_since(t0) / 10;
  std::printf("render 300 dpi: ours %.1f ms/page, mutool draw %.1f ms/page, speed ratio %.2fx\n", ours * 1000,
              mutool * 1000, mutool / ours);
}

// Page images as the review screen stores them: bytes and encode time per
// 300-dpi A4 page, written as RGB (the earlier form) and in the smallest
// lossless form (grey for these), for a dense page (40 full lines) and a
// letter (25 lines).
void page_image_forms(const fs::path& dir) {
  fs::path dense = dir / "dense.pdf";
  write_document(dense, 10);
  fs::path letters = dir / "letters.pdf";
  fixtures::DocSpec spec;
  for (int i = 1; i <= 10; ++i) {
    fixtures::PageSpec p;
    for (int line = 0; line < 25; ++line) {
      p.text.push_back({72, 100.0 + 18 * line, 11,
                        "Line " + std::to_string(line) + ": Dear Ms Smith, thank you for your letter of 3 March."});
    }
    spec.pages.push_back(p);
  }
  fixtures::write_pdf(letters, spec);
  for (const auto& [name, pdf] : {std::pair<const char*, fs::path>{"dense page", dense}, {"letter", letters}}) {
    engine::RgbImage image;
    std::map<engine::PngForm, std::vector<double>> ms, kb;
    for (int page = 1; page <= 10; ++page) {
      engine::render_pdf_page(pdf, page, 300, image);
      for (engine::PngForm form : {engine::PngForm::kRgb, engine::PngForm::kSmallest}) {
        auto t0 = Clock::now();
        const std::string png = engine::encode_png(image, form);
        ms[form].push_back(seconds_since(t0) * 1000);
        kb[form].push_back(static_cast<double>(png.size()) / 1024);
      }
    }
    std::printf("page image, A4 %s at 300 dpi: RGB %.0f KB in %.0f ms; smallest form %.0f KB in %.0f ms\n", name,
                bench::median(kb[engine::PngForm::kRgb]), bench::median(ms[engine::PngForm::kRgb]),
                bench::median(kb[engine::PngForm::kSmallest]), bench::median(ms[engine::PngForm::kSmallest]));
  }
}

void redaction_vs_naive(const fs::path& dir) {
  fs::path pdf = dir / "fifty.pdf";
  write_document(pdf, 50);
  std::vector<int> boxed = {2, 7, 11, 16, 22, 28, 33, 39, 44, 50};
  engine::Manifest m = manifest_with_boxes(pdf, boxed);
  auto t0 = Clock::now();
  engine::RedactionResult r = engine::apply_redaction(m, dir / "ours.pdf");
  double ours = seconds_since(t0);
  // The naive pipeline: render each boxed page to an image, make each image a
  // PDF, then merge those pages with the untouched ones.
  t0 = Clock::now();
  std::string merge = "mutool merge -o '" + (dir / "naive.pdf").string() + "'";
  int next = 1;
  for (int page : boxed) {
    std::string png = (dir / ("p" + std::to_string(page) + ".png")).string();
    std::string one = (dir / ("p" + std::to_string(page) + ".pdf")).string();
    sh("mutool draw -r 300 -o '" + png + "' '" + pdf.string() + "' " + std::to_string(page));
    sh("mutool convert -o '" + one + "' '" + png + "'");
    if (page > next) merge += " '" + pdf.string() + "' " + std::to_string(next) + "-" + std::to_string(page - 1);
    merge += " '" + one + "'";
    next = page + 1;
  }
  if (next <= 50) merge += " '" + pdf.string() + "' " + std::to_string(next) + "-50";
  sh(merge);
  double naive = seconds_since(t0);
  std::printf(
      "redact 50 pages, 10 boxed: ours %.2f s (%s, %.0f ms per rasterised page), naive pipeline %.2f s, "
      "speed ratio %.2fx\n",
      ours, r.success ? "ok" : "FAILED", ours * 1000 / 10, naive, naive / ours);
}

// Hostile inputs: a 620-byte PDF declaring a 14,400-point square page (60,000
// pixels square at 300 dpi), and a PNG declaring 26,000 × 26,000 pixels. The
// page is drawn at the resolution the pixel budget allows; the image is
// refused before it is unpacked. The figure is the child's peak.
void oversized_inputs(const fs::path& dir) {
  const fs::path huge = dir / "huge.pdf";
  std::ofstream(huge) << "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages "
                         "/Kids [3 0 R] /Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 "
                         "14400 14400] >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16 & 255), char(v >> 8 & 255), char(v & 255)};
  };
  const std::string bomb = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(26000) + be32(26000) +
                           std::string{8, 2, 0, 0, 0} + be32(0) + be32(0) + "IEND" + be32(0);
  std::fflush(stdout);  // or the child prints again what the parent has not yet written
  pid_t pid = fork();
  if (pid == 0) {
    auto t0 = Clock::now();
    engine::RgbImage image;
    const engine::PageRaster page = engine::render_pdf_page(huge, 1, 300, image);
    const double drawn_s = seconds_since(t0);
    std::string bomb_outcome = "refused";
    try {
      engine::decode_image(bomb);
      bomb_outcome = "unpacked!";
    } catch (const std::exception&) {
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf(
        "oversized page (budget %lld million pixels): drawn at %d dpi as %d x %d in %.2f s; image bomb %s; peak "
        "resident memory %.0f MiB\n",
        static_cast<long long>(engine::kMaxRasterPixels / 1'000'000), page.drawn_dpi, image.width, image.height,
        drawn_s, bomb_outcome.c_str(), u.ru_maxrss / 1024.0);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

void peak_memory_300_pages(const fs::path& dir) {
  fs::path pdf = dir / "three-hundred.pdf";
  write_document(pdf, 300);
  std::vector<int> all;
  for (int i = 1; i <= 300; ++i) all.push_back(i);
  engine::Manifest m = manifest_with_boxes(pdf, all);
  // In a child, so the figure is the redaction's own peak.
  std::fflush(stdout);  // or the child prints again what the parent has not yet written
  pid_t pid = fork();
  if (pid == 0) {
    auto t0 = Clock::now();
    engine::RedactionResult r = engine::apply_redaction(m, dir / "all.pdf");
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("redact 300 pages, every page boxed: %.1f s, peak resident memory %.0f MiB (%s)\n", seconds_since(t0),
                u.ru_maxrss / 1024.0, r.success ? "ok" : "FAILED");
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  velloran::engine::tune_heap_for_renders();
  fs::path dir = fs::temp_directory_path() / ("velloran-bench-" + new_id());
  fs::create_directories(dir);
  ::setenv("VELLORAN_WORKSPACE_ROOT", (dir / "v" / "workspace").c_str(), 1);
  render_vs_mutool(dir);
  page_image_forms(dir);
  redaction_vs_naive(dir);
  oversized_inputs(dir);
  peak_memory_300_pages(dir);
  fs::remove_all(dir);
  return 0;
}
