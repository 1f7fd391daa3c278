// Creating Matters from folders: a folder of 1,000 PDFs, against sha256sum
// over the same files in the same run (hashing should dominate), and a
// folder of 10,000 small PDFs created in the background, counting how often
// progress was written while it ran.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/random.h"
#include "engine/mupdf_context.h"
#include "fixtures/pdf_fixtures.h"
#include "services/job_service.h"
#include "services/service_container.h"

namespace {

using namespace velloran;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void fill_folder(const fs::path& folder, int files, int pages) {
  fs::create_directories(folder);
  fs::path first = folder / "doc0000.pdf";
  fixtures::write_simple_pdf(first, pages, "Lorem ipsum dolor sit amet");
  for (int i = 1; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "doc%04d.pdf", i);
    fs::copy_file(first, folder / name);
  }
}

}  // namespace

int main() {
  velloran::engine::tune_heap_for_renders();
  fs::path dir = fs::temp_directory_path() / ("velloran-bench-" + new_id());
  ::setenv("VELLORAN_WORKSPACE_ROOT", (dir / "workspace").c_str(), 1);
  services::ServiceContainer c(dir / "registry.db", dir / "workspace");

  fs::path thousand = dir / "thousand";
  fill_folder(thousand, 1000, 3);
  auto t0 = Clock::now();
  const services::MatterView result = c.job_service().create_job({thousand.string()});
  double ours = since(t0);
  t0 = Clock::now();
  if (std::system(("cd '" + thousand.string() + "' && sha256sum *.pdf > /dev/null").c_str()) != 0) {
    std::fprintf(stderr, "sha256sum failed\n");
  }
  double reference = since(t0);
  std::printf(
      "create from 1,000 PDFs (3 pages each): %.2f s (%.0f files/s, %s), sha256sum alone %.2f s, "
      "ratio %.1fx\n",
      ours, 1000 / ours, result.matter.status.c_str(), reference, ours / reference);

  fs::path many = dir / "many";
  fill_folder(many, 10000, 1);
  auto [row, survey] = c.job_service().begin_folder_matter({many.string()});
  const std::string id = row.job_id;
  std::thread worker([&c, id, survey = std::move(survey)] { c.job_service().finish_folder_matter(id, survey); });
  // Count the distinct progress values a poller sees, and how often the row changed.
  int changes = 0;
  std::string last;
  t0 = Clock::now();
  for (;;) {
    auto job = c.jobs().get(id);
    std::string stamp = job->updated_at;
    if (stamp != last) ++changes, last = stamp;
    if (job->status != "indexing") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  worker.join();
  double seconds = since(t0);
  std::printf(
      "create from 10,000 small PDFs in the background: %.1f s (%.0f files/s), the row changed %d times "
      "(at most 2 progress writes per second: %d)\n",
      seconds, 10000 / seconds, changes, static_cast<int>(seconds * 2) + 4);
  c.close();
  fs::remove_all(dir);
  return 0;
}
