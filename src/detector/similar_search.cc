/*
 * Searches a document for other places where the words under a chosen box recur, comparing
 * normalised words in reading order. The origin page is read first and supplies the needle; the
 * other pages are then sorted into those with a text layer, those that need OCR and those beyond
 * the page budget. OCR runs in parallel before any matching and hands its words over through the
 * engine's cache. Matching then walks the pages in order until the occurrence cap is passed. The
 * same reading and covering helpers also name the string under a box.
 */
#include "detector/similar_search.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "common/worker_pool.h"
#include "detector/ocr.h"
#include "detector/ocr_engine.h"
#include "detector/text_layer.h"

namespace velloran::detector {

namespace {

using engine::SimilarMatches;

// Engine runs at once while a search reads scanned pages.
constexpr size_t kMaxOcrRuns = 4;

// How one page's words were read.
enum class Source { kTextLayer, kOcr, kNotSearched };

// Empty words with kOcr mean a page that was read and found blank, which is reported differently
// from kNotSearched.
struct PageWords {
  std::vector<TextBlock> words;
  Source source = Source::kTextLayer;
};

std::vector<TextBlock> ocr_words(OcrEngine* ocr, const std::filesystem::path& pdf, int page, int dpi) {
  if (!ocr) throw OcrEngineNotBundled();
  return ocr_text_blocks(*ocr, pdf, page, dpi);
}

// The origin page's words: its text layer, else OCR (which spends the
// budget when the page is not cached, even past it). Failures go to the caller.
PageWords read_origin_page(OcrEngine* ocr, const std::filesystem::path& pdf, int page, int dpi, int& budget) {
  PageWords out;
  out.words = text_layer_blocks(pdf, page, dpi);
  if (!out.words.empty()) return out;
  // The budget counts fresh engine runs, so a cached page is free. A budget of 0 drops to -1 here,
  // which still leaves nothing for the other pages.
  if (!(ocr && ocr_cache_has(*ocr, pdf, page, dpi))) --budget;
  out.words = ocr_words(ocr, pdf, page, dpi);
  out.source = Source::kOcr;
  return out;
}

// Reads `pages` by OCR into the engine's shared cache, one engine run per
// core at once (each run is single-threaded); the pages that could not be
// read. Without an engine every page is unreadable.
std::set<int> read_all_by_ocr(OcrEngine* ocr, const std::filesystem::path& pdf, const std::vector<int>& pages,
                              int dpi) {
  if (!ocr) return std::set<int>(pages.begin(), pages.end());
  std::set<int> unreadable;
  std::mutex mu;
  // The threads draw page indices from one counter, so no page is read twice and a slow page holds
  // up one thread only.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < pages.size(); i = next++) {
      // An exception that escaped a std::thread would end the program, so a page's failure is
      // caught and recorded here.
      try {
        ocr_text_blocks(*ocr, pdf, pages[i], dpi);
      } catch (const std::exception& e) {
        log::warning("similar.page_unreadable", {{"page", pages[i]}, {"error", e.what()}});
        std::lock_guard<std::mutex> lock(mu);
        unreadable.insert(pages[i]);
      }
    }
  };
  const size_t cores = usable_cores();
  std::vector<std::thread> helpers;
  // Counting starts at 1 because the calling thread works too: 8 cores and 3 pages give two
  // helpers, and no pages give none.
  for (size_t t = 1; t < std::min({cores, kMaxOcrRuns, pages.size()}); ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  return unreadable;
}

// The share of the word's own area that lies in the box. A word of 40 × 10 with 20 of its width
// inside gives 200 / 400 = 0.5; one that merely touches the box gives 0.
double overlap_fraction_of(const TextBlock& w, const engine::BBox& box) {
  const int64_t ow = std::min(w.right(), box.x2()) - std::max(w.x, box.x);
  const int64_t oh = std::min(w.bottom(), box.y2()) - std::max(w.y, box.y);
  if (ow <= 0 || oh <= 0) return 0;
  return static_cast<double>(ow * oh) / static_cast<double>(std::max<int64_t>(1, w.width * w.height));
}

// The words at least half inside the box, in reading order.
std::vector<TextBlock> words_under(const std::vector<TextBlock>& words, const engine::BBox& box) {
  std::vector<TextBlock> under;
  for (const TextBlock& w : words) {
    if (overlap_fraction_of(w, box) >= engine::kOriginCoverFraction) under.push_back(w);
  }
  // Rows are clustered from the kept words alone, so text outside the box has no say in their
  // order.
  std::vector<TextBlock> ordered;
  for (auto& row : cluster_rows(under)) ordered.insert(ordered.end(), row.begin(), row.end());
  return ordered;
}

std::string joined_label(const std::vector<TextBlock>& words) {
  std::string joined;
  for (const TextBlock& w : words) {
    const std::string_view t = trim(w.text);
    if (t.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += t;
  }
  return engine::label_of(joined);
}

// The pointer leads into the rows given to in_reading_order, which must outlive these entries and
// stay unchanged.
struct RowWord {
  const TextBlock* word;
  size_t row;
  std::string normalised;
};

std::vector<RowWord> in_reading_order(const std::vector<std::vector<TextBlock>>& rows, bool ignore_case) {
  std::vector<RowWord> out;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (const TextBlock& w : rows[r]) out.push_back({&w, r, engine::normalise_word(w.text, ignore_case)});
  }
  return out;
}

// May `next` continue a run after `prev`: the same row, or the next row
// starting at most 1.5 line heights below the previous word's bottom.
bool continues(const RowWord& prev, const RowWord& next) {
  if (next.row == prev.row) return true;
  if (next.row != prev.row + 1) return false;
  // With words 20 high and the previous bottom at 100, the next row may start as low as y = 130;
  // rows that overlap give a negative gap and pass.
  const double gap = static_cast<double>(next.word->y - prev.word->bottom());
  return gap <= engine::kWrapGapLineHeights * static_cast<double>(std::max(prev.word->height, next.word->height));
}

// Measures the match's own area, so the occurrence the user selected is not reported as a repeat
// of itself.
bool box_inside(const engine::BoundingBox& b, const engine::BBox& origin) {
  const int64_t ow = std::min(b.x2(), origin.x2()) - std::max(b.x, origin.x);
  const int64_t oh = std::min(b.y2(), origin.y2()) - std::max(b.y, origin.y);
  if (ow <= 0 || oh <= 0) return false;
  return static_cast<double>(ow * oh) / static_cast<double>(std::max<int64_t>(1, b.width * b.height)) >=
         engine::kOriginCoverFraction;
}

// Appends the page's runs; false once the cap was passed.
bool search_page(const std::vector<TextBlock>& words, const std::vector<std::string>& needle, int page,
                 const engine::BBox* origin_box, bool ignore_case, SimilarMatches& out) {
  const auto rows = cluster_rows(words);
  const std::vector<RowWord> order = in_reading_order(rows, ignore_case);
  size_t i = 0;
  // The needle's length is added on the left because subtracting it from a shorter page would wrap
  // the unsigned size.
  while (i + needle.size() <= order.size()) {
    size_t k = 0;
    while (k < needle.size() && order[i + k].normalised == needle[k] &&
           (k == 0 || continues(order[i + k - 1], order[i + k]))) {
      ++k;
    }
    if (k < needle.size()) {
      // Moves on by one word, since a match may begin among the words just compared: "A B" is
      // found at the second word of "A A B".
      ++i;
      continue;
    }
    std::vector<TextBlock> run;
    for (size_t j = i; j < i + needle.size(); ++j) run.push_back(*order[j].word);
    for (const engine::BoundingBox& b : line_grouped_bboxes(run, page)) {
      if (origin_box && box_inside(b, *origin_box)) continue;
      // The flag is set by the first box beyond the cap, so a result that fills the cap exactly
      // still counts as complete.
      if (out.occurrences.size() == engine::kOccurrenceCap) {
        out.truncated = true;
        return false;
      }
      out.occurrences.push_back({page, engine::BBox{b.x, b.y, b.width, b.height, page}});
    }
    // Skipping the whole run keeps matches from sharing words: "A A" is found once in "A A A".
    i += needle.size();
  }
  return true;
}

}  // namespace

SimilarMatches find_similar_occurrences(OcrEngine* ocr, const engine::SimilarQuery& q) {
  int budget = q.max_ocr_pages;
  SimilarMatches out;
  PageWords origin;
  try {
    origin = read_origin_page(ocr, q.pdf, q.origin_page, q.dpi, budget);
  } catch (const OcrUnavailableError&) {
    return SimilarMatches::refused(engine::kOcrUnavailable);
  } catch (const std::exception& e) {
    log::warning("similar.origin_unreadable", {{"page", q.origin_page}, {"error", e.what()}});
    // An unreadable origin gets the same refusal as a box over no words; the log tells the two
    // apart.
    return SimilarMatches::refused(engine::kNoTextInSelection);
  }
  const std::vector<TextBlock> covered = words_under(origin.words, q.origin_bbox);
  std::vector<std::string> needle;
  for (const TextBlock& w : covered) {
    std::string n = engine::normalise_word(w.text, q.ignore_case);
    if (!n.empty()) needle.push_back(std::move(n));
  }
  if (needle.empty()) return SimilarMatches::refused(engine::kNoTextInSelection);
  out.origin_string = joined_label(covered);
  out.origin_from_ocr = origin.source == Source::kOcr;

  // Every other page's text layer first, deciding in page order which pages
  // need OCR and which of those the budget allows; those are then read all
  // at once, into the shared cache, and the walk below takes them from there.
  std::vector<PageWords> pages(static_cast<size_t>(std::max(q.page_count, 0)) + 1);
  std::vector<int> to_read;
  for (int page = 1; page <= q.page_count; ++page) {
    if (page == q.origin_page) continue;
    PageWords& p = pages[static_cast<size_t>(page)];
    p.words = text_layer_blocks(q.pdf, page, q.dpi);
    if (!p.words.empty()) continue;
    p.source = Source::kOcr;
    // The source stays kOcr, so the second walk fetches these words although no run is queued.
    if (ocr && ocr_cache_has(*ocr, q.pdf, page, q.dpi)) continue;
    // With 2 left and uncached pages 3, 5 and 9, pages 3 and 5 are queued and 9 is not searched.
    if (budget <= 0) {
      p.source = Source::kNotSearched;
      continue;
    }
    --budget;
    to_read.push_back(page);
  }
  const std::set<int> unreadable = read_all_by_ocr(ocr, q.pdf, to_read, q.dpi);

  for (int page = 1; page <= q.page_count; ++page) {
    const bool is_origin = page == q.origin_page;
    PageWords read = is_origin ? origin : std::move(pages[static_cast<size_t>(page)]);
    if (read.source == Source::kOcr && !is_origin) {
      try {
        // A page that failed above is not tried again; it joins the pages past the budget.
        if (unreadable.count(page)) throw OcrError("unreadable");
        read.words = ocr_words(ocr, q.pdf, page, q.dpi);  // from the cache
      } catch (const std::exception&) {
        read.source = Source::kNotSearched;
      }
    }
    if (read.source == Source::kNotSearched) {
      out.pages_not_searched.push_back(page);
      continue;
    }
    if (read.source == Source::kOcr)
      (read.words.empty() ? out.pages_without_text : out.pages_read_by_ocr).push_back(page);
    if (read.words.empty()) continue;
    const engine::BBox* origin_box = is_origin ? &q.origin_bbox : nullptr;
    // Pages after the cap are not walked, so they appear in none of the page lists.
    if (!search_page(read.words, needle, page, origin_box, q.ignore_case, out)) break;
  }
  if (!out.pages_not_searched.empty()) {
    log::info("similar.ocr_budget_exhausted", {{"pages_read_by_ocr", out.pages_read_by_ocr.size()},
                                               {"pages_not_searched", out.pages_not_searched.size()}});
  }
  return out;
}

std::string resolve_selection_string(OcrEngine* ocr, const std::filesystem::path& pdf, const engine::BBox& box,
                                     int page, int dpi) {
  std::vector<TextBlock> words = text_layer_blocks(pdf, page, dpi);
  if (words.empty()) words = ocr_words(ocr, pdf, page, dpi);
  const std::vector<TextBlock> covered = words_under(words, box);
  // A box whose words all normalise to nothing counts as empty, as it does in the search.
  const bool any = std::any_of(covered.begin(), covered.end(),
                               [](const TextBlock& w) { return !engine::normalise_word(w.text, false).empty(); });
  return any ? joined_label(covered) : std::string();
}

}  // namespace velloran::detector
