#include "detector/text_layer.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/log.h"
#include "common/text.h"
#include "detector/ocr.h"
#include "engine/errors.h"
#include "engine/mupdf_context.h"
#include "engine/ocr_outcomes.h"

namespace velloran::detector {

namespace fs = std::filesystem;

namespace {

constexpr double kJoinGapPoints = 3.0;

// Loads the page's structured text; the caller owns *out and must drop it.
// Returns 1 when the page is out of range, 0 on success, -1 on error.
int load_stext_raw(fz_context* ctx, const char* path, int index, fz_stext_page** out, fz_rect* bounds, char* err,
                   size_t n) {
  pdf_document* doc = nullptr;
  fz_page* page = nullptr;
  fz_stext_page* text = nullptr;
  int rc = 0;
  fz_var(rc);
  fz_var(doc);
  fz_var(page);
  fz_var(text);
  fz_try(ctx) {
    doc = pdf_open_document(ctx, path);
    if (pdf_needs_password(ctx, doc)) fz_throw(ctx, FZ_ERROR_GENERIC, "the document is protected with a password");
    if (index < 0 || index >= pdf_count_pages(ctx, doc)) {
      rc = 1;
    } else {
      page = fz_load_page(ctx, (fz_document*)doc, index);
      *bounds = fz_bound_page(ctx, page);
      // Real blanks are kept as characters; no spaces are invented from gaps:
      // words are made from the geometry below.
      fz_stext_options opts = {FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_INHIBIT_SPACES, 0};
      text = fz_new_stext_page_from_page(ctx, page, &opts);
    }
  }
  fz_always(ctx) {
    fz_drop_page(ctx, page);
    pdf_drop_document(ctx, doc);
  }
  fz_catch(ctx) {
    fz_drop_stext_page(ctx, text);
    text = nullptr;
    std::snprintf(err, n, "%s", fz_caught_message(ctx));
    rc = -1;
  }
  *out = text;
  return rc;
}

struct Char {
  char32_t c;
  double x0, y0, x1, y1;  // points, page origin at the top-left
};

bool is_blank(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || (c >= 0x2000 && c <= 0x200B) || c == 0x3000 ||
         c == 0x202F || c == 0x205F;
}

std::vector<Char> collect_chars(fz_stext_page* text, fz_rect bounds) {
  std::vector<Char> chars;
  for (fz_stext_block* block = text->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
      for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
        fz_rect r = fz_rect_from_quad(ch->quad);
        chars.push_back(
            {static_cast<char32_t>(ch->c), r.x0 - bounds.x0, r.y0 - bounds.y0, r.x1 - bounds.x0, r.y1 - bounds.y0});
      }
    }
  }
  return chars;
}

TextBlock to_block(const std::vector<Char>& word, double scale, int page) {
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

}  // namespace

std::vector<TextBlock> text_layer_blocks_or_throw(const fs::path& pdf, int page, int dpi) {
  std::vector<TextBlock> blocks;
  if (page < 1) return blocks;
  fz_context* ctx = engine::mupdf_context();
  fz_stext_page* text = nullptr;
  fz_rect bounds{};
  char err[512] = {0};
  int rc = load_stext_raw(ctx, pdf.c_str(), page - 1, &text, &bounds, err, sizeof err);
  if (rc == 1) return blocks;
  if (rc < 0) throw engine::EngineError(err);
  std::vector<Char> chars;
  try {
    chars = collect_chars(text, bounds);
  } catch (...) {
    fz_drop_stext_page(ctx, text);
    throw;
  }
  fz_drop_stext_page(ctx, text);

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

PageText extract_text_blocks(const fs::path& pdf, int page, int dpi) {
  std::vector<TextBlock> layer = text_layer_blocks(pdf, page, dpi);
  if (layer.size() >= kOcrFallbackThreshold) {
    engine::record_ocr_outcome(pdf.string(), page, engine::kOcrNotNeeded);
    return {merge_split_emails(layer), true};
  }
  std::vector<TextBlock> ocr = ocr_text_blocks_quiet(pdf, page, dpi);
  if (!ocr.empty()) return {merge_split_emails(ocr), false};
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
