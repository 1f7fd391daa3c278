#include "detector/ocr_prefetch.h"

#include <algorithm>

#include "common/log.h"
#include "common/worker_pool.h"
#include "detector/ocr.h"
#include "detector/ocr_engine.h"
#include "detector/text_layer.h"

namespace velloran::detector {

namespace {

// The same test the detector makes: a page whose text layer is too thin to
// stand alone is read by OCR.
bool read_by_ocr(const std::filesystem::path& pdf, int page, int dpi) {
  return text_layer_blocks(pdf, page, dpi).size() < kOcrFallbackThreshold;
}

// The engine runs that helpers may have going at once, across every
// read-ahead in the process: one fewer than the cores, so that beside a run
// reading its own page each core has one engine and one page image. Two
// Matters detected at once share them rather than doubling them; a helper
// that finds none free waits, and the run reads that page itself if it gets
// there first.
class HelperRuns {
 public:
  // Waits for a free run; false when `stopping` was set first.
  bool acquire(const std::atomic<bool>& stopping) {
    std::unique_lock<std::mutex> lock(mu_);
    free_.wait(lock, [&] { return stopping || used_ < limit_; });
    if (stopping) return false;
    ++used_;
    return true;
  }

  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --used_;
    }
    free_.notify_all();
  }

  // A read-ahead is stopping: its helpers waiting here look again. Taking
  // the lock orders this after a waiter's check of its flag.
  void wake() {
    { std::lock_guard<std::mutex> lock(mu_); }
    free_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  unsigned used_ = 0;
  const unsigned limit_ = std::max(2u, usable_cores()) - 1;
};

HelperRuns& helper_runs() {
  static HelperRuns runs;
  return runs;
}

// A helper's page: read into the cache when it will be read by OCR. A
// failure here is never the run's: the run reads the page itself and meets
// it there, so nothing escapes the helper's thread.
void read_ahead(OcrEngine& ocr, const std::filesystem::path& pdf, int page, int dpi,
                const std::atomic<bool>& stopping) {
  try {
    if (!read_by_ocr(pdf, page, dpi) || !helper_runs().acquire(stopping)) return;
    struct Release {
      ~Release() { helper_runs().release(); }
    } release;
    ocr_prefetch_page(ocr, pdf, page, dpi);
  } catch (const std::exception& e) {
    log::warning("ocr.read_ahead_failed", {{"page", page}, {"error", e.what()}});
  }
}

}  // namespace

OcrPrefetch::OcrPrefetch(OcrEngine* ocr, std::filesystem::path pdf, int page_count, int dpi)
    : ocr_(ocr), pdf_(std::move(pdf)), page_count_(page_count), dpi_(dpi) {}

void OcrPrefetch::before_page(int page) {
  if (started_ || page != 1 || !ocr_ || page_count_ < 2 || !read_by_ocr(pdf_, page, dpi_)) return;
  started_ = true;
  if (ocr_->status().state == "unavailable") return;
  start(page);
}

void OcrPrefetch::after_page(int page) {
  if (started_ || !ocr_ || page >= page_count_ || !ocr_cache_has(*ocr_, pdf_, page, dpi_)) return;
  started_ = true;
  if (ocr_->status().state == "unavailable") return;
  start(page + 1);
}

void OcrPrefetch::start(int first) {
  // The caller's thread reads its own pages too, one in every `stride_`
  // from `first`; the helpers take the others. Were they to take the very
  // pages the caller reaches next, it would only wait for them.
  const unsigned cores = std::max(2u, usable_cores());
  next_page_ = first;
  first_ = first;
  stride_ = static_cast<int>(cores);
  const int helpers = std::min<int>(static_cast<int>(cores) - 1, page_count_ - first);
  for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { work(); });
}

OcrPrefetch::~OcrPrefetch() {
  stop_ = true;
  helper_runs().wake();
  for (std::thread& t : threads_) t.join();
}

void OcrPrefetch::work() {
  for (int page = next_page_++; page <= page_count_ && !stop_; page = next_page_++) {
    if ((page - first_) % stride_ == 0) continue;  // the caller's own
    if (stop_) break;
    read_ahead(*ocr_, pdf_, page, dpi_, stop_);
  }
}

DocumentsReadAhead::DocumentsReadAhead(OcrEngine* ocr, std::vector<std::filesystem::path> documents, int dpi)
    : ocr_(ocr), documents_(std::move(documents)), dpi_(dpi) {
  // Only documents after the first are ever read ahead; the run reads the
  // first itself while the helpers start on the second.
  const bool any_ahead = std::any_of(documents_.begin() + std::min<size_t>(1, documents_.size()), documents_.end(),
                                     [](const std::filesystem::path& p) { return !p.empty(); });
  if (!ocr_ || !any_ahead || ocr_->status().state == "unavailable") return;
  // The run reads one document in every `cores` itself, from the first; the
  // helpers take the others (see OcrPrefetch).
  const unsigned cores = std::max(2u, usable_cores());
  stride_ = cores;
  window_ = cores;
  for (unsigned i = 1; i < cores; ++i) threads_.emplace_back([this] { work(); });
}

DocumentsReadAhead::~DocumentsReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  moved_.notify_all();
  helper_runs().wake();
  for (std::thread& t : threads_) t.join();
}

void DocumentsReadAhead::document_done(size_t index) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = std::max(done_, index + 1);
  }
  moved_.notify_all();
}

void DocumentsReadAhead::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    moved_.wait(lock, [&] { return stop_ || next_ >= documents_.size() || next_ <= done_ + window_; });
    if (stop_ || next_ >= documents_.size()) return;
    const size_t j = next_++;
    if (j < done_ || j % stride_ == 0 || documents_[j].empty()) continue;  // passed, the run's own, or no OCR
    lock.unlock();
    read_ahead(*ocr_, documents_[j], 1, dpi_, stop_);
    lock.lock();
  }
}

}  // namespace velloran::detector
