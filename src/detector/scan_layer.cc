#include "detector/scan_layer.h"

#include <algorithm>

#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"
#include "detector/ocr.h"
#include "detector/text_layer.h"

namespace velloran::detector {

namespace {

constexpr size_t kShortestJudged = 3;
constexpr double kSameWord = 0.6;  // share of characters that must agree

// Letters and digits only, case folded: OCR's punctuation and case are not
// evidence of a planted word.
std::u32string comparable(const std::string& text) {
  std::u32string out;
  for (char32_t c : utf8_decode(casefold(text))) {
    if (is_letter(c) || is_digit(c)) out.push_back(c);
  }
  return out;
}

size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

bool similar(const std::u32string& a, const std::u32string& b) {
  if (a.empty() || b.empty()) return false;
  const size_t longest = std::max(a.size(), b.size());
  return 1.0 - static_cast<double>(edit_distance(a, b)) / static_cast<double>(longest) >= kSameWord;
}

// The OCR words lying on `w`: sharing some of its box, widened by a third of
// its height each side (the two readings place a word a little apart).
std::vector<const TextBlock*> words_on(const TextBlock& w, const std::vector<TextBlock>& ocr) {
  const int64_t pad = w.height / 3;
  const int64_t x0 = w.x - pad, y0 = w.y - pad, x1 = w.x + w.width + pad, y1 = w.y + w.height + pad;
  std::vector<const TextBlock*> out;
  for (const TextBlock& o : ocr) {
    if (o.x < x1 && o.x + o.width > x0 && o.y < y1 && o.y + o.height > y0) out.push_back(&o);
  }
  std::sort(out.begin(), out.end(), [](const TextBlock* a, const TextBlock* b) { return a->x < b->x; });
  return out;
}

}  // namespace

bool layer_agrees_with_ocr(const std::vector<TextBlock>& layer, const std::vector<TextBlock>& ocr) {
  size_t judged = 0;
  for (const TextBlock& w : layer) {
    const std::u32string mine = comparable(w.text);
    if (mine.size() < kShortestJudged) continue;
    ++judged;
    const std::vector<const TextBlock*> there = words_on(w, ocr);
    std::u32string joined;
    bool met = false;
    for (const TextBlock* o : there) {
      const std::u32string theirs = comparable(o->text);
      joined += theirs;
      met = met || similar(mine, theirs) ||
            (theirs.size() >= kShortestJudged && mine.find(theirs) != std::u32string::npos &&
             theirs.size() * 2 >= mine.size());
    }
    // One word of the layer read as two by OCR, or the other way round.
    met = met || similar(mine, joined) || (!mine.empty() && joined.find(mine) != std::u32string::npos);
    if (!met) return false;
  }
  return judged > 0;
}

bool scan_layer_agrees(OcrEngine* ocr, const std::filesystem::path& pdf, int page, int dpi) {
  if (!ocr) return false;
  try {
    const std::vector<TextBlock> layer = text_layer_blocks_or_throw(pdf, page, dpi);
    const std::vector<TextBlock> read = ocr_text_blocks(*ocr, pdf, page, dpi);
    return layer_agrees_with_ocr(layer, read);
  } catch (const std::exception& e) {
    log::warning("scan_layer.unchecked", {{"page", page}, {"error", e.what()}});
    return false;
  }
}

}  // namespace velloran::detector
