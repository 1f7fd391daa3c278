#include "detector/text_layer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "common/file_stamp.h"
#include "common/log.h"
#include "common/text.h"
#include "detector/ocr.h"
#include "engine/document_text.h"
#include "engine/ocr_outcomes.h"
#include "engine_types/errors.h"

namespace velloran::detector {

namespace fs = std::filesystem;

namespace {

// Compared with positions in points, before scaling, so the same page splits into the same words
// at every dpi.
constexpr double kJoinGapPoints = 3.0;

using Char = engine::PageChar;

bool is_blank(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || (c >= 0x2000 && c <= 0x200B) || c == 0x3000 ||
         c == 0x202F || c == 0x205F;
}

bool is_right_to_left(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}

// A word of Hebrew or Arabic letters is drawn right to left, so its
// characters, taken left to right, come in the reverse of reading order.
// Words holding any left-to-right letter or digit are left as they are.
bool reads_right_to_left(const std::vector<Char>& word) {
  bool any = false;
  for (const Char& c : word) {
    if (is_right_to_left(c.c)) {
      any = true;
    } else if (c.c < 0x80 ? std::isalnum(static_cast<unsigned char>(c.c)) != 0 : c.c >= 0x00C0) {
      return false;
    }
  }
  return any;
}

TextBlock to_block(std::vector<Char> word, double scale, int page) {
  if (reads_right_to_left(word)) std::reverse(word.begin(), word.end());
  double left = word.front().x0, right = word.front().x1, top = word.front().y0, bottom = word.front().y1;
  std::u32string text;
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (const Char& c : word) {
    left = std::min(left, c.x0);
    right = std::max(right, c.x1);
    top = std::min(top, c.y0);
    bottom = std::max(bottom, c.y1);
    text.push_back(c.c);
    spans.emplace_back(static_cast<int64_t>(c.x0 * scale), static_cast<int64_t>(c.x1 * scale));
  }
  TextBlock b;
  b.text = utf8_encode(text);
  b.x = static_cast<int64_t>(left * scale);
  b.y = static_cast<int64_t>(top * scale);
  b.width = std::max<int64_t>(1, static_cast<int64_t>(right * scale) - b.x);
  b.height = std::max<int64_t>(1, static_cast<int64_t>(bottom * scale) - b.y);
  b.page_number = page;
  b.char_spans = std::move(spans);
  return b;
}

// The words this thread read last, page by page, of one file at one dpi.
// The detectors of a run read a document's pages one after another
// (personal data, then credentials, then signatures' words), so all but
// the first take them from here. Keyed by the file as it is on disk, so a
// file changed or replaced since is read anew; bounded in words.
struct ReadWords {
  std::string path;
  FileStamp stamp;
  int dpi = 0;
  std::map<int, std::vector<TextBlock>> pages;
  size_t words = 0;

  bool same(const std::string& p, const FileStamp& now, int d) const { return path == p && stamp == now && dpi == d; }
};
constexpr size_t kReadWordsMax = 150000;
thread_local ReadWords t_read;

std::vector<TextBlock> read_page_blocks(const fs::path& pdf, int page, int dpi);

}  // namespace

std::vector<TextBlock> text_layer_blocks_or_throw(const fs::path& pdf, int page, int dpi) {
  if (page < 1) return {};
  const std::string path = pdf.string();
  const std::optional<FileStamp> stamp = file_stamp(path.c_str());
  if (stamp && t_read.same(path, *stamp, dpi)) {
    if (auto it = t_read.pages.find(page); it != t_read.pages.end()) return it->second;
  }
  std::vector<TextBlock> blocks = read_page_blocks(pdf, page, dpi);
  if (stamp) {
    if (!t_read.same(path, *stamp, dpi)) t_read = ReadWords{path, *stamp, dpi, {}, 0};
    if (t_read.words + blocks.size() <= kReadWordsMax) {
      t_read.words += blocks.size();
      t_read.pages[page] = blocks;
    }
  }
  return blocks;
}

namespace {

std::vector<TextBlock> read_page_blocks(const fs::path& pdf, int page, int dpi) {
  std::vector<TextBlock> blocks;
  std::optional<std::vector<Char>> read = engine::page_characters(pdf, page);
  if (!read) return blocks;
  std::vector<Char> chars = std::move(*read);

  // Lines from the top: a character joins the current line while its top is
  // within the tolerance of the line's first character; left to right within.
  std::stable_sort(chars.begin(), chars.end(), [](const Char& a, const Char& b) { return a.y0 < b.y0; });
  std::vector<std::vector<Char>> lines;
  for (const Char& c : chars) {
    if (lines.empty() || std::abs(c.y0 - lines.back().front().y0) > kJoinGapPoints) lines.emplace_back();
    lines.back().push_back(c);
  }
  const double scale = dpi / 72.0;
  for (auto& line : lines) {
    std::stable_sort(line.begin(), line.end(), [](const Char& a, const Char& b) { return a.x0 < b.x0; });
    std::vector<Char> word;
    for (const Char& c : line) {
      if (is_blank(c.c)) {
        if (!word.empty()) blocks.push_back(to_block(word, scale, page));
        word.clear();
        continue;
      }
      if (!word.empty()) {
        const Char& prev = word.back();
        bool apart = c.x0 - prev.x1 > kJoinGapPoints || prev.x0 - c.x1 > kJoinGapPoints ||
                     std::abs(c.y0 - prev.y0) > kJoinGapPoints;
        if (apart) {
          blocks.push_back(to_block(word, scale, page));
          word.clear();
        }
      }
      word.push_back(c);
    }
    if (!word.empty()) blocks.push_back(to_block(word, scale, page));
  }
  return blocks;
}

}  // namespace

PageText extract_text_blocks(const fs::path& pdf, int page, int dpi, OcrEngine* ocr) {
  std::vector<TextBlock> layer = text_layer_blocks(pdf, page, dpi);
  // Words are counted before merging, so "jo@" and "example.org" count as two.
  if (layer.size() >= kOcrFallbackThreshold) {
    engine::record_ocr_outcome(pdf.string(), page, engine::kOcrNotNeeded);
    return {merge_split_emails(layer), true};
  }
  if (ocr) {
    std::vector<TextBlock> read = ocr_text_blocks_quiet(*ocr, pdf, page, dpi);
    if (!read.empty()) return {merge_split_emails(read), false};
  }
  return {merge_split_emails(layer), !layer.empty()};
}

std::vector<TextBlock> text_layer_blocks(const fs::path& pdf, int page, int dpi) {
  try {
    return text_layer_blocks_or_throw(pdf, page, dpi);
  } catch (const engine::EngineError& e) {
    log::warning("text_layer.read_failed", {{"page", page}, {"error", e.what()}});
    return {};
  }
}

}  // namespace velloran::detector
