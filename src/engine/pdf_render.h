// The process-wide page renderer: the one place a PDF page becomes pixels.
//
// Every render takes the process-wide render lock, so renders from
// detection, OCR, review, previews and redaction never overlap, and appends
// ENTER, OPEN, LOAD_PAGE, RENDER, TO_IMAGE and DONE lines to render.log
// (each flushed and synced) so that a crash inside the renderer leaves the
// last attempted page on disk. VELLORAN_RENDER_LOCK_DISABLED=1 (read on
// every call) makes the lock a no-op.
//
// Pixel space: a page rendered at DPI d is scaled by d / 72 and its size is
// the page size in points times the scale, rounded to the nearest pixel (an
// A4 page at 300 dpi is exactly 2480 x 3508). A page too large for the pixel
// budget keeps that pixel space but is drawn at a lower resolution.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velloran::engine {

// An 8-bit RGB image, rows top to bottom, no padding between rows.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3
};

// The render lock's holder: locks the process-wide mutex unless the lock is
// disabled by the environment at the moment it is taken. Non-re-entrant.
class RenderLockGuard {
 public:
  RenderLockGuard();
  ~RenderLockGuard();
  RenderLockGuard(const RenderLockGuard&) = delete;
  RenderLockGuard& operator=(const RenderLockGuard&) = delete;

 private:
  bool held_ = false;
};

// What a render of a page at a dpi is: the page's size in pixels at that
// dpi — the pixel space its boxes and words are given in — and the dpi its
// raster was drawn at: the one asked for, or lower for a page too large for
// the pixel budget (engine/limits.h), whose raster is then smaller than the
// page's pixel size by drawn_dpi / dpi.
struct PageRaster {
  int64_t width = 0;
  int64_t height = 0;
  int drawn_dpi = 0;
};

// Renders page `page_number` (from 1) at `dpi`, or lower as above, into
// `out`, reusing its memory. Throws EngineError (page out of range,
// unreadable file, a page too large even at the lowest resolution).
PageRaster render_pdf_page(const std::filesystem::path& pdf, int page_number, int dpi, RgbImage& out);
RgbImage render_pdf_page(const std::filesystem::path& pdf, int page_number, int dpi);

// The same without drawing, through the same entry (lock and log) and the
// same size rule.
PageRaster measure_pdf_page(const std::filesystem::path& pdf, int page_number, int dpi);

// Page count through the PDF reader, without the render lock. Throws
// EngineError for an unreadable, damaged or password-protected file.
int count_pdf_pages(const std::filesystem::path& pdf);

// The pages of a PDF as the reader finds them. A file whose cross-reference
// table was broken (a download cut short, say) is repaired on opening; the
// repair keeps the page count its page tree states, but a page whose object
// was lost reads as nothing at all. `unreadable` lists those pages (from 1);
// it is empty for a file that needed no repair.
struct PdfPages {
  int count = 0;
  bool repaired = false;
  std::vector<int> unreadable;
};
// Throws EngineError for an unreadable, damaged or password-protected file.
PdfPages survey_pdf_pages(const std::filesystem::path& pdf);

// The file render.log is written to.
std::filesystem::path render_log_path();
// Where render.log is kept from now on (~/.velloran until set). The log is
// one file for the process: the last folder set wins.
void set_render_log_folder(const std::filesystem::path& folder);

// How encode_png stores the pixels. kSmallest keeps every pixel exactly and
// picks the smallest lossless form the image allows: 8-bit grey when every
// pixel is grey (a text page: a third of the data), an 8-bit palette when it
// holds at most 256 colours, else RGB. kRgb always writes RGB.
enum class PngForm { kSmallest, kRgb };

// Encodes an RGB image as PNG, quickly (renders are written often): zlib
// level 1 for RGB, level 4 for the smaller grey and palette data, no row
// filters.
std::string encode_png(const RgbImage& image, PngForm form = PngForm::kSmallest);

}  // namespace velloran::engine
