// Converting Office, text and e-mail files: pages per second for a 50-page
// Word document and a 5,000-row CSV, with the time per file against
// LibreOffice's headless converter when it is installed (a reference only,
// not a dependency of this product), and messages per second for a folder
// of 500 small messages with one attachment each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/random.h"
#include "fixtures/office_fixtures.h"
#include "ingestion/conversion.h"

namespace {

using namespace velloran;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const char* kLorem =
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore "
    "magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo "
    "consequat.";

// About fifty pages: headings, paragraphs and a table every few sections.
void write_long_docx(const fs::path& path) {
  std::string body;
  for (int section = 0; section < 104; ++section) {
    body += fixtures::docx_paragraph("Section " + std::to_string(section + 1), "Heading2");
    for (int p = 0; p < 6; ++p) body += fixtures::docx_paragraph(kLorem);
    if (section % 3 == 0) {
      std::vector<std::vector<std::string>> rows{{"Name", "Email", "Phone", "Notes"}};
      for (int r = 0; r < 12; ++r) {
        rows.push_back({"Person " + std::to_string(r), "p" + std::to_string(r) + "@example.org",
                        "07912 3456" + std::to_string(10 + r), "Follow-up agreed"});
      }
      body += fixtures::docx_table(rows);
    }
  }
  fixtures::write_docx(path, body);
}

void write_csv(const fs::path& path, int rows) {
  std::ofstream out(path);
  out << "Name,Email,Phone,Address,Notes\n";
  for (int r = 0; r < rows; ++r) {
    out << "Person " << r << ",p" << r << "@example.org,07912 " << 100000 + r << ",\"" << r
        << " High Street, Leeds\",Contacted\n";
  }
}

void measure(const char* what, const fs::path& source, const fs::path& out_dir) {
  const std::string ext = source.extension().string().substr(1);
  ingestion::convert(source, out_dir, ext, "warm");  // fonts and caches warmed once
  const int runs = 3;
  double best = 1e9;
  int pages = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    ingestion::ConversionResult r = ingestion::convert(source, out_dir, ext, "run" + std::to_string(i));
    best = std::min(best, since(t0));
    pages = r.pages_written;
  }
  std::printf("%s: %d pages in %.3f s (%.1f pages/s, best of %d)\n", what, pages, best, pages / best, runs);
  if (std::system("command -v soffice >/dev/null 2>&1") == 0) {
    const fs::path ref = out_dir / "soffice";
    fs::create_directories(ref);
    auto t0 = Clock::now();
    const std::string cmd =
        "soffice --headless --convert-to pdf --outdir '" + ref.string() + "' '" + source.string() + "' >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    std::printf("  soffice --headless --convert-to pdf: %.3f s%s\n", since(t0), rc == 0 ? "" : " (failed)");
  } else {
    std::printf("  soffice is not installed here: no reference time\n");
  }
}

// A folder of small messages, each with one text attachment, converted as
// Matter creation converts a folder.
void measure_messages(const fs::path& dir, int count) {
  const fs::path folder = dir / "mail";
  fs::create_directories(folder);
  std::vector<fs::path> paths;
  for (int i = 0; i < count; ++i) {
    const fs::path p = folder / ("message" + std::to_string(i) + ".eml");
    std::ofstream(p)
        << "From: Person " << i << " <p" << i << "@example.org>\r\nTo: records@example.org\r\n"
        << "Subject: Request " << i << "\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        << "--b\r\nContent-Type: text/plain\r\n\r\n"
        << kLorem << "\r\n"
        << "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n"
        << kLorem << "\r\n--b--\r\n";
    paths.push_back(p);
  }
  auto t0 = Clock::now();
  ingestion::FolderConversionResult r = ingestion::convert_files(paths, folder, dir / "mail-out");
  const double s = since(t0);
  std::printf("%d small .eml files with one attachment each: %.2f s (%.0f messages/s, %zu converted, %zu failed)\n",
              count, s, count / s, r.documents.size(), r.failed.size());
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("velloran-bench-" + new_id());
  fs::create_directories(dir);
  write_long_docx(dir / "long.docx");
  write_csv(dir / "rows.csv", 5000);
  measure("50-page .docx", dir / "long.docx", dir / "out");
  measure("5,000-row .csv", dir / "rows.csv", dir / "out");
  measure_messages(dir, 500);
  fs::remove_all(dir);
  return 0;
}
