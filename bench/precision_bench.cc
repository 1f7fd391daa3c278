// Precision of the personal-data and credential detectors.
//
// 1. The shaped pages of the test fixtures (forms, registers, minutes, an
//    incident report, a contact list, a manual page), from their text layer
//    and from a scanned copy through OCR: proposals that are not personal
//    data, per category, and real items missed.
// 2. Real documents nobody here wrote: the PDF manuals Debian ships
//    (r-doc-pdf, texlive-latex-base-doc; `scripts/install-deps --bench`
//    installs them). They hold almost no personal data, so nearly every
//    proposal is a false one: proposals per 100 pages by category and rule.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/random.h"
#include "detector/credential_detector.h"
#include "detector/ocr_engine.h"
#include "detector/pii_detector.h"
#include "engine/mupdf_context.h"
#include "engine/pdf_render.h"
#include "fixtures/document_shapes.h"

namespace {

using namespace velloran;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

detector::PiiOptions all_passes() {
  detector::PiiOptions o;
  o.phone_region = "GB";
  o.detect_dob = o.detect_postcode = o.detect_person_name = o.detect_address = o.detect_identifiers = true;
  return o;
}

std::string describe(const engine::PiiMatch& m) {
  return m.pii_type + "/" + m.classification + "/" + (m.should_redact ? "redact" : "keep") + ":" + m.text;
}

// The candidate category a finding becomes.
std::string category_of(const engine::PiiMatch& m) {
  if (m.pii_type == "postcode") return "address";
  if (m.pii_type == "national_insurance" || m.pii_type == "nhs_number") return "national_id";
  if (m.pii_type == "bank_account" || m.pii_type == "iban" || m.pii_type == "payment_card") return "financial_account";
  return m.pii_type;
}

struct Tally {
  std::map<std::string, size_t> by_category;
  std::map<std::string, size_t> by_rule;
  size_t total = 0;
  void add(const std::string& category, const std::string& rule) {
    ++by_category[category];
    ++by_rule[rule];
    ++total;
  }
  void merge(const Tally& o) {
    for (const auto& [k, n] : o.by_category) by_category[k] += n;
    for (const auto& [k, n] : o.by_rule) by_rule[k] += n;
    total += o.total;
  }
};

// Every proposal (a finding recommended for redaction) of a page.
template <typename OnProposal>
void proposals(const detector::PIIDetector& pii, const detector::CredentialDetectorImpl& credentials,
               const fs::path& pdf, int page, OnProposal on) {
  for (const auto& m : pii.detect_in_page(pdf, page).matches) {
    if (m.should_redact) on(category_of(m), m.pii_type + "/" + m.classification, describe(m), m.text);
  }
  for (const auto& m : credentials.detect_in_page(pdf, page).matches) {
    on("credential", "credential/" + m.pattern_id, "credential/" + m.pattern_id + ":" + m.text, m.text);
  }
}

void shaped_pages(const fs::path& dir) {
  const auto pages = fixtures::shaped_pages();
  const fs::path text_pdf = dir / "shapes-text.pdf", scan_pdf = dir / "shapes-scan.pdf";
  fixtures::write_shaped_pdfs(pages, text_pdf, scan_pdf);
  auto ocr = std::make_shared<detector::OcrEngine>();
  ocr->prepare();
  detector::PIIDetector pii(all_passes(), ocr);
  detector::CredentialDetectorImpl credentials(300, {}, ocr);
  std::printf("shaped pages (%zu pages, each from its text layer and from a scan):\n", pages.size());
  for (const auto& [label, pdf] : {std::pair<const char*, fs::path>{"text layer", text_pdf}, {"scan", scan_pdf}}) {
    Tally wrong;
    size_t real = 0, found = 0;
    std::vector<std::string> misses;
    // OCR reads a random key's characters unreliably: from a scan, a
    // credential counts by the rule that found it.
    const bool scanned = pdf == scan_pdf;
    auto key = [&](const std::string& d) {
      return scanned && d.rfind("credential/", 0) == 0 ? d.substr(0, d.find(':')) : d;
    };
    for (size_t i = 0; i < pages.size(); ++i) {
      const auto& page = pages[i];
      std::multiset<std::string> expected;
      for (const std::string& f : page.findings) expected.insert(key(f));
      std::set<std::string> proposed;
      proposals(pii, credentials, pdf, static_cast<int>(i + 1),
                [&](const std::string& category, const std::string& rule, const std::string& d, const std::string&) {
                  proposed.insert(key(d));
                  if (!expected.count(key(d))) wrong.add(category, rule);
                });
      for (const std::string& f : page.findings) {
        if (f.find("/keep:") != std::string::npos) continue;
        ++real;
        if (proposed.count(key(f))) {
          ++found;
        } else {
          misses.push_back(page.name + " " + f);
        }
      }
    }
    std::printf("  %s: %zu of %zu real items proposed; %zu proposals not personal data", label, found, real,
                wrong.total);
    for (const auto& [category, n] : wrong.by_category) std::printf(", %s %zu", category.c_str(), n);
    std::printf("\n");
    for (const auto& m : misses) std::printf("    missed: %s\n", m.c_str());
  }
}

// The PDFs a Debian package installed (its file list), symbolic links skipped.
std::vector<fs::path> package_pdfs(const std::string& package) {
  std::vector<fs::path> out;
  std::ifstream list("/var/lib/dpkg/info/" + package + ".list");
  std::string line;
  std::set<fs::path> seen;
  while (std::getline(list, line)) {
    const fs::path p(line);
    std::error_code ec;
    if (p.extension() != ".pdf" || fs::is_symlink(p, ec) || !fs::is_regular_file(p, ec)) continue;
    if (seen.insert(fs::canonical(p, ec)).second) out.push_back(p);
  }
  return out;
}

void manuals() {
  std::vector<fs::path> files;
  for (const char* package : {"r-doc-pdf", "texlive-latex-base-doc"}) {
    auto found = package_pdfs(package);
    files.insert(files.end(), found.begin(), found.end());
  }
  if (files.empty()) {
    std::printf(
        "manuals: none installed (scripts/install-deps --bench installs r-doc-pdf and texlive-latex-base-doc)\n");
    return;
  }
  // Text layers only: a manual's pages carry their text, and the few that
  // do not (figures) would only add OCR time.
  detector::PIIDetector pii(all_passes());
  detector::CredentialDetectorImpl credentials(300, {});
  std::mutex mu;
  Tally tally;
  std::map<std::string, std::vector<std::string>> examples;
  std::map<std::string, std::set<std::string>> distinct;
  std::atomic<size_t> next{0}, pages_read{0};
  const auto t0 = Clock::now();
  auto work = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      int count = 0;
      try {
        count = engine::count_pdf_pages(files[i]);
      } catch (const std::exception&) {
        continue;
      }
      Tally mine;
      std::vector<std::pair<std::string, std::string>> seen;
      for (int page = 1; page <= count; ++page) {
        proposals(
            pii, credentials, files[i], page,
            [&](const std::string& category, const std::string& rule, const std::string&, const std::string& text) {
              mine.add(category, rule);
              seen.emplace_back(rule, text);
            });
      }
      pages_read += static_cast<size_t>(count);
      std::lock_guard<std::mutex> lock(mu);
      tally.merge(mine);
      for (const auto& [rule, text] : seen) {
        if (distinct[rule].insert(text).second && examples[rule].size() < 6) examples[rule].push_back(text);
      }
    }
  };
  std::thread other(work);
  work();
  other.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double hundreds = static_cast<double>(pages_read) / 100.0;
  std::printf("manuals (%zu files, %zu pages, %.0f s): %zu proposals, %.2f per 100 pages\n", files.size(),
              pages_read.load(), seconds, tally.total, static_cast<double>(tally.total) / hundreds);
  for (const auto& [category, n] : tally.by_category) {
    std::printf("  %-12s %6zu  %.2f per 100 pages\n", category.c_str(), n, static_cast<double>(n) / hundreds);
  }
  for (const auto& [rule, n] : tally.by_rule) {
    std::printf("  rule %-34s %6zu (%zu distinct)  e.g.", rule.c_str(), n, distinct[rule].size());
    for (const auto& e : examples[rule]) std::printf(" \"%s\"", e.substr(0, 40).c_str());
    std::printf("\n");
  }
}

}  // namespace

int main() {
  velloran::engine::tune_heap_for_renders();
  const fs::path dir = fs::temp_directory_path() / ("velloran-bench-precision-" + velloran::new_id());
  fs::create_directories(dir);
  velloran::engine::set_render_log_folder(dir / "v");
  shaped_pages(dir);
  manuals();
  fs::remove_all(dir);
  return 0;
}
