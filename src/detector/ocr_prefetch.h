// Reading a document's scanned pages ahead of the detector that walks them.
//
// While a detector reads a document page by page, a few helper threads read
// the pages that will need OCR (a text layer too thin to stand alone) into
// the engine's shared cache, one engine run per helper, so the detector
// finds each page's words waiting instead of running the engine itself. The
// cache hands a page already being read to whoever asks for it, so no page
// is read twice; what the detector gets is exactly what it would have read.
// The helpers start only once the detector has met a page read by OCR: a
// document with a text layer throughout costs nothing more.
//
// Invariants: at most `helpers` page images are in flight; destroying the
// prefetch stops it taking pages and waits for the runs in flight, so no
// engine process outlives it.
#pragma once

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace velloran::detector {

class OcrEngine;

class OcrPrefetch {
 public:
  // Nothing runs yet; see after_page.
  OcrPrefetch(OcrEngine* ocr, std::filesystem::path pdf, int page_count, int dpi);
  ~OcrPrefetch();
  OcrPrefetch(const OcrPrefetch&) = delete;
  OcrPrefetch& operator=(const OcrPrefetch&) = delete;

  // Told after each page the detector read: the first page found read by
  // OCR starts helpers from the next page on, one per core beside the
  // caller's own thread (none without a usable engine or pages left).
  void after_page(int page);

  // How many helper threads run (for tests and benchmarks).
  size_t helpers() const { return threads_.size(); }

 private:
  void work();

  OcrEngine* ocr_;
  const std::filesystem::path pdf_;
  const int page_count_;
  const int dpi_;
  bool started_ = false;  // only the caller's thread reads and writes it
  std::atomic<bool> stop_{false};
  std::atomic<int> next_page_{1};
  std::vector<std::thread> threads_;
};

}  // namespace velloran::detector
