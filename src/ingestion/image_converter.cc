/*
 * Turns one image file into a PDF, choosing between two routes. A file with a JPEG extension whose
 * header shows 8-bit grey or RGB samples goes into the page as its own bytes, while anything else
 * passes through decode_frames, which yields uncompressed frames that are then flate compressed.
 * Both routes share place for the position on the page and add to one ImagePdf, which is saved
 * after the last page. Failures from the engine leave convert_image as ConversionError.
 */
#include "ingestion/image_converter.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/log.h"
#include "engine/image_pdf.h"
#include "engine_types/errors.h"
#include "ingestion/folder_survey.h"

namespace velloran::ingestion {

namespace fs = std::filesystem;

namespace {

using Frame = engine::DecodedImage;

struct JpegHeader {
  int width = 0, height = 0, components = 0, precision = 0;
};

// The frame header of a JPEG, read without decoding it.
std::optional<JpegHeader> read_jpeg_header(const std::string& b) {
  // A JPEG opens with FF D8; anything else gives no header, and the caller falls back to decoding.
  if (b.size() < 4 || static_cast<uint8_t>(b[0]) != 0xFF || static_cast<uint8_t>(b[1]) != 0xD8) return std::nullopt;
  size_t i = 2;
  auto byte = [&](size_t k) { return static_cast<uint8_t>(b[k]); };
  // Four bytes are needed for a marker and its two-byte length, so a file cut short ends the loop
  // instead of being read past its end.
  while (i + 4 <= b.size()) {
    if (byte(i) != 0xFF) return std::nullopt;
    uint8_t marker = byte(i + 1);
    if (marker == 0xFF) {
      // Extra FF bytes may pad the space before a marker, so step one byte and look again.
      ++i;
      continue;
    }
    // The length is big-endian and counts its own two bytes but not the marker's. A segment at
    // offset 2 with length 16 therefore puts the next marker at 2 + 2 + 16 = 20.
    size_t len = (static_cast<size_t>(byte(i + 2)) << 8) | byte(i + 3);
    // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // coding conditioning), which share the range but hold no dimensions.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // The fields read below end at offset i + 9: marker 2 bytes, length 2, precision 1, height
      // 2, width 2, components 1.
      if (i + 10 > b.size()) return std::nullopt;
      JpegHeader h;
      h.precision = byte(i + 4);
      h.height = (byte(i + 5) << 8) | byte(i + 6);
      h.width = (byte(i + 7) << 8) | byte(i + 8);
      h.components = byte(i + 9);
      return h;
    }
    // Scan data or the end of the image came before a frame header, and entropy-coded data can't
    // be stepped through by segment lengths.
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;
    i += 2 + len;
  }
  return std::nullopt;
}

// Engine failures read as the converter's own, naming the image.
template <class F>
auto through_engine(const std::string& name, F&& f) {
  try {
    return f();
  } catch (const engine::EngineError& e) {
    throw ConversionError("Could not open image " + name + ": " + e.what());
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
    // Both buffers are owned before the frames are copied, so an exception while the vector grows
    // still frees them.
    std::unique_ptr<stbi_uc, void (*)(void*)> owned(data, stbi_image_free);
    std::unique_ptr<int, void (*)(void*)> owned_delays(delays, stbi_image_free);
    // Widened to size_t before multiplying, so the product isn't computed in int. The frames lie
    // back to back, so frame i starts at i times this size.
    const size_t frame_bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
    for (int i = 0; i < count; ++i) {
      Frame f{w, h, 3, std::vector<uint8_t>(data + frame_bytes * i, data + frame_bytes * (i + 1))};
      frames.push_back(std::move(f));
    }
  } else if (ext == "tif" || ext == "tiff") {
    const int count = through_engine(name, [&] { return engine::tiff_frame_count(bytes); });
    for (int i = 0; i < count; ++i)
      frames.push_back(through_engine(name, [&] { return engine::decode_image(bytes, i); }));
  } else {
    frames.push_back(through_engine(name, [&] { return engine::decode_image(bytes); }));
  }
  if (frames.empty()) throw ConversionError("Image " + name + " has no readable frames");
  return frames;
}

// Where a frame of w x h pixels sits on the page: its size in points, shrunk
// to fit inside the margins (never enlarged), centred.
struct Placement {
  double x, y, w, h;
};
// Example: 2000 x 1000 pixels. The space inside the margins is 523.28 x 769.89 points, the scale
// is min(0.26164, 0.76989, 1) = 0.26164, and the image becomes 523.28 x 261.64 points at x = 36, y
// = 290.125.
Placement place(int width, int height) {
  const double avail_w = kA4WidthPt - 2 * kImageMarginPt;
  const double avail_h = kA4HeightPt - 2 * kImageMarginPt;
  double scale = std::min({avail_w / width, avail_h / height, 1.0});
  double w = width * scale, h = height * scale;
  return {(kA4WidthPt - w) / 2, (kA4HeightPt - h) / 2, w, h};
}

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
  ConversionResult result;
  result.output_pdf_path = output;
  result.method = "image";
  try {
    engine::ImagePdf pdf;
    auto jpeg = (ext == "jpg" || ext == "jpeg") ? read_jpeg_header(bytes) : std::nullopt;
    // Four-component and non-8-bit JPEGs fail this test and are decoded with the other formats.
    if (jpeg && (jpeg->components == 1 || jpeg->components == 3) && jpeg->precision == 8) {
      // The JPEG's own bytes: no decoding, no loss.
      Placement p = place(jpeg->width, jpeg->height);
      engine::ImageStream stream{reinterpret_cast<const unsigned char*>(bytes.data()),
                                 bytes.size(),
                                 jpeg->width,
                                 jpeg->height,
                                 jpeg->components,
                                 true};
      pdf.add_page(stream, kA4WidthPt, kA4HeightPt, p.x, p.y, p.w, p.h);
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
        // `compressed` dies at the end of this pass while pdf lives on, so add_page has to be done
        // with the pointer when it returns.
        pdf.add_page(stream, kA4WidthPt, kA4HeightPt, p.x, p.y, p.w, p.h);
        ++result.pages_written;
      }
    }
    // Saving comes after the last page, so a frame that fails to decode ends the conversion before
    // save is called.
    pdf.save(output);
  } catch (const engine::EngineError& e) {
    throw ConversionError(e.what());
  }
  if (result.pages_written > 1) {
    result.extraction_warnings.push_back(
        {"Multi-frame image flattened to " + std::to_string(result.pages_written) + " pages.", "note"});
  }
  return result;
}

}  // namespace velloran::ingestion
