/*
 * Turns a rendered PDF page into word boxes by way of an external OCR process and a shared cache.
 * A reader builds a key from the file's current state and claims it; the claim yields cached
 * words, another thread's pending result, or the duty to read. The reader renders, encodes, runs
 * the engine and parses its table, then must call finish(), because waiting threads block until it
 * does. The cache's maps, list and word total change together under one mutex, which is released
 * before any page is read.
 */
#include "detector/ocr.h"

#include <sys/stat.h>

#include <mutex>
#include <sstream>

#include "common/log.h"
#include "common/subprocess.h"
#include "common/text.h"
#include "engine/ocr_outcomes.h"
#include "engine_types/types.h"

namespace velloran::detector {

namespace fs = std::filesystem;

namespace {

constexpr auto kOcrTimeout = std::chrono::seconds(120);

// The modification time is folded into one nanosecond count: 5 s and 20 ns give 5000000020. A
// changed time or size makes a new key, so results for the earlier file are no longer found and
// leave by eviction. A file that cannot be examined has no key.
std::optional<OcrCacheKey> key_for(const fs::path& pdf, int page, int dpi) {
  struct stat st {};
  if (::stat(pdf.c_str(), &st) != 0) return std::nullopt;
  int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return OcrCacheKey{pdf.string(), mtime_ns, static_cast<int64_t>(st.st_size), page, dpi};
}

// Appends the low `bytes` bytes of `v`, lowest first, whatever the machine's byte order: 54 in
// four bytes becomes 36 00 00 00 in hex.
void put_le(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::vector<TextBlock> to_blocks(const OcrWords& words, int page) {
  std::vector<TextBlock> out;
  out.reserve(words.size());
  for (const OcrWord& w : words) {
    TextBlock b;
    b.text = w.text;
    b.x = w.x;
    b.y = w.y;
    b.width = w.width;
    b.height = w.height;
    b.page_number = page;
    out.push_back(std::move(b));
  }
  return out;
}

// The single place the engine is run.
OcrWords run_ocr(OcrEngine& engine, const fs::path& pdf, int page, int dpi) {
  // Comes before rendering, so an unusable engine costs no page drawing.
  engine.require_available();
  thread_local engine::RgbImage image;  // one page buffer per thread, reused
  engine::PageRaster raster;
  try {
    raster = engine::render_pdf_page(pdf, page, dpi, image);
  } catch (const std::exception& e) {
    throw OcrError(std::string("render failed: ") + e.what());
  }
  // The encoded copy is independent of the thread's page buffer, which the next page on this
  // thread overwrites.
  const std::string input = encode_for_ocr(image);
  // One thread per engine run: two pages at once use both cores better than
  // one run spread over both.
  ProcessResult r = engine.run({"stdin", "stdout", "tsv"}, input, kOcrTimeout, {{"OMP_THREAD_LIMIT", "1"}});
  // The exit status is judged only for a run that started and ended in time.
  if (!r.started) throw OcrEngineFailedToStart();
  if (r.timed_out) throw OcrError("the OCR engine timed out");
  if (r.exit_code != 0) throw OcrError("the OCR engine failed with status " + std::to_string(r.exit_code));
  OcrWords words;
  // A page drawn below `dpi` (too large for the pixel budget) is read at its
  // drawn size; its words go back into the page's pixel space at `dpi`,
  // each edge moved outward so a word's box never shrinks (at the same dpi
  // the box is unchanged).
  const double up = static_cast<double>(dpi) / raster.drawn_dpi;
  // For a page asked for at 300 dpi but drawn at 150, `up` is 2, so a word read at x 10 is placed
  // at x 20.
  for (const TextBlock& b : parse_tesseract_tsv(r.out, page)) {
    const engine::BoundingBox box = engine::BoundingBox{b.x, b.y, b.width, b.height}.scaled_outward(up);
    words.push_back({b.text, box.x, box.y, box.width, box.height});
  }
  return words;
}

}  // namespace

std::optional<OcrWords> OcrCache::get(const OcrCacheKey& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // Splicing relinks the node without copying it, so the iterator kept in `index_` stays valid.
  order_.splice(order_.begin(), order_, it->second);  // most recently used
  return it->second->second;
}

bool OcrCache::has(const OcrCacheKey& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return index_.count(key) > 0;
}

void OcrCache::put(const OcrCacheKey& key, OcrWords words) {
  std::lock_guard<std::mutex> lock(mu_);
  put_locked(key, std::move(words));
}

// Lookup and registration happen under one lock, so two callers cannot both become the reader of a
// key. Cached words are copied out, so later eviction does not affect the caller.
OcrCache::Claim OcrCache::claim(const OcrCacheKey& key) {
  std::lock_guard<std::mutex> lock(mu_);
  Claim c;
  if (auto it = index_.find(key); it != index_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    c.words = it->second->second;
  } else if (auto waiting = awaited_.find(key); waiting != awaited_.end()) {
    c.in_flight = waiting->second;
  } else {
    std::promise<std::optional<OcrWords>> promise;
    // The shared future goes to later claimants, while the promise stays in `reading_` until
    // finish() takes it.
    awaited_[key] = promise.get_future().share();
    reading_[key] = std::move(promise);
    c.mine = true;
  }
  return c;
}

void OcrCache::finish(const OcrCacheKey& key, const std::optional<OcrWords>& words) {
  std::promise<std::optional<OcrWords>> promise;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Storing and ending the reading share one lock, so no claimant can come between them, find
    // neither, and read the page again. Words too many to cache still reach the waiters below.
    if (words) put_locked(key, *words);
    auto it = reading_.find(key);
    // Without a claim on this key there is nobody to answer, and the call amounts to a plain put.
    if (it == reading_.end()) return;
    promise = std::move(it->second);
    reading_.erase(it);
    awaited_.erase(key);
  }
  // Set after the lock is released, so woken threads do not run into a held mutex. Waiters own
  // copies of the shared future, so erasing the map entries does not disturb them.
  promise.set_value(words);
}

// The caller must hold `mu_`. An oversized result returns before anything is removed, leaving an
// earlier entry under the same key in place.
void OcrCache::put_locked(const OcrCacheKey& key, OcrWords words) {
  if (words.size() > max_words_) return;  // a single result beyond the limit is never cached
  if (auto it = index_.find(key); it != index_.end()) {
    total_ -= it->second->second.size();
    order_.erase(it->second);
    index_.erase(it);
  }
  total_ += words.size();
  order_.emplace_front(key, std::move(words));
  index_[key] = order_.begin();
  // With a limit of 250,000, a total of 249,900 plus a page of 200 words makes 250,100, so the
  // oldest entries go until the total fits. Blank pages add no words and are bounded by the page
  // limit alone.
  while (!order_.empty() && (order_.size() > max_pages_ || total_ > max_words_)) {
    total_ -= order_.back().second.size();
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

// Readings in flight are untouched: their waiters still get an answer, and their words are stored
// when they finish.
void OcrCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  order_.clear();
  index_.clear();
  total_ = 0;
}

size_t OcrCache::pages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_.size();
}

size_t OcrCache::words() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

std::string encode_bmp(const engine::RgbImage& image) {
  // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes 16.
  const uint32_t row = (static_cast<uint32_t>(image.width) * 3 + 3) & ~3u;
  const uint32_t data_size = row * static_cast<uint32_t>(image.height);
  std::string bmp;
  // The 14-byte file header and 40-byte info header put the first pixel at byte 54.
  bmp.reserve(54 + data_size);
  bmp += "BM";
  put_le(bmp, 54 + data_size, 4);
  put_le(bmp, 0, 4);
  put_le(bmp, 54, 4);
  put_le(bmp, 40, 4);  // BITMAPINFOHEADER
  put_le(bmp, static_cast<uint32_t>(image.width), 4);
  put_le(bmp, static_cast<uint32_t>(image.height), 4);  // positive: rows bottom-up
  put_le(bmp, 1, 2);
  put_le(bmp, 24, 2);
  put_le(bmp, 0, 4);  // no compression
  put_le(bmp, data_size, 4);
  put_le(bmp, 0, 4);  // horizontal resolution: unknown
  put_le(bmp, 0, 4);  // vertical resolution: unknown
  put_le(bmp, 0, 4);
  put_le(bmp, 0, 4);
  const size_t stride = static_cast<size_t>(image.width) * 3;
  // One row buffer serves the whole image; the loop writes only the pixel bytes, so the padding
  // stays zero.
  std::string line(row, '\0');
  for (int y = image.height - 1; y >= 0; --y) {
    const uint8_t* src = image.pixels.data() + stride * static_cast<size_t>(y);
    for (int x = 0; x < image.width; ++x) {  // RGB to BGR
      line[3 * x] = static_cast<char>(src[3 * x + 2]);
      line[3 * x + 1] = static_cast<char>(src[3 * x + 1]);
      line[3 * x + 2] = static_cast<char>(src[3 * x]);
    }
    bmp += line;
  }
  return bmp;
}

std::string encode_for_ocr(const engine::RgbImage& image) {
  const std::vector<uint8_t>& px = image.pixels;
  // One pixel with unequal channels, such as 200, 200, 201, sends the whole page to BMP.
  for (size_t i = 0; i + 2 < px.size(); i += 3) {
    if (px[i] != px[i + 1] || px[i] != px[i + 2]) return encode_bmp(image);
  }
  const std::string header = "P5\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
  // PGM rows run top-down without padding, so the body is simply one channel of each pixel in
  // order: 12 RGB bytes become 4.
  std::string pgm(header.size() + px.size() / 3, '\0');
  std::copy(header.begin(), header.end(), pgm.begin());
  char* out = pgm.data() + header.size();
  for (size_t i = 0; i + 2 < px.size(); i += 3) *out++ = static_cast<char>(px[i]);
  return pgm;
}

std::vector<TextBlock> parse_tesseract_tsv(const std::string& tsv, int page) {
  std::vector<TextBlock> out;
  std::istringstream lines(tsv);
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    if (header) {  // level page_num block_num par_num line_num word_num left top width height conf text
      header = false;
      continue;
    }
    std::vector<std::string> cols;
    size_t start = 0;
    // After eleven tabs `start` stands at the twelfth column, so the rest of the line is the text,
    // even if it holds a tab. Rows with fewer tabs are skipped.
    for (int i = 0; i < 11; ++i) {
      size_t tab = line.find('\t', start);
      if (tab == std::string::npos) break;
      cols.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (cols.size() < 11) continue;
    std::string text(trim(line.substr(start)));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Rows for blocks, paragraphs and lines carry a confidence of -1 and fall out here, as does a
    // field that is not a number, which reads as 0.
    double conf = std::strtod(cols[10].c_str(), nullptr);
    if (text.empty() || conf < kOcrMinConfidence) continue;
    TextBlock b;
    b.text = text;
    b.x = std::strtoll(cols[6].c_str(), nullptr, 10);
    b.y = std::strtoll(cols[7].c_str(), nullptr, 10);
    // Keeps every box at least one pixel wide and high.
    b.width = std::max<int64_t>(1, std::strtoll(cols[8].c_str(), nullptr, 10));
    b.height = std::max<int64_t>(1, std::strtoll(cols[9].c_str(), nullptr, 10));
    b.page_number = page;
    out.push_back(std::move(b));
  }
  return out;
}

namespace {

// The page's words: from the cache, from a reading already in flight, or
// read now by this caller (who then hands them to anyone waiting). A reading
// that failed elsewhere is tried again here, as it would have been alone.
OcrWords read_through_cache(OcrEngine& engine, const fs::path& pdf, int page, int dpi) {
  const std::optional<OcrCacheKey> key = key_for(pdf, page, dpi);
  // Without a key the page is read uncached, and any failure comes from the reading itself.
  if (!key) return run_ocr(engine, pdf, page, dpi);
  OcrCache::Claim claim = engine.cache().claim(*key);
  if (claim.words) return std::move(*claim.words);
  if (claim.in_flight.valid()) {
    // Blocks until the other reader finishes. If it failed, the retry below runs without a claim,
    // and its words are not cached.
    if (std::optional<OcrWords> read = claim.in_flight.get()) return *read;
    return run_ocr(engine, pdf, page, dpi);
  }
  try {
    OcrWords words = run_ocr(engine, pdf, page, dpi);
    engine.cache().finish(*key, words);
    return words;
  } catch (...) {
    // The claim has to be released on failure too, or the waiters would block forever and later
    // callers would join them.
    engine.cache().finish(*key, std::nullopt);
    throw;
  }
}

}  // namespace

std::vector<TextBlock> ocr_text_blocks(OcrEngine& engine, const fs::path& pdf, int page, int dpi) {
  OcrWords words;
  try {
    words = read_through_cache(engine, pdf, page, dpi);
  } catch (...) {
    // Covers every failure, including an unusable engine, and is recorded before the exception
    // goes on.
    engine::record_ocr_outcome(pdf.string(), page, engine::kOcrFailed);
    throw;
  }
  engine::record_ocr_outcome(pdf.string(), page, engine::kOcrCompleted);
  return to_blocks(words, page);
}

bool ocr_prefetch_page(OcrEngine& engine, const fs::path& pdf, int page, int dpi) {
  const std::optional<OcrCacheKey> key = key_for(pdf, page, dpi);
  if (!key) return false;
  OcrCache::Claim claim = engine.cache().claim(*key);
  // Returns at once instead of waiting for another reader.
  if (!claim.mine) return false;  // cached, or being read
  try {
    engine.cache().finish(*key, run_ocr(engine, pdf, page, dpi));
  } catch (const std::exception& e) {
    // Wakes waiters empty-handed, so they try the page themselves. No outcome is recorded for a
    // prefetch.
    engine.cache().finish(*key, std::nullopt);
    log::warning("ocr.prefetch_failed", {{"page", page}, {"error", e.what()}});
  }
  return true;
}

std::vector<TextBlock> ocr_text_blocks_quiet(OcrEngine& engine, const fs::path& pdf, int page, int dpi) {
  try {
    // The handlers below run from the most derived type to the least; the unavailability kinds are
    // also OcrErrors and would otherwise lose their own name in the log.
    return ocr_text_blocks(engine, pdf, page, dpi);
  } catch (const OcrUnavailableError& e) {
    log::warning("ocr.text_extraction_failed", {{"page", page}, {"kind", e.what()}});
  } catch (const OcrError& e) {
    log::warning("ocr.text_extraction_failed", {{"page", page}, {"kind", "OcrError"}});
  } catch (const std::exception& e) {
    log::warning("ocr.text_extraction_failed", {{"page", page}, {"kind", "error"}});
  }
  return {};
}

// A page still being read counts as absent, and asking does not change the eviction order.
bool ocr_cache_has(OcrEngine& engine, const fs::path& pdf, int page, int dpi) {
  auto key = key_for(pdf, page, dpi);
  return key && engine.cache().has(*key);
}

}  // namespace velloran::detector
