#include "engine/pdf_render.h"

#include <fcntl.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <png.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/env.h"
#include "engine/fz_handle.h"
#include "engine/limits.h"
#include "engine/mupdf_context.h"
#include "engine_types/errors.h"

namespace velloran::engine {

namespace fs = std::filesystem;

namespace {

std::mutex g_render_lock;

bool render_lock_disabled() {
  auto v = env_get("VELLORAN_RENDER_LOCK_DISABLED");
  return v && *v == "1";
}

// --- render.log ---

// The folder the log is kept in: set once by the service container from its
// workspace (the log sits beside it), ~/.velloran until then.
std::mutex g_log_folder_mu;
std::optional<fs::path> g_log_folder;

fs::path resolve_render_log_path() {
  std::lock_guard<std::mutex> lock(g_log_folder_mu);
  return (g_log_folder ? *g_log_folder : velloran_home()) / "render.log";
}

class RenderLog {
 public:
  static RenderLog& instance() {
    static RenderLog log;
    return log;
  }
  fs::path path() {
    std::lock_guard<std::mutex> lock(mu_);
    reopen_if_moved_locked();
    return path_;
  }
  // One line, written, flushed and synced before the render goes on. Any
  // failure to log is ignored: the log must never stop a render.
  void line(const char* action, int page, const std::string& pdf, double scale = -1) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    double t = std::chrono::duration<double>(now).count();
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(3);
    s << t << " tid=" << std::this_thread::get_id() << ' ' << action << " page=" << page << ' ' << pdf;
    if (scale >= 0) s << " scale=" << scale;
    s << '\n';
    std::string text = s.str();
    std::lock_guard<std::mutex> lock(mu_);
    reopen_if_moved_locked();
    if (fd_ < 0) return;
    if (::write(fd_, text.data(), text.size()) < 0) return;
    ::fsync(fd_);
  }

 private:
  RenderLog() = default;
  void reopen_if_moved_locked() {
    fs::path wanted = resolve_render_log_path();
    if (fd_ >= 0 && wanted == path_) return;
    if (fd_ >= 0) ::close(fd_);
    path_ = wanted;
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  std::mutex mu_;
  fs::path path_;
  int fd_ = -1;
};

// --- MuPDF calls: each fz_try lives here, with no C++ destructors in scope. ---

void copy_message(fz_context* ctx, char* err, size_t n) { std::snprintf(err, n, "%s", fz_caught_message(ctx)); }

// 1 when page `index`'s object is a dictionary (it survived the repair).
char page_object_present(fz_context* ctx, pdf_document* doc, int index) {
  volatile char present = 0;
  fz_try(ctx) { present = pdf_is_dict(ctx, pdf_lookup_page_obj(ctx, doc, index)) ? 1 : 0; }
  fz_catch(ctx) { present = 0; }
  return present;
}

// Counts the pages and, in a repaired file, marks in `readable` (sized by
// the caller after a first call with it null) which page objects survived.
int survey_pages_raw(fz_context* ctx, const char* path, int* repaired, char* readable, int readable_len, char* err,
                     size_t errlen) {
  pdf_document* doc = nullptr;
  volatile int count = -1;
  fz_var(doc);
  fz_try(ctx) {
    doc = open_pdf_checked(ctx, path);
    count = plausible_page_count(ctx, doc);
    *repaired = pdf_was_repaired(ctx, doc);
    for (int i = 0; readable && *repaired && i < count && i < readable_len; ++i)
      readable[i] = page_object_present(ctx, doc, i);
  }
  fz_always(ctx) { pdf_drop_document(ctx, doc); }
  fz_catch(ctx) {
    copy_message(ctx, err, errlen);
    count = -1;
  }
  return count;
}

struct RenderSteps {
  void (*log)(void* self, const char* action, double scale) noexcept;
  void* self;
};

// Opens the document and loads the page; on success the caller owns both.
int open_page_raw(fz_context* ctx, const char* path, int index, pdf_document** doc_out, fz_page** page_out,
                  fz_rect* bounds, const RenderSteps* steps, char* err, size_t errlen) {
  pdf_document* doc = nullptr;
  fz_page* page = nullptr;
  int rc = 0;
  fz_var(doc);
  fz_var(page);
  fz_try(ctx) {
    steps->log(steps->self, "OPEN", -1);
    doc = open_pdf_shared(ctx, path);
    int count = plausible_page_count(ctx, doc);
    if (index < 0 || index >= count) fz_throw(ctx, FZ_ERROR_GENERIC, "page %d is out of range 1..%d", index + 1, count);
    steps->log(steps->self, "LOAD_PAGE", -1);
    page = fz_load_page(ctx, (fz_document*)doc, index);
    *bounds = fz_bound_page(ctx, page);
  }
  fz_catch(ctx) {
    fz_drop_page(ctx, page);
    pdf_drop_document(ctx, doc);
    page = nullptr;
    doc = nullptr;
    copy_message(ctx, err, errlen);
    rc = -1;
  }
  *doc_out = doc;
  *page_out = page;
  return rc;
}

// Draws the page into `samples` (width * height * 3 bytes) at `scale`.
int draw_raw(fz_context* ctx, fz_page* page, fz_rect b, float scale, int w, int h, unsigned char* samples,
             const RenderSteps* steps, char* err, size_t errlen) {
  fz_pixmap* pix = nullptr;
  fz_device* dev = nullptr;
  int rc = 0;
  fz_var(pix);
  fz_var(dev);
  fz_try(ctx) {
    fz_irect area = {0, 0, w, h};
    pix = fz_new_pixmap_with_bbox_and_data(ctx, fz_device_rgb(ctx), area, nullptr, 0, samples);
    fz_clear_pixmap_with_value(ctx, pix, 255);
    // Points to pixels: the page's own origin moved to (0, 0), then scaled.
    fz_matrix ctm = fz_concat(fz_translate(-b.x0, -b.y0), fz_scale(scale, scale));
    steps->log(steps->self, "RENDER", scale);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    fz_run_page(ctx, page, dev, ctm, nullptr);
    fz_close_device(ctx, dev);
    steps->log(steps->self, "TO_IMAGE", -1);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    fz_drop_pixmap(ctx, pix);
  }
  fz_catch(ctx) {
    copy_message(ctx, err, errlen);
    rc = -1;
  }
  return rc;
}

struct LogContext {
  int page;
  std::string pdf;
};

// Called from inside MuPDF's error frames: it must never throw.
void log_step(void* self, const char* action, double scale) noexcept {
  try {
    auto* c = static_cast<LogContext*>(self);
    RenderLog::instance().line(action, c->page, c->pdf, scale);
  } catch (...) {
    // the log never stops a render
  }
}

// For what opens and loads a page without drawing it.
void no_log(void*, const char*, double) noexcept {}

}  // namespace

// The pages reachable from the root of the page tree, each node visited at
// most once. Raises (inside the caller's fz_try) when a node is met twice (a
// loop) or the walk passes `cap` nodes.
static int reachable_pages(fz_context* ctx, pdf_document* doc, int cap) {
  pdf_obj** stack = nullptr;
  pdf_obj** marked = nullptr;
  int marks = 0, pages = 0, top = 0;
  fz_var(stack);
  fz_var(marked);
  fz_var(marks);
  fz_var(pages);
  fz_var(top);
  fz_try(ctx) {
    stack = static_cast<pdf_obj**>(fz_malloc(ctx, sizeof(pdf_obj*) * (static_cast<size_t>(cap) + 1)));
    marked = static_cast<pdf_obj**>(fz_malloc(ctx, sizeof(pdf_obj*) * (static_cast<size_t>(cap) + 1)));
    pdf_obj* root = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Pages");
    if (root) stack[top++] = root;
    while (top > 0) {
      pdf_obj* node = stack[--top];
      if (marks >= cap) fz_throw(ctx, FZ_ERROR_GENERIC, "its page tree holds more than %d entries", cap);
      if (pdf_mark_obj(ctx, node)) fz_throw(ctx, FZ_ERROR_GENERIC, "its page tree loops back on itself");
      marked[marks++] = node;
      pdf_obj* kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
      if (!pdf_is_array(ctx, kids) || pdf_name_eq(ctx, pdf_dict_get(ctx, node, PDF_NAME(Type)), PDF_NAME(Page))) {
        ++pages;
        continue;
      }
      for (int i = pdf_array_len(ctx, kids) - 1; i >= 0; --i) {
        if (top >= cap) fz_throw(ctx, FZ_ERROR_GENERIC, "its page tree holds more than %d entries", cap);
        stack[top++] = pdf_array_get(ctx, kids, i);
      }
    }
  }
  fz_always(ctx) {
    for (int i = 0; i < marks; ++i) pdf_unmark_obj(ctx, marked[i]);
    fz_free(ctx, stack);
    fz_free(ctx, marked);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return pages;
}

// The page count a file claims, checked where it cannot be true: every page
// is an object of its own, so a count beyond the file's objects is a lie
// (one claiming two billion pages would have every loop over its pages spin
// for ever). Such a tree is walked and its reachable pages counted instead.
int plausible_page_count(fz_context* ctx, pdf_document* doc) {
  const int claimed = pdf_count_pages(ctx, doc);
  const int objects = pdf_xref_len(ctx, doc);
  if (claimed >= 0 && claimed <= objects) return claimed;
  return reachable_pages(ctx, doc, objects + 1);
}

RenderLockGuard::RenderLockGuard() {
  if (render_lock_disabled()) return;
  g_render_lock.lock();
  held_ = true;
}

RenderLockGuard::~RenderLockGuard() {
  if (held_) g_render_lock.unlock();
}

namespace {

// One page through the render entry: ENTER, the lock, OPEN and LOAD_PAGE,
// the page's pixel size at `dpi` by the one size rule and the resolution it
// is drawn at within the pixel budget, then `draw` (which may do nothing),
// the page and document closed, DONE. `draw(ctx, page, bounds, scale,
// width, height, steps, err, n)` gets the drawn scale and raster size and
// returns 0 or -1 with `err` filled. Answers the page's size at `dpi` and
// the drawn resolution. Only a page that is drawn is written to the render
// log (`logged`): a measure opens and loads the page as the text reader
// does, and four synced lines per page would cost detection more than
// reading the page.
template <class Draw>
PageRaster run_page(const fs::path& pdf, int page_number, int dpi, bool logged, Draw&& draw) {
  LogContext log{page_number, pdf.string()};
  RenderSteps steps{logged ? &log_step : &no_log, &log};
  if (logged) RenderLog::instance().line("ENTER", page_number, log.pdf);
  char err[512] = {0};
  int rc = 0;
  PageRaster raster;
  {
    RenderLockGuard lock;
    fz_context* ctx = mupdf_context();
    // DONE is logged on every way out, after the page and document are closed.
    struct Done {
      const RenderSteps& steps;
      ~Done() { steps.log(steps.self, "DONE", -1); }
    } done{steps};
    PdfDocumentHandle doc(ctx);
    PageHandle page(ctx);
    fz_rect bounds{};
    rc = open_page_raw(ctx, log.pdf.c_str(), page_number - 1, doc.out(), page.out(), &bounds, &steps, err, sizeof err);
    if (rc == 0) {
      // A side beyond 10^15 pixels is kept at that (absurd either way) so
      // the rounding stays defined.
      const auto size_at = [&bounds](int d) {
        const double scale = d / 72.0;
        const auto side = [](double v) { return std::llround(std::min(v, 1e15)); };
        return std::pair<int64_t, int64_t>{side((bounds.x1 - bounds.x0) * scale),
                                           side((bounds.y1 - bounds.y0) * scale)};
      };
      const auto [w, h] = size_at(dpi);
      if (w < 1 || h < 1) throw EngineError("the page has no usable size");
      const int drawn = drawn_dpi(w, h, dpi);
      if (drawn == 0) {
        const auto [min_w, min_h] = size_at(kMinDrawnDpi);
        throw EngineError(
            too_large_text("Page " + std::to_string(page_number) + " at " + std::to_string(kMinDrawnDpi) + " dpi",
                           min_w, min_h, "drawn"));
      }
      const auto [dw, dh] = size_at(drawn);
      raster = {w, h, drawn};
      rc = draw(ctx, page.get(), bounds, static_cast<float>(drawn / 72.0), static_cast<int>(std::max<int64_t>(1, dw)),
                static_cast<int>(std::max<int64_t>(1, dh)), &steps, err, sizeof err);
    }
  }
  if (rc != 0) throw EngineError(err);
  return raster;
}

}  // namespace

PageRaster render_pdf_page(const fs::path& pdf, int page_number, int dpi, RgbImage& out) {
  return run_page(pdf, page_number, dpi, true,
                  [&out](fz_context* ctx, fz_page* page, fz_rect bounds, float scale, int w, int h,
                         const RenderSteps* steps, char* err, size_t n) {
                    out.width = w;
                    out.height = h;
                    out.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
                    return draw_raw(ctx, page, bounds, scale, w, h, out.pixels.data(), steps, err, n);
                  });
}

RgbImage render_pdf_page(const fs::path& pdf, int page_number, int dpi) {
  RgbImage image;
  render_pdf_page(pdf, page_number, dpi, image);
  return image;
}

PageRaster measure_pdf_page(const fs::path& pdf, int page_number, int dpi) {
  return run_page(pdf, page_number, dpi, false,
                  [](fz_context*, fz_page*, fz_rect, float, int, int, const RenderSteps*, char*, size_t) { return 0; });
}

int count_pdf_pages(const fs::path& pdf) {
  char err[512] = {0};
  int repaired = 0;
  int n = survey_pages_raw(mupdf_context(), pdf.c_str(), &repaired, nullptr, 0, err, sizeof err);
  if (n < 0) throw EngineError(err);
  return n;
}

PdfPages survey_pdf_pages(const fs::path& pdf) {
  char err[512] = {0};
  int repaired = 0;
  PdfPages out;
  out.count = survey_pages_raw(mupdf_context(), pdf.c_str(), &repaired, nullptr, 0, err, sizeof err);
  if (out.count < 0) throw EngineError(err);
  out.repaired = repaired != 0;
  if (!out.repaired || out.count == 0) return out;
  std::vector<char> readable(static_cast<size_t>(out.count), 1);
  int again = survey_pages_raw(mupdf_context(), pdf.c_str(), &repaired, readable.data(), out.count, err, sizeof err);
  if (again < 0) throw EngineError(err);
  for (int i = 0; i < out.count; ++i)
    if (!readable[static_cast<size_t>(i)]) out.unreadable.push_back(i + 1);
  return out;
}

fs::path render_log_path() { return RenderLog::instance().path(); }

void set_render_log_folder(const fs::path& folder) {
  std::lock_guard<std::mutex> lock(g_log_folder_mu);
  g_log_folder = folder;
}

namespace {

// How the pixels will be written: grey, a palette of at most 256 colours
// (with each colour's index), or RGB.
struct PngLayout {
  int colour_type = PNG_COLOR_TYPE_RGB;
  std::vector<png_color> palette;
  // Open-addressed colour → index table for palette images; a slot holds
  // the colour + 1 (0 is empty) and its index.
  std::vector<uint32_t> keys;
  std::vector<uint8_t> index;

  uint8_t palette_index(uint32_t rgb) const {
    size_t slot = (rgb * 2654435761u) & (keys.size() - 1);
    while (keys[slot] != rgb + 1) slot = (slot + 1) & (keys.size() - 1);
    return index[slot];
  }
};

PngLayout choose_layout(const RgbImage& image) {
  PngLayout layout;
  const uint8_t* p = image.pixels.data();
  const size_t n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  bool grey = true;
  for (size_t i = 0; i < n && grey; ++i) grey = p[3 * i] == p[3 * i + 1] && p[3 * i] == p[3 * i + 2];
  if (grey) {
    layout.colour_type = PNG_COLOR_TYPE_GRAY;
    return layout;
  }
  layout.keys.assign(1024, 0);
  layout.index.assign(1024, 0);
  uint32_t last = 0xffffffffu;  // runs of one colour are the common case: skip the lookup
  for (size_t i = 0; i < n; ++i) {
    const uint32_t rgb = (uint32_t{p[3 * i]} << 16) | (uint32_t{p[3 * i + 1]} << 8) | p[3 * i + 2];
    if (rgb == last) continue;
    last = rgb;
    size_t slot = (rgb * 2654435761u) & 1023u;
    while (layout.keys[slot] != 0 && layout.keys[slot] != rgb + 1) slot = (slot + 1) & 1023u;
    if (layout.keys[slot] != 0) continue;
    if (layout.palette.size() == 256) {  // too many colours: RGB
      layout.palette.clear();
      layout.keys.clear();
      layout.index.clear();
      return layout;
    }
    layout.keys[slot] = rgb + 1;
    layout.index[slot] = static_cast<uint8_t>(layout.palette.size());
    layout.palette.push_back({p[3 * i], p[3 * i + 1], p[3 * i + 2]});
  }
  layout.colour_type = PNG_COLOR_TYPE_PALETTE;
  return layout;
}

}  // namespace

int drawn_dpi(int64_t width, int64_t height, int dpi) {
  // In doubles: the sides of an absurd page would overflow their product.
  const double area = static_cast<double>(width) * static_cast<double>(height);
  if (area <= static_cast<double>(kMaxRasterPixels)) return dpi;
  // A side at a lower resolution, rounded up with a pixel to spare for the
  // render's own rounding of the page's size in points.
  const auto fits = [&](int d) {
    const int64_t w = (width * d + dpi - 1) / dpi + 1;
    const int64_t h = (height * d + dpi - 1) / dpi + 1;
    return w * h <= kMaxRasterPixels;
  };
  int d = static_cast<int>(dpi * std::sqrt(static_cast<double>(kMaxRasterPixels) / area));
  d = std::min(d, dpi - 1);
  while (d >= kMinDrawnDpi && !fits(d)) --d;
  return d >= kMinDrawnDpi ? d : 0;
}

std::string too_large_text(const std::string& what, int64_t width, int64_t height, const std::string& done) {
  return what + " is too large: " + std::to_string(width) + " \u00d7 " + std::to_string(height) +
         " pixels, and at most " + std::to_string(kMaxRasterPixels / 1'000'000) + " million pixels can be " + done +
         ".";
}

std::string encode_png(const RgbImage& image, PngForm form) {
  const PngLayout layout = form == PngForm::kRgb ? PngLayout{} : choose_layout(image);
  const bool rgb = layout.colour_type == PNG_COLOR_TYPE_RGB;
  std::vector<uint8_t> row(rgb ? 0 : static_cast<size_t>(image.width));
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    throw EngineError("PNG encoder unavailable");
  }
  // libpng reports errors by longjmp; everything with a destructor (`out`,
  // `row`, `layout`) is created before this point and only written to, never
  // resized, between here and the end of the encoding (`out` grows only in
  // the write callback, which turns its own failure into a libpng error).
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw EngineError("PNG encoding failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        // No C++ exception may cross libpng's frames: a failed append becomes
        // a libpng error, raised once the handler is left (a longjmp out of
        // a catch handler would never end the exception).
        bool failed = false;
        try {
          static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
        } catch (...) {
          failed = true;
        }
        if (failed) png_error(p, "out of memory");
      },
      nullptr);
  png_set_IHDR(png, info, image.width, image.height, 8, layout.colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (layout.colour_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
  }
  // Measured on 300-dpi A4 text pages (make bench): RGB at level 1 without
  // row filters is the fast baseline; a third of the data (grey) affords
  // level 4 and still encodes faster than that baseline, at about half the
  // bytes. Row filters did not pay on antialiased text at these levels.
  png_set_compression_level(png, rgb ? 1 : 4);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_write_info(png, info);
  const size_t stride = static_cast<size_t>(image.width) * 3;
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* src = image.pixels.data() + stride * static_cast<size_t>(y);
    if (rgb) {
      png_write_row(png, const_cast<png_bytep>(src));
      continue;
    }
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* px = src + 3 * x;
      row[static_cast<size_t>(x)] =
          layout.colour_type == PNG_COLOR_TYPE_GRAY
              ? px[0]
              : layout.palette_index((uint32_t{px[0]} << 16) | (uint32_t{px[1]} << 8) | px[2]);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace velloran::engine
