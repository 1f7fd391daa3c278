// Finding copies in a large Matter: 10,000 documents of two typed pages
// each (3 % byte-identical copies, 3 % copies with a few words changed, the
// rest distinct), through the finder as a Matter's creation runs it: every
// document's words read and sketched, then grouped; and grouping again from
// the stored sketches alone. Pin it to two cores (taskset -c 0,1) to read
// it against the two-core aim.
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "bench_timing.h"
#include "common/random.h"
#include "engine/mupdf_context.h"
#include "fixtures/pdf_fixtures.h"
#include "services/duplicate_finder.h"
#include "services/job_service.h"
#include "services/service_container.h"

namespace {

using namespace velloran;
namespace fs = std::filesystem;

// Twelve lines of ten words make 120 words a page, so each two-page document starts from 240
// random words.
constexpr int kDocuments = 10000;
constexpr int kLines = 12;
constexpr int kWords = 10;

// Word lengths run from 3 to 9 letters (3 plus a remainder of 0 to 6). Nothing removes repeats, so
// the 3,000 entries may hold the same word twice.
std::vector<std::string> vocabulary(std::mt19937& rng) {
  std::vector<std::string> words;
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    const int n = 3 + static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) w += letters[rng() % letters.size()];
    words.push_back(w);
  }
  return words;
}

using Pages = std::vector<std::vector<std::string>>;  // lines of each page

// Draws come from the caller's generator, so one draw more or fewer here changes every document
// made afterwards.
Pages random_pages(std::mt19937& rng, const std::vector<std::string>& vocab) {
  Pages pages(2);
  for (auto& page : pages) {
    for (int l = 0; l < kLines; ++l) {
      std::string line;
      for (int w = 0; w < kWords; ++w) line += (w ? " " : "") + vocab[rng() % vocab.size()];
      page.push_back(line);
    }
  }
  return pages;
}

void write(const fs::path& path, const Pages& pages) {
  fixtures::DocSpec spec;
  for (const auto& lines : pages) {
    fixtures::PageSpec p;
    double y = 80;
    // Lines sit 20 apart from 80 down, so the twelfth lands at 300.
    for (const std::string& line : lines) {
      p.text.push_back({72, y, 11, line});
      y += 20;
    }
    spec.pages.push_back(std::move(p));
  }
  fixtures::write_pdf(path, spec);
}

// Linux gives ru_maxrss in kilobytes, hence the division. It is the high-water mark of the whole
// process, so writing the PDFs and creating the Matter count towards it as well as the finding.
long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main() {
  engine::tune_heap_for_renders();
  const fs::path dir = fs::temp_directory_path() / ("velloran-bench-" + new_id());
  ::setenv("VELLORAN_WORKSPACE_ROOT", (dir / "workspace").c_str(), 1);
  const fs::path folder = dir / "request";
  fs::create_directories(folder);
  // The fixed seed gives the same documents on every run, so timings from different runs compare
  // like with like.
  std::mt19937 rng(7);
  const std::vector<std::string> vocab = vocabulary(rng);
  int exact = 0, near = 0;
  Pages previous;
  for (int i = 0; i < kDocuments; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "doc%05d.pdf", i);
    // Of 0 to 99, the values 0 to 2 make an identical copy, 3 to 5 a changed one and the rest a
    // new document. The first document has nothing before it to copy, so it is new whatever the
    // draw.
    const int kind = static_cast<int>(rng() % 100);
    if (i > 0 && kind < 3) {
      char before[32];
      std::snprintf(before, sizeof before, "doc%05d.pdf", i - 1);
      fs::copy_file(folder / before, folder / name);
      ++exact;
      // Skipping the rest leaves previous as it was, which still matches the file just copied.
      // Copies in a row therefore form one longer run of identical files.
      continue;
    }
    Pages pages = random_pages(rng, vocab);
    if (i > 0 && kind < 6) {  // the one before, a word changed on each page
      pages = previous;
      // The word is added to the end of one random line per page, taking 240 words to 242. As
      // previous then takes the changed pages, a second near copy in a row builds on the first and
      // drifts further from the original.
      for (auto& page : pages) page[rng() % page.size()] += " changed";
      ++near;
    }
    write(folder / name, pages);
    previous = pages;
  }
  std::printf("duplicates: %d documents of 2 pages (%d byte-identical copies, %d with words changed)\n", kDocuments,
              exact, near);

  services::ServiceContainer c(dir / "registry.db", dir / "workspace");
  // The clock starts once the PDFs are written and the container is open, so neither is counted as
  // creation.
  auto t0 = bench::Clock::now();
  const std::string job_id = c.job_service().create_job({folder.string()}).matter.job_id;
  const double created = bench::seconds_since(t0);
  // The finding again from nothing: every document read and sketched.
  c.matter(job_id).conn->execute("DELETE FROM document_sketches");
  // Committed before the clock restarts, so clearing the sketches is not charged to the finding.
  c.matter(job_id).conn->commit();
  services::DuplicateFinder finder(c, c.adapter());
  t0 = bench::Clock::now();
  const services::DuplicateFinder::Summary full = finder.find(job_id, std::nullopt);
  const double sketching = bench::seconds_since(t0);
  t0 = bench::Clock::now();
  // Nothing is deleted between the two calls, so this one can work from the sketches the first has
  // just stored.
  const services::DuplicateFinder::Summary again = finder.find(job_id, std::nullopt);
  const double grouping = bench::seconds_since(t0);
  int64_t exact_groups = 0, near_groups = 0;
  for (const db::DuplicateGroupRecord& g : c.matter(job_id).duplicates.groups(job_id)) {
    // Each comparison adds 0 or 1. A group of any other kind would join neither count, while the
    // printed total comes from the finder's own summary.
    exact_groups += g.kind == "exact";
    near_groups += g.kind == "near";
  }
  std::printf(
      "duplicates: creation with finding %.1f s; finding from nothing %.1f s (%lld documents read, %.0f documents/s); "
      "grouping from stored sketches %.2f s; %lld exact groups, %lld near groups (%lld in all); peak memory %ld MB "
      "(aim: under 30 s on 2 cores)\n",
      created, sketching, static_cast<long long>(full.sketched), full.sketched / sketching, grouping,
      static_cast<long long>(exact_groups), static_cast<long long>(near_groups), static_cast<long long>(again.groups),
      peak_rss_mb());
  // With an error code, a failed removal does not throw, and the run still ends normally with its
  // figures printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
