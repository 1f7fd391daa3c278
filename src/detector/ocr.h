// OCR of one page through the process-wide cache.
//
// The engine runs on the page rendered at the caller's DPI, handed over as
// an uncompressed BMP whose resolution field is 0 (so the engine estimates
// it from the text), for tab-separated word data; words with a confidence
// of at least 30 are kept. Results are cached by (path, modification time
// in ns, size, page, DPI): at most 400 pages and 250,000 words, least
// recently used first out. Only successes are cached, blank pages included.
// The cache mutex is never held while the engine runs.
#pragma once

#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "detector/ocr_engine.h"
#include "detector/text_block.h"
#include "engine/pdf_render.h"

namespace velloran::detector {

inline constexpr size_t kOcrCacheMaxPages = 400;
inline constexpr size_t kOcrCacheMaxWords = 250000;
inline constexpr int kOcrMinConfidence = 30;

struct OcrWord {
  std::string text;
  int64_t x, y, width, height;
};
using OcrWords = std::vector<OcrWord>;
// (PDF path, modification time in ns, size in bytes, page, DPI).
using OcrCacheKey = std::tuple<std::string, int64_t, int64_t, int, int>;

// A least-recently-used map of page results with a running word total.
// Storing replaces an entry under the same key, then evicts from the least
// recently used end until both limits hold. Thread-safe.
class OcrCache {
 public:
  OcrCache(size_t max_pages, size_t max_words) : max_pages_(max_pages), max_words_(max_words) {}
  std::optional<OcrWords> get(const OcrCacheKey& key);  // a hit becomes the most recently used
  bool has(const OcrCacheKey& key) const;
  void put(const OcrCacheKey& key, OcrWords words);
  void clear();
  size_t pages() const;
  size_t words() const;

 private:
  const size_t max_pages_;
  const size_t max_words_;
  mutable std::mutex mu_;
  std::list<std::pair<OcrCacheKey, OcrWords>> order_;  // front: most recently used
  std::map<OcrCacheKey, std::list<std::pair<OcrCacheKey, OcrWords>>::iterator> index_;
  size_t total_ = 0;
};

// The BMP the engine reads: 24-bit, bottom-up, resolution 0.
std::string encode_bmp(const engine::RgbImage& image);

// Tesseract's TSV output to words (trimmed text, confidence at least 30).
std::vector<TextBlock> parse_tesseract_tsv(const std::string& tsv, int page);

// OCR words of the page through the cache; records the outcome for the page
// ("completed", or "failed" before re-throwing). Throws the unavailability
// kinds or OcrError.
std::vector<TextBlock> ocr_text_blocks(const std::filesystem::path& pdf, int page, int dpi);
// The same, never throwing: an empty list and a warning on any failure.
std::vector<TextBlock> ocr_text_blocks_quiet(const std::filesystem::path& pdf, int page, int dpi);

bool ocr_cache_has(const std::filesystem::path& pdf, int page, int dpi);
void clear_ocr_cache();
// How many times the engine has been run in this process (for tests and benchmarks).
size_t ocr_engine_runs();

}  // namespace velloran::detector
