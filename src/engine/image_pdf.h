// Raster images in and image-only PDFs out, as C++ values: the image
// converter's view of the engine. Every failure throws EngineError with the
// engine's own message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct fz_context;
typedef struct pdf_document pdf_document;

namespace velloran::engine {

// An image already encoded as the PDF will hold it: Flate-compressed
// samples, or a JPEG's own bytes. The bytes are borrowed.
struct ImageStream {
  const unsigned char* data = nullptr;
  size_t size = 0;
  int width = 0;
  int height = 0;
  int components = 3;  // 1 grey, 3 RGB
  bool jpeg = false;   // DCT (the JPEG's own bytes) rather than Flate
};

// 8-bit samples, rows packed, grey (1) or RGB (3), no alpha.
struct DecodedImage {
  int width = 0;
  int height = 0;
  int components = 3;
  std::vector<uint8_t> samples;
};

// The number of frames (pages) of a TIFF.
int tiff_frame_count(const std::string& bytes);

// Decodes an image in any format the engine reads; `tiff_frame` >= 0 picks
// that frame of a TIFF. Palettes, CMYK and the rest become RGB; an image
// with alpha becomes RGB with the alpha dropped (the colours as stored, not
// composed over a background).
DecodedImage decode_image(const std::string& bytes, int tiff_frame = -1);

// Flate (zlib) compression of image samples into `out`, reusing its memory.
// `level` trades size for speed.
void flate_compress(const std::vector<uint8_t>& raw, int level, std::string& out);

// A new PDF built one image page at a time, then saved once.
class ImagePdf {
 public:
  ImagePdf();
  ~ImagePdf();
  ImagePdf(const ImagePdf&) = delete;
  ImagePdf& operator=(const ImagePdf&) = delete;

  // Appends a page of `page_w` x `page_h` points showing the image in the
  // rectangle (x, y, w, h), in points from the page's lower-left corner.
  void add_page(const ImageStream& image, float page_w, float page_h, float x, float y, float w, float h);
  // Writes the PDF to `path` (streams compressed, binary).
  void save(const std::filesystem::path& path);

 private:
  fz_context* ctx_;
  pdf_document* doc_;
};

}  // namespace velloran::engine
