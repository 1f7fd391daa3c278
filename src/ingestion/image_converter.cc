#include "ingestion/image_converter.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/log.h"
#include "engine/mupdf_context.h"
#include "engine/pdf_image_page.h"
#include "ingestion/folder_survey.h"

namespace velloran::ingestion {

namespace fs = std::filesystem;

namespace {

struct Frame {
  int width = 0;
  int height = 0;
  int components = 3;  // 1 or 3
  std::vector<uint8_t> samples;
};

struct JpegHeader {
  int width = 0, height = 0, components = 0, precision = 0;
};

// The frame header of a JPEG, read without decoding it.
std::optional<JpegHeader> read_jpeg_header(const std::string& b) {
  if (b.size() < 4 || static_cast<uint8_t>(b[0]) != 0xFF || static_cast<uint8_t>(b[1]) != 0xD8) return std::nullopt;
  size_t i = 2;
  auto byte = [&](size_t k) { return static_cast<uint8_t>(b[k]); };
  while (i + 4 <= b.size()) {
    if (byte(i) != 0xFF) return std::nullopt;
    uint8_t marker = byte(i + 1);
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    size_t len = (static_cast<size_t>(byte(i + 2)) << 8) | byte(i + 3);
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (i + 10 > b.size()) return std::nullopt;
      JpegHeader h;
      h.precision = byte(i + 4);
      h.height = (byte(i + 5) << 8) | byte(i + 6);
      h.width = (byte(i + 7) << 8) | byte(i + 8);
      h.components = byte(i + 9);
      return h;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;
    i += 2 + len;
  }
  return std::nullopt;
}

// --- Decoding through MuPDF (thin functions, no C++ destructors in scope). ---

// Loads image `index` of the buffer as 8-bit grey or RGB without alpha.
fz_pixmap* load_pixmap_raw(fz_context* ctx, const unsigned char* data, size_t len, int tiff_index, char* err,
                           size_t n) {
  fz_buffer* buf = nullptr;
  fz_image* image = nullptr;
  fz_pixmap* pix = nullptr;
  fz_pixmap* out = nullptr;
  fz_var(buf);
  fz_var(image);
  fz_var(pix);
  fz_var(out);
  fz_try(ctx) {
    if (tiff_index >= 0) {
      pix = fz_load_tiff_subimage(ctx, data, len, tiff_index);
    } else {
      buf = fz_new_buffer_from_copied_data(ctx, data, len);
      image = fz_new_image_from_buffer(ctx, buf);
      pix = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
    }
    fz_colorspace* cs = fz_pixmap_colorspace(ctx, pix);
    bool grey = cs && fz_colorspace_is_gray(ctx, cs);
    bool rgb = cs && fz_colorspace_is_rgb(ctx, cs);
    if (!(grey || rgb)) {
      // Palettes, CMYK and the rest become RGB; alpha is dropped afterwards.
      out = fz_convert_pixmap(ctx, pix, fz_device_rgb(ctx), nullptr, nullptr, fz_default_color_params, 1);
    } else {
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
  fz_var(count);
  fz_try(ctx) { count = fz_load_tiff_subimage_count(ctx, data, len); }
  fz_catch(ctx) {
    std::snprintf(err, n, "%s", fz_caught_message(ctx));
    count = -1;
  }
  return count;
}

// 8-bit grey or RGB samples of a grey or RGB pixmap. A frame with alpha
// becomes RGB with the alpha dropped (the colours as stored, not composed
// over a background); the engine keeps them premultiplied, so they are
// divided back first.
Frame frame_from_pixmap(fz_context* ctx, fz_pixmap* pix) {
  Frame f;
  f.width = fz_pixmap_width(ctx, pix);
  f.height = fz_pixmap_height(ctx, pix);
  const int n = fz_pixmap_components(ctx, pix);  // colour components and alpha
  const int alpha = fz_pixmap_alpha(ctx, pix);
  const int colours = n - alpha;
  f.components = alpha ? 3 : colours;
  const unsigned char* samples = fz_pixmap_samples(ctx, pix);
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
      const unsigned a = p[colours];
      auto unpremultiply = [a](unsigned v) { return static_cast<uint8_t>(a == 0 ? 0 : std::min(255u, v * 255 / a)); };
      for (int c = 0; c < 3; ++c) *out++ = unpremultiply(p[colours == 1 ? 0 : c]);
    }
  }
  return f;
}

Frame load_frame(const std::string& bytes, int tiff_index, const std::string& name) {
  fz_context* ctx = engine::mupdf_context();
  char err[512] = {0};
  fz_pixmap* pix = load_pixmap_raw(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), tiff_index,
                                   err, sizeof err);
  if (!pix) throw ConversionError("Could not open image " + name + ": " + err);
  try {
    Frame f = frame_from_pixmap(ctx, pix);
    fz_drop_pixmap(ctx, pix);
    return f;
  } catch (...) {
    fz_drop_pixmap(ctx, pix);
    throw;
  }
}

std::vector<Frame> decode_frames(const std::string& bytes, const std::string& ext, const std::string& name) {
  std::vector<Frame> frames;
  if (ext == "gif") {
    // Every frame, composed as the animation shows it; palettes become RGB.
    int* delays = nullptr;
    int w = 0, h = 0, count = 0, comp = 0;
    stbi_uc* data = stbi_load_gif_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                              static_cast<int>(bytes.size()), &delays, &w, &h, &count, &comp, 3);
    if (!data) throw ConversionError("Could not open image " + name + ": " + stbi_failure_reason());
    std::unique_ptr<stbi_uc, void (*)(void*)> owned(data, stbi_image_free);
    std::unique_ptr<int, void (*)(void*)> owned_delays(delays, stbi_image_free);
    const size_t frame_bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
    for (int i = 0; i < count; ++i) {
      Frame f{w, h, 3, std::vector<uint8_t>(data + frame_bytes * i, data + frame_bytes * (i + 1))};
      frames.push_back(std::move(f));
    }
  } else if (ext == "tif" || ext == "tiff") {
    char err[512] = {0};
    int count = tiff_count_raw(engine::mupdf_context(), reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size(), err, sizeof err);
    if (count < 0) throw ConversionError("Could not open image " + name + ": " + err);
    for (int i = 0; i < count; ++i) frames.push_back(load_frame(bytes, i, name));
  } else {
    frames.push_back(load_frame(bytes, -1, name));
  }
  if (frames.empty()) throw ConversionError("Image " + name + " has no readable frames");
  return frames;
}

// Where a frame of w x h pixels sits on the page: its size in points, shrunk
// to fit inside the margins (never enlarged), centred.
struct Placement {
  double x, y, w, h;
};
Placement place(int width, int height) {
  const double avail_w = kA4WidthPt - 2 * kImageMarginPt;
  const double avail_h = kA4HeightPt - 2 * kImageMarginPt;
  double scale = std::min({avail_w / width, avail_h / height, 1.0});
  double w = width * scale, h = height * scale;
  return {(kA4WidthPt - w) / 2, (kA4HeightPt - h) / 2, w, h};
}

pdf_document* new_document_raw(fz_context* ctx, char* err, size_t n) {
  pdf_document* doc = nullptr;
  fz_var(doc);
  fz_try(ctx) { doc = pdf_create_document(ctx); }
  fz_catch(ctx) {
    std::snprintf(err, n, "%s", fz_caught_message(ctx));
    doc = nullptr;
  }
  return doc;
}

void drop_document(fz_context* ctx, pdf_document* doc) { pdf_drop_document(ctx, doc); }

}  // namespace

ConversionResult convert_image(const fs::path& source, const fs::path& output) {
  const std::string name = source.filename().string();
  std::string bytes;
  {
    std::ifstream in(source, std::ios::binary);
    if (!in) throw ConversionError("Could not open image " + name + ": the file cannot be read");
    std::ostringstream s;
    s << in.rdbuf();
    bytes = s.str();
  }
  const std::string ext = extension_of(source);
  fz_context* ctx = engine::mupdf_context();
  char err[512] = {0};
  pdf_document* doc = new_document_raw(ctx, err, sizeof err);
  if (!doc) throw ConversionError(err);
  ConversionResult result;
  result.output_pdf_path = output;
  result.method = "image";
  try {
    auto jpeg = (ext == "jpg" || ext == "jpeg") ? read_jpeg_header(bytes) : std::nullopt;
    if (jpeg && (jpeg->components == 1 || jpeg->components == 3) && jpeg->precision == 8) {
      // The JPEG's own bytes: no decoding, no loss.
      Placement p = place(jpeg->width, jpeg->height);
      engine::ImageStream stream{reinterpret_cast<const unsigned char*>(bytes.data()),
                                 bytes.size(),
                                 jpeg->width,
                                 jpeg->height,
                                 jpeg->components,
                                 true};
      if (engine::append_image_page(ctx, doc, stream, kA4WidthPt, kA4HeightPt, p.x, p.y, p.w, p.h, err, sizeof err) !=
          0) {
        throw ConversionError(err);
      }
      result.pages_written = 1;
    } else {
      for (const Frame& f : decode_frames(bytes, ext, name)) {
        std::string compressed;
        engine::flate_compress(f.samples, 6, compressed);
        Placement p = place(f.width, f.height);
        engine::ImageStream stream{reinterpret_cast<const unsigned char*>(compressed.data()),
                                   compressed.size(),
                                   f.width,
                                   f.height,
                                   f.components,
                                   false};
        if (engine::append_image_page(ctx, doc, stream, kA4WidthPt, kA4HeightPt, p.x, p.y, p.w, p.h, err, sizeof err) !=
            0) {
          throw ConversionError(err);
        }
        ++result.pages_written;
      }
    }
    if (engine::save_pdf(ctx, doc, output.c_str(), err, sizeof err) != 0) throw ConversionError(err);
  } catch (...) {
    drop_document(ctx, doc);
    throw;
  }
  drop_document(ctx, doc);
  if (result.pages_written > 1) {
    result.extraction_warnings.push_back(
        {"Multi-frame image flattened to " + std::to_string(result.pages_written) + " pages.", "note"});
  }
  return result;
}

}  // namespace velloran::ingestion
