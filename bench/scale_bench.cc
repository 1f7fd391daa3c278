// A large request on one machine: a generated Matter of many documents of
// several typed pages (letters with names, addresses, e-mail addresses and
// telephone numbers; tables), through creation, detection, the documents
// view and the page view, each step's wall time and the process's peak
// memory during it. VELLORAN_SCALE_DOCUMENTS sets the size (default 10,000
// documents of 5 pages: 50,000 pages); pin it to two cores (taskset -c 0,1)
// to read it against the two-core aims.
//
// Of every 100 documents, two are scanned letters (their lines drawn as
// pixels only, read by OCR during detection) and one is a Word memo
// (converted at creation); the rest are typed letters. Detection is timed
// over the whole request, and on two samples in Matters of their own: the
// typed letters alone (the text-layer pace the aim is set for) and the
// scans alone (OCR's pace). The two overlap in the whole run (OCR reads
// ahead while typed pages are detected), so neither is derived from it.
//
// Then the end of a request on a Matter of its first documents with 1,000
// boxed pages: Redact next to drawing each page once, the pack and its
// verification next to sha256sum over the same files, backup and restore
// next to zip -r of the Matter's workspace and sources.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "api/document_json.h"
#include "bench_timing.h"
#include "common/random.h"
#include "common/resources.h"
#include "detector/available_detectors.h"
#include "detector/ocr_engine.h"
#include "engine/adapter.h"
#include "engine/mupdf_context.h"
#include "export/pack_verifier.h"
#include "fixtures/office_fixtures.h"
#include "fixtures/pdf_fixtures.h"
#include "services/backup_service.h"
#include "services/detection_service.h"
#include "services/disclosure_pack.h"
#include "services/document_catalogue.h"
#include "services/job_service.h"
#include "services/redaction_service.h"
#include "services/repos.h"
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

enum class Kind { kTyped, kScanned, kWord };

Kind kind_of(int index) {
  if (index % 100 == 50) return Kind::kWord;
  if (index % 50 == 25) return Kind::kScanned;
  return Kind::kTyped;
}

// Document `index` of the request: a letter of `pages` pages, typed or
// scanned, or a Word memo of the same lines (its page count is the
// converter's).
fs::path write_document(const fs::path& folder, int index, int pages, std::mt19937& rng) {
  char stem[32];
  std::snprintf(stem, sizeof stem, "doc%05d", index);
  const Kind kind = kind_of(index);
  if (kind == Kind::kWord) {
    std::string body;
    for (int p = 1; p <= pages; ++p) {
      for (const fixtures::TextItem& line : letter_page(rng, p).text) body += fixtures::docx_paragraph(line.text);
    }
    body += fixtures::docx_table({{"Name", "Role"}, {"Grace Shaw", "Officer"}, {"Liam Reyes", "Manager"}});
    const fs::path path = folder / (std::string(stem) + ".docx");
    fixtures::write_docx(path, body);
    return path;
  }
  fixtures::DocSpec spec;
  for (int p = 1; p <= pages; ++p) {
    fixtures::PageSpec page = letter_page(rng, p);
    if (kind == Kind::kScanned) std::swap(page.text, page.image);  // the same lines as pixels only
    spec.pages.push_back(page);
  }
  const fs::path path = folder / (std::string(stem) + ".pdf");
  fixtures::write_pdf(path, spec);
  return path;
}

int64_t pages_of(services::ServiceContainer& c, const std::string& job) {
  int64_t pages = 0;
  for (const db::DocumentRecord& d : c.matter(job).documents.list_by_job(job)) pages += d.page_count;
  return pages;
}

// Times a shell command; false when it failed.
bool timed(const std::string& cmd, double* seconds) {
  const auto t0 = bench::Clock::now();
  const bool ok = std::system(cmd.c_str()) == 0;
  *seconds = bench::seconds_since(t0);
  return ok;
}

// A Matter of the request's first `count` documents, every box detection
// proposed accepted and every page done, taken to a verified pack and a
// backup restored.
void end_of_request(services::ServiceContainer& c, const fs::path& dir, const fs::path& request,
                    const engine::DetectionPolicy& policy, int count) {
  const fs::path folder = dir / "end";
  fs::create_directories(folder);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(request)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  files.resize(std::min(files.size(), static_cast<size_t>(count)));
  for (const fs::path& f : files) fs::copy_file(f, folder / f.filename());
  const std::string job = c.job_service().create_job({folder.string()}).matter.job_id;
  c.detection_service().run_detection(job, policy);
  services::MatterRepos& m = c.matter(job);
  int64_t boxed = 0, pages = 0;
  {
    auto tx = m.transaction();
    for (const db::DocumentRecord& d : m.documents.list_by_job(job)) {
      const std::string id = d.document_id;
      for (const db::PageRecord& p : m.pages.list_by_document(id)) {
        bool any = false;
        for (const db::CandidateRecord& box : m.candidates.list_by_page(p.page_id)) {
          m.candidates.update_status(box.candidate_id, "accepted");
          any = true;
        }
        boxed += any;
        ++pages;
        m.pages.update_review_status(p.page_id, db::PageStatus::kCompleted);
      }
      m.documents.update_status(id, db::DocumentStatus::kReviewed);
    }
    tx.commit();
  }
  std::printf("scale: end of a request: %zu documents, %lld pages, %lld with boxes\n", files.size(),
              static_cast<long long>(pages), static_cast<long long>(boxed));

  // Drawing every page once at 300 dpi, the yardstick for burning them.
  reset_peak();
  auto t0 = bench::Clock::now();
  for (const db::DocumentRecord& d : m.documents.list_by_job(job)) {
    for (const db::PageRecord& p : m.pages.list_by_document(d.document_id)) {
      c.adapter().render_page(d.source_path, static_cast<int>(p.page_number), 300);
    }
  }
  const double drawn = bench::seconds_since(t0);
  reset_peak();
  t0 = bench::Clock::now();
  const db::MatterRecord run = c.redaction_service().build_and_apply_job(job, 300);
  const double redacted = bench::seconds_since(t0);
  std::printf(
      "scale: Redact %.1f s, %.0f ms a boxed page, drawing each page once %.0f ms a page on this thread: %.2fx (aim <= "
      "1.5x); %s; peak %ld MB\n",
      redacted, redacted * 1000 / static_cast<double>(boxed), drawn * 1000 / static_cast<double>(pages),
      redacted / drawn, run.status.c_str(), peak_mb());

  reset_peak();
  t0 = bench::Clock::now();
  const services::BuiltPack pack = services::build_disclosure_pack(
      c, c.adapter(), c.claims(), job, {std::nullopt, std::nullopt, std::nullopt, (dir / "delivered").string()});
  const double packing = bench::seconds_since(t0);
  t0 = bench::Clock::now();
  const exporting::PackVerification verified =
      exporting::verify_pack(pack.zip_path, contracts_dir() / "disclosure.schema.v1.json");
  const double verifying = bench::seconds_since(t0);
  const fs::path root = dir / "workspace" / job / "exports" / job;
  double hashing = 0;
  const bool hash_ok = timed("cd '" + root.string() + "' && find . -type f -exec sha256sum {} + > /dev/null", &hashing);
  std::printf(
      "scale: pack %.2f s (%.0f MB), verify %.2f s (%s); pack + verify %.2fx the time of sha256sum over the same "
      "files%s (%.2f s; aim <= 1.25x); peak %ld MB\n",
      packing, static_cast<double>(fs::file_size(pack.zip_path)) / 1e6, verifying,
      verified.verified() ? "verifies" : "DOES NOT VERIFY", (packing + verifying) / hashing, hash_ok ? "" : " (failed)",
      hashing, peak_mb());

  reset_peak();
  t0 = bench::Clock::now();
  const backup::BackupSummary saved = c.backup_service().create_backup(job, dir / "backups");
  const double backing_up = bench::seconds_since(t0);
  t0 = bench::Clock::now();
  c.backup_service().restore(saved.path, std::nullopt);
  const double restoring = bench::seconds_since(t0);
  double zipping = 0;
  const bool zip_ok = timed(
      "cd '" + dir.string() + "' && zip -q -r '" + (dir / "workspace.zip").string() + "' 'workspace/" + job + "' end",
      &zipping);
  std::printf(
      "scale: backup %.1f s (%.0f MB), restore %.1f s; zip -r of its workspace and sources%s %.1f s: backup %.2fx "
      "its time (aim <= 1.25x); peak %ld MB\n",
      backing_up, static_cast<double>(saved.byte_size) / 1e6, restoring, zip_ok ? "" : " (failed)", zipping,
      backing_up / zipping, peak_mb());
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
  const fs::path scans = dir / "scans";  // samples, for the paces of OCR and of text layers
  const fs::path typed = dir / "typed";
  fs::create_directories(scans);
  fs::create_directories(typed);
  std::mt19937 rng(11);
  int scanned = 0, word = 0, sampled = 0, typed_sampled = 0;
  for (int i = 0; i < documents; ++i) {
    const fs::path written = write_document(folder, i, kPages, rng);
    if (kind_of(i) == Kind::kScanned) {
      ++scanned;
      if (sampled < 8) fs::copy_file(written, scans / written.filename()), ++sampled;
    }
    if (kind_of(i) == Kind::kTyped && typed_sampled < 1000) {
      fs::copy_file(written, typed / written.filename());
      ++typed_sampled;
    }
    word += kind_of(i) == Kind::kWord;
  }
  std::printf("scale: %d documents of %d pages: %d scanned letters, %d Word memos, the rest typed\n", documents, kPages,
              scanned, word);

  auto ocr = std::make_shared<detector::OcrEngine>();
  services::ServiceContainer c(dir / "registry.db", dir / "workspace", engine::EngineConfig{},
                               detector::available_detectors(ocr));
  reset_peak();
  auto t0 = bench::Clock::now();
  const std::string job = c.job_service().create_job({folder.string()}).matter.job_id;
  double s = bench::seconds_since(t0);
  const int64_t pages = pages_of(c, job);
  std::printf("scale: creation %.1f s, %.0f files/s (aim >= 500), %lld pages, peak %ld MB\n", s, documents / s,
              static_cast<long long>(pages), peak_mb());

  reset_peak();
  engine::DetectionPolicy policy = c.detection_service().policy_from_job(*c.jobs().get(job));
  policy.detect_signatures = false;
  policy.detect_pii = true;
  policy.detect_credentials = true;
  // Each sample's pace first, in a Matter of its own: pages a second.
  auto pace = [&](const fs::path& sample_folder) {
    const std::string sample = c.job_service().create_job({sample_folder.string()}).matter.job_id;
    const auto start = bench::Clock::now();
    c.detection_service().run_detection(sample, policy);
    return static_cast<double>(pages_of(c, sample)) / bench::seconds_since(start);
  };
  const double text_pace = typed_sampled > 0 ? pace(typed) : 0;
  const double ocr_pace = sampled > 0 ? pace(scans) : 0;
  t0 = bench::Clock::now();
  c.detection_service().run_detection(job, policy);
  s = bench::seconds_since(t0);
  std::printf(
      "scale: detection (personal data + credentials) %.1f s, %.0f pages/s over every page (%d scanned), %lld boxes, "
      "peak %ld MB; alone: %d typed letters %.0f pages/s (aim >= 500 on 2 cores), %d scanned letters %.0f ms a "
      "page\n",
      s, static_cast<double>(pages) / s, scanned * kPages, static_cast<long long>(c.jobs().get(job)->candidate_count),
      peak_mb(), typed_sampled, text_pace, sampled, ocr_pace > 0 ? 1000 / ocr_pace : 0.0);

  reset_peak();
  std::vector<double> view, window;
  for (int i = 0; i < 20; ++i) {
    t0 = bench::Clock::now();
    const Json listed = api::document_views(c.job_service().documents(job));
    view.push_back(bench::seconds_since(t0) * 1000);
    if (listed.size() != static_cast<size_t>(documents)) std::printf("scale: the view listed %zu\n", listed.size());
    // The first screenful, as the documents view asks for it first.
    t0 = bench::Clock::now();
    const Json first_rows = api::document_views(c.job_service().documents(job, {0, 100}));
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
  std::vector<db::DocumentRecord> docs = c.matter(job).documents.list_by_job(job);
  std::erase_if(docs, [](const db::DocumentRecord& d) { return d.page_count < 2; });  // page 2 is the one shown
  for (int i = 0; i < 20; ++i) {
    const std::string id = docs[static_cast<size_t>(i * 7919) % docs.size()].document_id;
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

  end_of_request(c, dir, folder, policy, std::min(documents, 1000 / kPages));

  c.close();
  if (std::getenv("VELLORAN_SCALE_KEEP")) {
    std::printf("scale: kept %s\n", dir.c_str());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
