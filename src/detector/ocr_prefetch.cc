#include "detector/ocr_prefetch.h"

#include <algorithm>

#include "detector/ocr.h"
#include "detector/ocr_engine.h"
#include "detector/text_layer.h"

namespace velloran::detector {

OcrPrefetch::OcrPrefetch(OcrEngine* ocr, std::filesystem::path pdf, int page_count, int dpi)
    : ocr_(ocr), pdf_(std::move(pdf)), page_count_(page_count), dpi_(dpi) {}

void OcrPrefetch::after_page(int page) {
  if (started_ || !ocr_ || page >= page_count_ || !ocr_cache_has(*ocr_, pdf_, page, dpi_)) return;
  started_ = true;
  if (ocr_->status().state == "unavailable") return;
  next_page_ = page + 1;
  // The caller's thread reads its own pages too: together one run per core.
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  const int helpers = std::min<int>(static_cast<int>(cores) - 1, page_count_ - page);
  for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { work(); });
}

OcrPrefetch::~OcrPrefetch() {
  stop_ = true;
  for (std::thread& t : threads_) t.join();
}

void OcrPrefetch::work() {
  for (int page = next_page_++; page <= page_count_ && !stop_; page = next_page_++) {
    // The same test the detector makes: a page whose text layer is too thin
    // to stand alone is read by OCR.
    if (text_layer_blocks(pdf_, page, dpi_).size() >= kOcrFallbackThreshold) continue;
    if (stop_) break;
    ocr_prefetch_page(*ocr_, pdf_, page, dpi_);
  }
}

}  // namespace velloran::detector
