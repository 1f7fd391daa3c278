// The program's composition root: joins the modules that exist into the
// desktop entry and ends the process without waiting for background work.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_entry.h"
#include "detector/ocr_engine.h"
#include "engine/mupdf_context.h"

int main(int argc, char** argv) {
  // Everything the process writes (registry, workspaces, page images,
  // outputs, packs) holds other people's personal data: owner-only.
  ::umask(077);
  velloran::engine::tune_heap_for_renders();
  std::vector<std::string> args(argv, argv + argc);
  velloran::app::DesktopHooks hooks;
  hooks.ocr = std::make_shared<velloran::detector::OcrEngine>();
  int status = velloran::app::run_program(std::move(args), hooks);
  // Worker and server threads may still be running long work; like daemon
  // threads they end with the process rather than being waited for.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
