// Signature benchmark: the project's signature model on pages drawn here
// (never seen in its training): letters and forms of typed text, half of
// them scanned, with the handwritten marks of tests/fixtures/marks placed
// at varied spots and sizes, and pages with none. Reports precision and
// recall of the boxes the detector recommends, against where the marks
// are, and the time per page with the render and without it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "bench_timing.h"
#include "common/random.h"
#include "common/resources.h"
#include "detector/signature_engine.h"
#include "detector/signature_model.h"
#include "detector/text_layer.h"
#include "engine/mupdf_context.h"
#include "fixtures/pdf_fixtures.h"

namespace {

using namespace velloran;
namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;

// Draws the pages into one temporary PDF from a seeded generator, then takes them one at a time
// through render, letterbox, model, decoding and the text checks. The ink list of a drawn page
// both goes into the PDF and serves as the truth its boxes are scored against, so the spec must
// stay unchanged between writing and scoring. Page n of the PDF is entry n - 1 of the spec.
constexpr int kPages = 40;
constexpr int kDpi = 300;

const std::vector<std::string> kLines = {
    "Thank you for your letter about the repairs to the property at the end of last month.",
    "We have reviewed the records held about the tenancy and the works carried out since.",
    "The schedule lists each visit, the officer who attended and what was agreed at the time.",
    "Please contact the office if any of the details are not as you remember them.",
    "Name of applicant            Date of birth            Reference number",
    "Item 4: the committee resolved to approve the accounts for the year ending March.",
};
const std::vector<std::string> kClosings = {"Yours sincerely,", "Signed:",       "Signature of applicant",
                                            "Witnessed by:",    "Kind regards,", "Authorised signatory"};
const std::vector<std::string> kMarks = {"signature-1", "signature-2", "signature-3", "signature-4",
                                         "handwritten-name"};

// A page of prose and a signing block; `signed_marks` marks placed above
// the closings (none on a page that is not signed).
fixtures::PageSpec draw_page(std::mt19937& rng, int signed_marks, bool scanned) {
  // Gives 0 to n - 1, so n must be above zero. The remainder of the raw mt19937 output is the same
  // under any standard library, which the standard distributions do not promise.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  fixtures::PageSpec d;
  std::vector<fixtures::TextItem> text;
  const double size = 9 + pick(4);
  double y = 80 + pick(60);
  // At most 25 lines of size 12 from y = 139 end at 139 + 25 * 18 = 589, so with the gap of 30 the
  // signing block starts no lower than 619 and its loop runs at least once.
  for (int i = 0, n = 12 + pick(14); i < n; ++i, y += size * 1.5) {
    text.push_back({72, y, size, kLines[static_cast<size_t>(pick(static_cast<int>(kLines.size())))]});
  }
  y += 30;
  // A page without marks still gets one closing, so the model also meets a signing block with
  // nothing in it. A second mark is left out when the first pushes y to 700 or more; scoring
  // counts d.ink, not signed_marks, so that mark is not expected either.
  for (int s = 0; s < std::max(1, signed_marks) && y < 700; ++s) {
    const double x = s % 2 == 0 ? 72 : 320;
    text.push_back({x, y, size, kClosings[static_cast<size_t>(pick(static_cast<int>(kClosings.size())))]});
    if (s < signed_marks) {
      fixtures::InkMark mark{kMarks[static_cast<size_t>(pick(static_cast<int>(kMarks.size())))], x + pick(40),
                             y + 8 + pick(10), 110.0 + pick(90)};
      const auto b = fixtures::ink_bounds(mark);
      d.ink.push_back(mark);
      text.push_back({x, b[1] + b[3] + 14, size, "Name: Alex Morgan"});
      y = b[1] + b[3] + 40;
    } else {
      y += 60;
    }
  }
  (scanned ? d.image : d.text) = text;
  return d;
}

bool on(const engine::BoundingBox& b, const fixtures::InkMark& mark) {
  return fixtures::box_on_mark(static_cast<double>(b.x), static_cast<double>(b.y), static_cast<double>(b.width),
                               static_cast<double>(b.height), mark, kDpi);
}

}  // namespace

int main() {
  velloran::engine::tune_heap_for_renders();
  std::shared_ptr<detector::SignatureModel> model;
  try {
    model = detector::load_signature_model(project_root() / "models");
  } catch (const std::exception& e) {
    std::printf("signature model: none to measure (%s)\n", e.what());
    return 0;
  }
  const fs::path file = detector::find_signature_model(project_root() / "models");
  const fs::path dir = fs::temp_directory_path() / ("velloran-bench-signature-" + new_id());
  fs::create_directories(dir);

  // The fixed seed draws the same pages on every run, so the scores of two runs can be compared.
  // One draw more or less changes the pages after it.
  std::mt19937 rng(20261217);
  fixtures::DocSpec spec;
  int scanned = 0;
  for (int i = 0; i < kPages; ++i) {
    // In each group of four, pages 0 and 2 are typed and signed, 1 is scanned and signed, and 3 is
    // scanned with no mark: 20, 10 and 10 of the 40.
    const int marks = i % 4 == 3 ? 0 : 1 + static_cast<int>(rng() % 2);
    const bool scan = i % 2 == 1;
    scanned += scan;
    spec.pages.push_back(draw_page(rng, marks, scan));
  }
  const fs::path pdf = dir / "signed.pdf";
  fixtures::write_pdf(pdf, spec);

  double render = 0, infer = 0, judge = 0;
  int tp = 0, fp = 0, fn = 0, marks = 0;
  for (int page = 1; page <= kPages; ++page) {
    auto t0 = Clock::now();
    const engine::RgbImage image = engine::render_pdf_page(pdf, page, kDpi);
    const detector::Letterbox box = detector::letterbox_for(image.width, image.height);
    const std::vector<float> input = detector::letterboxed_input(image, box);
    render += seconds_since(t0);
    t0 = Clock::now();
    // Decoding takes the same letterbox the input was made with, to bring the boxes from the
    // model's frame back to the pixels of the page.
    std::vector<engine::SignatureRegion> regions = detector::decode_model_output(model->run(input), box);
    infer += seconds_since(t0);
    t0 = Clock::now();
    // Text-layer words only: a scanned page is judged without OCR here, as
    // OCR's own cost is measured by the detection benchmark.
    const auto words = detector::extract_text_blocks(pdf, page, kDpi, nullptr).blocks;
    regions = detector::judge_regions(std::move(regions), 0.55, words);
    judge += seconds_since(t0);
    const auto& want = spec.pages[static_cast<size_t>(page - 1)].ink;
    marks += static_cast<int>(want.size());
    // A mark can be claimed once, so two recommended boxes on one mark count as one right and one
    // wrong. Each right box sets one flag, so tp + fn equals the number of marks.
    std::vector<bool> found(want.size(), false);
    for (const engine::SignatureRegion& r : regions) {
      if (!r.is_signature) continue;
      bool hit = false;
      for (size_t m = 0; m < want.size(); ++m) {
        if (!found[m] && on(r.box, want[m])) {
          found[m] = hit = true;
          break;
        }
      }
      hit ? ++tp : ++fp;
    }
    fn += static_cast<int>(std::count(found.begin(), found.end(), false));
  }
  std::printf("signature model %s (%.1f MB) on %d drawn pages (%d scanned, %d handwritten marks) at %d dpi:\n",
              file.filename().c_str(), static_cast<double>(fs::file_size(file)) / 1e6, kPages, scanned, marks, kDpi);
  // The floor of 1.0 avoids dividing zero by zero: with no box recommended, precision prints as
  // 0.000.
  std::printf("  recommended boxes: precision %.3f, recall %.3f (%d right, %d wrong, %d marks missed)\n",
              tp / std::max(1.0, static_cast<double>(tp + fp)), tp / std::max(1.0, static_cast<double>(tp + fn)), tp,
              fp, fn);
  std::printf("  per page: model %.0f ms; render + letterbox + model %.0f ms; text checks %.0f ms\n",
              1000 * infer / kPages, 1000 * (render + infer) / kPages, 1000 * judge / kPages);
  fs::remove_all(dir);
  return 0;
}
