/*
 * Reads the text layer of a PDF through MuPDF, either as normalised strings or as single
 * characters with their boxes. Whole-document text is gathered into one buffer under the render
 * lock, copied into a string, then normalised after the lock is released; the single-page path
 * returns characters exactly as MuPDF reports them, without normalising. The helpers that touch
 * MuPDF's error frames hand back a return code and a message, and their callers turn these into
 * EngineError once the frames are closed.
 */
#include "engine/document_text.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cstdio>

#include "common/text.h"
#include "common/unicode.h"
#include "engine/fz_handle.h"
#include "engine/mupdf_context.h"
#include "engine/pdf_render.h"
#include "engine_types/errors.h"

namespace velloran::engine {

namespace {

// Every page's text, pages separated by `separator`, into `out` (a buffer
// the caller drops). Returns 0, or -1 with the message in `err`. No C++
// object lives across the MuPDF error frames.
int read_all_text(fz_context* ctx, const char* path, char separator, fz_buffer** out, char* err, size_t errlen) {
  pdf_document* doc = nullptr;
  fz_page* page = nullptr;
  fz_stext_page* text = nullptr;
  fz_buffer* page_text = nullptr;
  fz_buffer* all = nullptr;
  int rc = 0;
  // MuPDF unwinds errors with longjmp, so locals changed inside fz_try and read afterwards need
  // fz_var, or their values could be stale in the cleanup.
  fz_var(doc);
  fz_var(page);
  fz_var(text);
  fz_var(page_text);
  fz_var(all);
  fz_try(ctx) {
    doc = open_pdf_checked(ctx, path);
    all = fz_new_buffer(ctx, 4096);
    const int count = plausible_page_count(ctx, doc);
    for (int i = 0; i < count; ++i) {
      page = fz_load_page(ctx, &doc->super, i);
      text = fz_new_stext_page_from_page(ctx, page, nullptr);
      page_text = fz_new_buffer_from_stext_page(ctx, text);
      // The separator goes before each page but the first, so three pages get two separators, and
      // a blank page still leaves its own behind.
      if (i) fz_append_byte(ctx, all, separator);
      fz_append_buffer(ctx, all, page_text);
      fz_drop_buffer(ctx, page_text);
      // Each pointer is cleared once dropped because fz_always drops them again; a stale one would
      // be freed twice if a later page failed.
      page_text = nullptr;
      fz_drop_stext_page(ctx, text);
      text = nullptr;
      fz_drop_page(ctx, page);
      page = nullptr;
    }
  }
  fz_always(ctx) {
    fz_drop_buffer(ctx, page_text);
    fz_drop_stext_page(ctx, text);
    fz_drop_page(ctx, page);
    pdf_drop_document(ctx, doc);
  }
  fz_catch(ctx) {
    // The buffer is dropped only on failure; on success it passes to the caller through `out`.
    fz_drop_buffer(ctx, all);
    all = nullptr;
    const char* message = fz_caught_message(ctx);
    snprintf(err, errlen, "%s", message ? message : "unreadable PDF");
    rc = -1;
  }
  *out = all;
  return rc;
}

// Loads the page's structured text into *out. Returns 1 when the page is
// out of range, 0 on success, -1 with the message in `err`.
int load_stext_raw(fz_context* ctx, const char* path, int index, fz_stext_page** out, fz_rect* bounds, char* err,
                   size_t n) {
  pdf_document* doc = nullptr;
  fz_page* page = nullptr;
  int rc = 0;
  fz_var(rc);
  fz_var(doc);
  fz_var(page);
  fz_try(ctx) {
    doc = open_pdf_shared(ctx, path);
    if (index < 0 || index >= plausible_page_count(ctx, doc)) {
      rc = 1;
    } else {
      page = fz_load_page(ctx, (fz_document*)doc, index);
      *bounds = fz_bound_page(ctx, page);
      // Whitespace stays as the PDF has it, and MuPDF adds no spaces of its own for gaps between
      // glyphs, so the characters listed come from the page itself.
      fz_stext_options opts = {FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_INHIBIT_SPACES, 0};
      *out = fz_new_stext_page_from_page(ctx, page, &opts);
    }
  }
  fz_always(ctx) {
    fz_drop_page(ctx, page);
    pdf_drop_document(ctx, doc);
  }
  fz_catch(ctx) {
    std::snprintf(err, n, "%s", fz_caught_message(ctx));
    rc = -1;
  }
  return rc;
}

}  // namespace

// `page_number` counts from 1. A page out of range gives nullopt, a read failure throws
// EngineError, and a page without text gives an empty list.
std::optional<std::vector<PageChar>> page_characters(const std::filesystem::path& pdf, int page_number) {
  fz_context* ctx = mupdf_context();
  StextPageHandle text(ctx);
  fz_rect bounds{};
  char err[512] = {0};
  const int rc = load_stext_raw(ctx, pdf.c_str(), page_number - 1, text.out(), &bounds, err, sizeof err);
  if (rc == 1) return std::nullopt;
  if (rc < 0) throw EngineError(err);
  std::vector<PageChar> chars;
  for (fz_stext_block* block = text.get()->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
      for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
        // The quad's enclosing rectangle is shifted so that the page's top left corner is the
        // origin: with bounds starting at x 10, a character at x 82 is reported at 72.
        const fz_rect r = fz_rect_from_quad(ch->quad);
        chars.push_back(
            {static_cast<char32_t>(ch->c), r.x0 - bounds.x0, r.y0 - bounds.y0, r.x1 - bounds.x0, r.y1 - bounds.y0});
      }
    }
  }
  return chars;
}

std::string normalise_text(const std::string& text) {
  const std::u32string chars = utf8_decode(nfkc(text));
  std::u32string kept;
  kept.reserve(chars.size());
  bool blank = false;
  for (char32_t c : chars) {
    // Whitespace is tested before control characters because tab and newline are both; dropped as
    // controls, they would join the words on either side.
    const bool space = c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v' || c == 0x85 ||
                       c == 0xA0 || c == 0x2028 || c == 0x2029 || c == 0x3000 || (c >= 0x2000 && c <= 0x200A) ||
                       c == 0x1680 || c == 0x202F || c == 0x205F;
    if (space) {
      // A run of whitespace is only remembered here and written as one space before the next kept
      // character, so leading and trailing runs vanish: "  a\t\n b " becomes "a b".
      blank = !kept.empty();
      continue;
    }
    if (is_control_or_format(c)) continue;
    if (blank) kept.push_back(U' ');
    blank = false;
    kept.push_back(c);
  }
  return utf8_encode(kept);
}

namespace {

std::string raw_text(const std::filesystem::path& pdf, char separator) {
  fz_context* ctx = mupdf_context();
  FzHandle<fz_buffer, fz_drop_buffer> buffer(ctx);
  char err[512] = {0};
  int rc;
  {
    RenderLockGuard lock;
    rc = read_all_text(ctx, pdf.c_str(), separator, buffer.out(), err, sizeof err);
  }
  if (rc < 0) throw EngineError(std::string("Cannot read the text of ") + pdf.filename().string() + ": " + err);
  unsigned char* data = nullptr;
  const size_t len = fz_buffer_storage(ctx, buffer.get(), &data);
  // The data belongs to the buffer, so it is copied by explicit length before the handle goes out
  // of scope.
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

// Parting pages with a space keeps the last word of one page from running into the first word of
// the next.
std::string normalised_text(const std::filesystem::path& pdf) { return normalise_text(raw_text(pdf, ' ')); }

std::vector<std::string> normalised_page_texts(const std::filesystem::path& pdf) {
  // Pages are parted by a record separator, a control character that
  // normalisation drops anyway, so no page's own text can move the parting.
  const std::string all = raw_text(pdf, '\x1e');
  std::vector<std::string> pages;
  size_t start = 0;
  for (;;) {
    const size_t end = all.find('\x1e', start);
    // The last piece has no separator after it and runs to the end; "A", a blank page and "B" give
    // three entries, the middle one empty.
    pages.push_back(normalise_text(all.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return pages;
}

}  // namespace velloran::engine
