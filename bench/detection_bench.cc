// Detection benchmark: personal data and credentials over a 50-page
// text-layer document, pages per second, next to text extraction alone
// (ours, and `mutool draw -F stext` on the same file in the same run). The
// detectors' own passes are timed on words already extracted, so the two
// costs can be compared directly.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_timing.h"
#include "common/random.h"
#include "common/resources.h"
#include "detector/available_detectors.h"
#include "detector/credential_detector.h"
#include "detector/ocr.h"
#include "detector/pii_detector.h"
#include "detector/signature_model.h"
#include "detector/text_layer.h"
#include "engine/mupdf_context.h"
#include "engine/pdf_render.h"
#include "fixtures/pdf_fixtures.h"
#include "services/detection_service.h"
#include "services/job_service.h"
#include "services/service_container.h"

namespace {

using namespace velloran;
namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;

constexpr int kPages = 50;

// A letter-like page: prose with addresses and numbers, then a table of people.
void write_document(const fs::path& path) {
  fixtures::DocSpec spec;
  for (int i = 1; i <= kPages; ++i) {
    fixtures::PageSpec p;
    double y = 70;
    for (int line = 0; line < 24; ++line, y += 16) {
      p.text.push_back({60, y, 10,
                        "Line " + std::to_string(line) + " of page " + std::to_string(i) + ": write to jo.smith" +
                            std::to_string(line) + "@example.org or info@acme.co.uk, call 020 7946 " +
                            std::to_string(1000 + 37 * line + i) + " or 07912 " +
                            std::to_string(345000 + 91 * line + i) + "."});
    }
    p.text.push_back({60, y += 10, 10, "The portal password: hunter2345 was shared by Mr Smith on 01/02/2020."});
    p.text.push_back({60, y += 24, 10, "Full Name"});
    p.text.push_back({220, y, 10, "Date of Birth"});
    p.text.push_back({380, y, 10, "Home Address"});
    for (int row = 0; row < 10; ++row) {
      y += 16;
      p.text.push_back({60, y, 10, "Person" + std::string(1, static_cast<char>('A' + row)) + " Surname"});
      p.text.push_back({220, y, 10, "0" + std::to_string(row + 1) + "/02/1980"});
      p.text.push_back({380, y, 10, std::to_string(row + 1) + " High Street Leeds LS1 4AP"});
    }
    spec.pages.push_back(p);
  }
  fixtures::write_pdf(path, spec);
}

// A scanned document: `pages` pages of twelve lines drawn as pixels only,
// each naming an address and a mobile number.
void write_scan(const fs::path& path, int pages, const std::string& tag) {
  fixtures::DocSpec spec;
  for (int p = 1; p <= pages; ++p) {
    fixtures::PageSpec page;
    for (int line = 0; line < 12; ++line) {
      page.image.push_back({60, 80.0 + 24 * line, 11,
                            tag + " page " + std::to_string(p) + " line " + std::to_string(line) +
                                " from jo.smith@example.org, mobile 07912 345678."});
    }
    spec.pages.push_back(page);
  }
  fixtures::write_pdf(path, spec);
}

// Whole-Matter runs through the detection service: pages per second (text,
// five two-page scans and a second Matter over them to show what the OCR
// cache saves), then ten one-page scans and one ten-page scan in rounds
// against the OCR engine alone on the same page images, medians compared.
void matter_runs(const fs::path& dir) {
  const fs::path text = dir / "text", scans = dir / "scans";
  for (int d = 0; d < 20; ++d) {
    fixtures::DocSpec spec;
    for (int p = 0; p < 5; ++p) {
      fixtures::PageSpec page;
      for (int line = 0; line < 30; ++line) {
        page.text.push_back({60, 70.0 + 18 * line, 10,
                             "Document " + std::to_string(d) + " line " + std::to_string(line) +
                                 ": write to jo.smith@example.org or call 07912 345678 about the meeting."});
      }
      spec.pages.push_back(page);
    }
    fixtures::write_pdf(text / ("doc" + std::to_string(d) + ".pdf"), spec);
  }
  for (int d = 0; d < 5; ++d) write_scan(scans / ("scan" + std::to_string(d) + ".pdf"), 2, "Scan " + std::to_string(d));
  const fs::path singles = dir / "singles", long_scan = dir / "long";
  for (int d = 0; d < 10; ++d) {
    write_scan(singles / ("single" + std::to_string(d) + ".pdf"), 1, "Single " + std::to_string(d));
  }
  write_scan(long_scan / "long.pdf", 10, "Long");
  auto ocr = std::make_shared<detector::OcrEngine>();
  services::ServiceContainer container(dir / "registry.db", dir / "workspace", engine::EngineConfig{},
                                       detector::available_detectors(ocr));
  engine::DetectionPolicy policy;
  policy.detect_signatures = false;
  policy.detect_pii = true;
  policy.detect_credentials = true;
  auto run = [&](const fs::path& folder, int pages) {
    services::NewFolderMatter request;
    request.source_path = folder.string();
    const std::string id = container.job_service().create_job(request).matter.job_id;
    const auto t0 = Clock::now();
    container.detection_service().run_detection(id, policy);
    const double s = seconds_since(t0);
    std::printf("  %s: %d pages in %.2f s, %.1f pages/s, %lld candidates\n", folder.filename().c_str(), pages, s,
                pages / s, static_cast<long long>(container.jobs().get(id)->candidate_count));
    return s;
  };
  std::printf("whole-Matter detection (personal data + credentials):\n");
  run(text, 100);
  run(scans, 10);
  std::printf("  the same scans again (OCR cache warm):\n");
  run(scans, 10);
  // The yardstick: the engine alone on the same page images with the same
  // settings, one run per core at once, the images drawn beforehand (grey,
  // as detection sends a grey page); the same pages as colour BMPs, with the
  // words each form gives; and what drawing and encoding a page costs.
  struct Fed {
    std::vector<std::string> images;
    double draw_s = 0;
  };
  auto draw = [](const std::vector<std::pair<fs::path, int>>& pages, bool grey_when_grey) {
    Fed fed;
    const auto t0 = Clock::now();
    for (const auto& [pdf, page] : pages) {
      const engine::RgbImage image = engine::render_pdf_page(pdf, page, 300);
      fed.images.push_back(grey_when_grey ? detector::encode_for_ocr(image) : detector::encode_bmp(image));
    }
    fed.draw_s = seconds_since(t0);
    return fed;
  };
  auto engine_alone = [&](const Fed& fed, std::vector<std::string>* words) {
    std::vector<std::string> out(fed.images.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next++; i < fed.images.size(); i = next++) {
        out[i] =
            ocr->run({"stdin", "stdout", "tsv"}, fed.images[i], std::chrono::seconds(120), {{"OMP_THREAD_LIMIT", "1"}})
                .out;
      }
    };
    const auto t0 = Clock::now();
    std::vector<std::thread> helpers;
    for (unsigned c = 1; c < std::max(2u, std::thread::hardware_concurrency()); ++c) helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers) t.join();
    if (words) {  // each page's words as text and box, confidences aside
      words->clear();
      for (const std::string& tsv : out) {
        std::string page;
        for (const detector::TextBlock& b : detector::parse_tesseract_tsv(tsv, 1)) {
          page += b.text + " " + std::to_string(b.x) + "," + std::to_string(b.y) + "," + std::to_string(b.width) + "," +
                  std::to_string(b.height) + "\n";
        }
        words->push_back(page);
      }
    }
    return seconds_since(t0);
  };
  std::vector<std::pair<fs::path, int>> single_pages, long_pages;
  for (int d = 0; d < 10; ++d) single_pages.emplace_back(singles / ("single" + std::to_string(d) + ".pdf"), 1);
  for (int p = 1; p <= 10; ++p) long_pages.emplace_back(long_scan / "long.pdf", p);
  const Fed colour_singles = draw(single_pages, false), colour_long = draw(long_pages, false);
  const Fed grey_singles = draw(single_pages, true), grey_long = draw(long_pages, true);
  // Detection against the engine alone, in turns so that whatever else the
  // machine does falls on both alike; each detection run starts with the
  // OCR cache empty, and the medians are compared.
  constexpr int kRounds = 3;
  std::vector<double> detect_singles, detect_long, alone_singles, alone_long;
  for (int round = 0; round < kRounds; ++round) {
    ocr->cache().clear();
    detect_singles.push_back(run(singles, 10));
    ocr->cache().clear();
    detect_long.push_back(run(long_scan, 10));
    alone_singles.push_back(engine_alone(grey_singles, nullptr));
    alone_long.push_back(engine_alone(grey_long, nullptr));
    std::printf("  the OCR engine alone on the same page images, one run per core: singles %.2f s, long %.2f s\n",
                alone_singles.back(), alone_long.back());
  }
  auto compare = [](const char* what, const std::vector<double>& detect, const std::vector<double>& alone) {
    const double d = bench::median(detect), a = bench::median(alone);
    std::printf("  %s, median of %zu: detection %.2f s, the engine alone %.2f s: %.2fx\n", what, detect.size(), d, a,
                d / a);
  };
  compare("ten one-page scans", detect_singles, alone_singles);
  compare("one ten-page scan", detect_long, alone_long);
  // Each run before its words are compared: a call's arguments have no order.
  std::vector<std::string> colour_words, grey_words;
  const double grey_s = engine_alone(grey_singles, &grey_words);
  const double colour_s = engine_alone(colour_singles, &colour_words);
  std::printf("  the engine alone on the ten singles, grey %.2f s, in colour (BMP) %.2f s; words and boxes %s\n",
              grey_s, colour_s, colour_words == grey_words ? "identical" : "DIFFERENT");
  auto per_page = [](const Fed& a, const Fed& b) { return (a.draw_s + b.draw_s) * 1000 / 20; };
  std::printf("  drawing and encoding a page for the engine: grey %.0f ms (%.1f MB), colour %.0f ms (%.1f MB)\n",
              per_page(grey_singles, grey_long), grey_singles.images[0].size() / 1e6,
              per_page(colour_singles, colour_long), colour_singles.images[0].size() / 1e6);
  container.close();
}

// The signature model of the project's models folder, when there is one:
// the letterbox and the model's run per page, apart.
void signature_model_run(const fs::path& pdf) {
  std::shared_ptr<detector::SignatureModel> model;
  try {
    model = detector::load_signature_model(project_root() / "models");
  } catch (const std::exception& e) {
    std::printf("signature model: none to measure (%s)\n", e.what());
    return;
  }
  double prepare = 0, infer = 0;
  size_t regions = 0;
  for (int page = 1; page <= kPages; ++page) {
    auto t0 = Clock::now();
    const engine::RgbImage image = engine::render_pdf_page(pdf, page, 300);
    const detector::Letterbox box = detector::letterbox_for(image.width, image.height);
    const std::vector<float> input = detector::letterboxed_input(image, box);
    prepare += seconds_since(t0);
    t0 = Clock::now();
    regions += detector::decode_model_output(model->run(input), box).size();
    infer += seconds_since(t0);
  }
  std::printf(
      "signature model %s on %d pages at 300 dpi: render + letterbox %.0f ms/page, model %.0f ms/page, "
      "%zu regions over the floor\n",
      model->name().c_str(), kPages, 1000 * prepare / kPages, 1000 * infer / kPages, regions);
}

}  // namespace

int main() {
  velloran::engine::tune_heap_for_renders();
  const fs::path dir = fs::temp_directory_path() / ("velloran-bench-detect-" + new_id());
  fs::create_directories(dir);
  ::setenv("VELLORAN_WORKSPACE_ROOT", (dir / "workspace").c_str(), 1);
  const fs::path pdf = dir / "letters.pdf";
  write_document(pdf);

  auto t0 = Clock::now();
  std::system(("mutool draw -F stext -o /dev/null '" + pdf.string() + "' >/dev/null 2>&1").c_str());
  const double mutool = seconds_since(t0);

  t0 = Clock::now();
  std::vector<std::vector<detector::TextBlock>> words;
  for (int page = 1; page <= kPages; ++page)
    words.push_back(detector::extract_text_blocks(pdf, page, 300, nullptr).blocks);
  const double extraction = seconds_since(t0);

  detector::PiiOptions o;
  o.phone_region = "GB";
  o.detect_dob = o.detect_postcode = o.detect_person_name = o.detect_address = true;
  detector::PIIDetector pii(o);
  detector::CredentialDetectorImpl credentials(300, {});

  t0 = Clock::now();
  size_t findings = 0;
  for (int page = 1; page <= kPages; ++page)
    findings += pii.scan_blocks(words[static_cast<size_t>(page - 1)], page).matches.size();
  const double pii_passes = seconds_since(t0);
  // The same passes without the running-text pass (names and addresses in
  // prose), for its share of the cost.
  detector::PiiOptions tables_only = o;
  tables_only.detect_person_name = tables_only.detect_address = false;
  const detector::PIIDetector no_prose(tables_only);
  t0 = Clock::now();
  for (int page = 1; page <= kPages; ++page) no_prose.scan_blocks(words[static_cast<size_t>(page - 1)], page);
  const double without_prose = seconds_since(t0);
  t0 = Clock::now();
  for (int page = 1; page <= kPages; ++page) {
    std::string text;
    for (const auto& w : words[static_cast<size_t>(page - 1)]) text += w.text + "\n";
    findings += credentials.detect_in_text(text).size();
  }
  const double credential_passes = seconds_since(t0);
  const double passes = pii_passes + credential_passes;

  t0 = Clock::now();
  size_t end_to_end = 0;
  for (const auto& page : pii.scan_document(pdf).pages) end_to_end += page.matches.size();
  for (const auto& page : credentials.detect_in_document(pdf)) end_to_end += page.matches.size();
  const double whole = seconds_since(t0);

  auto rate = [](double s) { return kPages / s; };
  std::printf("detection on %d text-layer pages (%zu findings):\n", kPages, findings);
  std::printf("  text extraction: ours %.0f pages/s, mutool draw -F stext %.0f pages/s\n", rate(extraction),
              rate(mutool));
  std::printf(
      "  detector passes on extracted words: %.0f pages/s (%.2fx the extraction time; personal data %.0f "
      "pages/s, credentials %.0f pages/s)\n",
      rate(passes), passes / extraction, rate(pii_passes), rate(credential_passes));
  std::printf("  end to end (personal data + credentials, each reading its own words): %.0f pages/s, %zu findings\n",
              rate(whole), end_to_end);
  std::printf("  personal data without names and addresses (tables and prose): %.0f pages/s\n", rate(without_prose));
  signature_model_run(pdf);
  matter_runs(dir);
  fs::remove_all(dir);
  return 0;
}
