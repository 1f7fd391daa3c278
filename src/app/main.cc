// The program's composition root: joins the modules that exist into the
// desktop entry and ends the process without waiting for background work.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_entry.h"
#include "app/error_reporting_start.h"
#include "detector/ocr_engine.h"
#include "engine/mupdf_context.h"
#include "telemetry/error_reporting.h"

int main(int argc, char** argv) {
  // Everything the process writes (registry, workspaces, page images,
  // outputs, packs) holds other people's personal data: owner-only.
  ::umask(077);
  // Every held connection, open document and database costs a descriptor;
  // the soft limit (often 1024) is below what the connection bounds allow.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  velloran::engine::tune_heap_for_renders();
  std::vector<std::string> args(argv, argv + argc);
  velloran::app::DesktopHooks hooks;
  hooks.ocr = std::make_shared<velloran::detector::OcrEngine>();
  // An OCR engine that cannot start is reported once, by its kind alone.
  hooks.ocr->set_error_reporter([](const std::string& kind) { velloran::telemetry::report_handled_kind(kind); });
  hooks.start_error_reporting = [] { velloran::app::start_error_reporting(); };
  int status = velloran::app::run_program(std::move(args), hooks);
  // Reports still queued get a moment to leave; the network never holds the exit longer.
  velloran::telemetry::shutdown_reporting(std::chrono::seconds(2));
  // Worker and server threads may still be running long work; like daemon
  // threads they end with the process rather than being waited for.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
