// Reading a document's scanned pages ahead of the detector that walks them.
//
// While a detector reads a document page by page, a few helper threads read
// the pages that will need OCR (a text layer too thin to stand alone) into
// the engine's shared cache, one engine run per helper, so the detector
// finds each page's words waiting instead of running the engine itself. The
// cache hands a page already being read to whoever asks for it, so no page
// is read twice; what the detector gets is exactly what it would have read.
// The helpers start as the detector begins a document whose first page has
// too thin a text layer, or once it has met a later page read by OCR: a
// document with a text layer throughout costs one more reading of its first
// page's layer.
//
// Invariants: helpers of every read-ahead in the process run at most one
// engine fewer than the cores at once, so at most that many of their page
// images are in flight; destroying a read-ahead stops it taking pages and
// waits for its runs in flight, so no engine process outlives it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/detectors.h"

namespace velloran::detector {

class OcrEngine;

class OcrPrefetch {
 public:
  // Nothing runs yet; see after_page.
  OcrPrefetch(OcrEngine* ocr, std::filesystem::path pdf, int page_count, int dpi);
  ~OcrPrefetch();
  OcrPrefetch(const OcrPrefetch&) = delete;
  OcrPrefetch& operator=(const OcrPrefetch&) = delete;

  // Told before each page the detector reads: a document whose first page
  // has a text layer too thin to stand alone starts helpers at once, so
  // they read the next pages while the caller's own engine run reads that
  // one (one text-layer read per document is the cost; later pages wait
  // for after_page).
  void before_page(int page);

  // Told after each page the detector read: the first page found read by
  // OCR starts helpers from the next page on, one per core beside the
  // caller's own thread (none without a usable engine or pages left).
  void after_page(int page);

  // How many helper threads run (for tests and benchmarks).
  size_t helpers() const { return threads_.size(); }

 private:
  // Starts the helpers; `first` is the caller's next page and, from it,
  // one page in every core's count stays the caller's.
  void start(int first);
  void work();

  OcrEngine* ocr_;
  const std::filesystem::path pdf_;
  const int page_count_;
  const int dpi_;
  bool started_ = false;  // only the caller's thread reads and writes it
  int first_ = 1;         // from here, one page in every stride_ is the caller's
  int stride_ = 1;
  std::atomic<bool> stop_{false};
  std::atomic<int> next_page_{1};
  std::vector<std::thread> threads_;
};

// The same across a detection run's documents: from the start of the run,
// helpers read the first page of the documents ahead whose first page has
// too thin a text layer (the run keeps one in every core's count for
// itself, the first one first), staying at most one document per core
// ahead of the run. A document given as an empty path is one whose
// scanned pages the run does not read throughout, and is never read.
// Destroying it stops the helpers and waits for their runs in flight.
class DocumentsReadAhead : public engine::DocumentReadAhead {
 public:
  DocumentsReadAhead(OcrEngine* ocr, std::vector<std::filesystem::path> documents, int dpi);
  ~DocumentsReadAhead() override;

  void document_done(size_t index) override;
  size_t helpers() const { return threads_.size(); }

 private:
  void work();

  OcrEngine* ocr_;
  const std::vector<std::filesystem::path> documents_;
  const int dpi_;
  std::mutex mu_;
  std::condition_variable moved_;
  std::atomic<bool> stop_{false};  // set under mu_, read by waiters elsewhere too
  size_t done_ = 0;                // documents finished by the run
  size_t next_ = 0;                // the next document a helper takes
  size_t window_ = 1;              // how far past the finished documents helpers may go
  size_t stride_ = 1;              // one document in every stride_ (from the first) is the run's
  std::vector<std::thread> threads_;
};

}  // namespace velloran::detector
