/*
 * Decodes image bytes into packed 8-bit grey or RGB samples, and builds a PDF out of already
 * encoded images, one per page. Decoding has two stages: a thin function makes a MuPDF pixmap
 * under fz_try, then C++ code copies its samples out while a handle owns the pixmap. Failures
 * cross from MuPDF as a message in a caller's buffer plus a null, negative or non-zero result,
 * which the public functions turn into EngineError. The PDF object keeps the context of the thread
 * that constructed it, so it must be used and destroyed on that thread.
 */
#include "engine/image_pdf.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cstdio>

#include "engine/fz_handle.h"
#include "engine/limits.h"
#include "engine/mupdf_context.h"
#include "engine/pdf_image_page.h"
#include "engine_types/errors.h"

namespace velloran::engine {

namespace {

// --- MuPDF calls: each fz_try lives here, with no C++ destructors in scope. ---

// Loads the image (or a TIFF's frame) as a grey or RGB pixmap, alpha kept.
fz_pixmap* load_pixmap_raw(fz_context* ctx, const unsigned char* data, size_t len, int tiff_frame, char* err,
                           size_t n) {
  // All four start null and are marked with fz_var because they change inside fz_try and are read
  // after a possible longjmp. The drops below accept null, so a failure at any step releases just
  // what had been made.
  fz_buffer* buf = nullptr;
  fz_image* image = nullptr;
  fz_pixmap* pix = nullptr;
  fz_pixmap* out = nullptr;
  fz_var(buf);
  fz_var(image);
  fz_var(pix);
  fz_var(out);
  fz_try(ctx) {
    // Frame 0 is a real frame, so a negative number is what selects the general decoder.
    if (tiff_frame >= 0) {
      pix = fz_load_tiff_subimage(ctx, data, len, tiff_frame);
    } else {
      buf = fz_new_buffer_from_copied_data(ctx, data, len);
      image = fz_new_image_from_buffer(ctx, buf);
      // The header states the size; refuse before anything is unpacked.
      if (static_cast<int64_t>(image->w) * image->h > kMaxRasterPixels) {
        // Worded as too_large_text words it; no C++ object may live across fz_throw.
        fz_throw(ctx, FZ_ERROR_GENERIC,
                 "The image is too large: %d \u00d7 %d pixels, and at most %d million pixels can be converted.",
                 image->w, image->h, static_cast<int>(kMaxRasterPixels / 1'000'000));
      }
      // Reached only within the pixel budget: 15000 × 10000 is exactly 150,000,000 and passes. The
      // product above is taken in 64 bits because 50000 × 50000, 2.5 billion, would overflow an
      // int.
      pix = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
    }
    // A pixmap without a colourspace counts as neither grey nor RGB, so it takes the conversion
    // branch too. The final 1 there keeps the alpha for from_pixmap to handle.
    fz_colorspace* cs = fz_pixmap_colorspace(ctx, pix);
    const bool grey = cs && fz_colorspace_is_gray(ctx, cs);
    const bool rgb = cs && fz_colorspace_is_rgb(ctx, cs);
    if (!(grey || rgb)) {
      out = fz_convert_pixmap(ctx, pix, fz_device_rgb(ctx), nullptr, nullptr, fz_default_color_params, 1);
    } else {
      // Takes a second reference, so dropping `pix` below leaves `out` alive. In either branch the
      // caller owns one reference.
      out = fz_keep_pixmap(ctx, pix);
    }
  }
  fz_always(ctx) {
    fz_drop_pixmap(ctx, pix);
    fz_drop_image(ctx, image);
    fz_drop_buffer(ctx, buf);
  }
  fz_catch(ctx) {
    std::snprintf(err, n, "%s", fz_caught_message(ctx));
    out = nullptr;
  }
  return out;
}

int tiff_count_raw(fz_context* ctx, const unsigned char* data, size_t len, char* err, size_t n) {
  int count = -1;
  // Set to -1 on failure, so a count of zero stays distinct from an error.
  fz_var(count);
  fz_try(ctx) { count = fz_load_tiff_subimage_count(ctx, data, len); }
  fz_catch(ctx) {
    std::snprintf(err, n, "%s", fz_caught_message(ctx));
    count = -1;
  }
  return count;
}

// The pixmap's samples as 8-bit grey or RGB. MuPDF keeps colours with alpha
// premultiplied, so they are divided back before the alpha is dropped.
DecodedImage from_pixmap(fz_context* ctx, fz_pixmap* pix) {
  DecodedImage f;
  f.width = fz_pixmap_width(ctx, pix);
  f.height = fz_pixmap_height(ctx, pix);
  // Grey with alpha has n = 2, so colours = 1, yet it is written as three components.
  const int n = fz_pixmap_components(ctx, pix);  // colour components and alpha
  const int alpha = fz_pixmap_alpha(ctx, pix);
  const int colours = n - alpha;
  f.components = alpha ? 3 : colours;
  const unsigned char* samples = fz_pixmap_samples(ctx, pix);
  // Rows are found by stride, which may be wider than the pixels need; the output has no such
  // padding.
  const size_t stride = static_cast<size_t>(fz_pixmap_stride(ctx, pix));
  f.samples.resize(static_cast<size_t>(f.width) * static_cast<size_t>(f.height) * static_cast<size_t>(f.components));
  uint8_t* out = f.samples.data();
  for (int y = 0; y < f.height; ++y) {
    const unsigned char* p = samples + stride * static_cast<size_t>(y);
    for (int x = 0; x < f.width; ++x, p += n) {
      if (!alpha) {
        for (int c = 0; c < colours; ++c) *out++ = p[c];
        continue;
      }
      // A stored 64 under alpha 128 becomes 64 * 255 / 128 = 127. Zero alpha gives black rather
      // than a division by zero, and the minimum caps a value stored above its alpha.
      const unsigned a = p[colours];
      auto unpremultiply = [a](unsigned v) { return static_cast<uint8_t>(a == 0 ? 0 : std::min(255u, v * 255 / a)); };
      // A single grey value is repeated into R, G and B.
      for (int c = 0; c < 3; ++c) *out++ = unpremultiply(p[colours == 1 ? 0 : c]);
    }
  }
  return f;
}

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

int tiff_frame_count(const std::string& bytes) {
  char err[512] = {0};
  const int count = tiff_count_raw(mupdf_context(), bytes_of(bytes), bytes.size(), err, sizeof err);
  if (count < 0) throw EngineError(err);
  return count;
}

DecodedImage decode_image(const std::string& bytes, int tiff_frame) {
  fz_context* ctx = mupdf_context();
  char err[512] = {0};
  // The handle takes over the reference, so the pixmap is dropped even if allocating the samples
  // throws.
  PixmapHandle pix(ctx, load_pixmap_raw(ctx, bytes_of(bytes), bytes.size(), tiff_frame, err, sizeof err));
  if (!pix) throw EngineError(err);
  return from_pixmap(ctx, pix.get());
}

ImagePdf::ImagePdf() : ctx_(mupdf_context()), doc_(nullptr) {
  char err[512] = {0};
  doc_ = new_pdf_document(ctx_, err, sizeof err);
  // The destructor does not run when a constructor throws, and here there is no document to drop.
  if (!doc_) throw EngineError(err);
}

ImagePdf::~ImagePdf() { pdf_drop_document(ctx_, doc_); }

void ImagePdf::add_page(const ImageStream& image, float page_w, float page_h, float x, float y, float w, float h) {
  char err[512] = {0};
  if (append_image_page(ctx_, doc_, image, page_w, page_h, x, y, w, h, err, sizeof err) != 0) throw EngineError(err);
}

void ImagePdf::save(const std::filesystem::path& path) {
  char err[512] = {0};
  if (save_pdf(ctx_, doc_, path.c_str(), err, sizeof err) != 0) throw EngineError(err);
}

}  // namespace velloran::engine
