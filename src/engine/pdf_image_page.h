// Writing pages that hold one image each into a new PDF, for the redactor
// (a page rebuilt as a flat image of itself) and the image converter. The
// image arrives already encoded as the PDF will hold it: Flate-compressed
// samples, or a JPEG's own bytes.
//
// These are thin MuPDF calls: each returns 0, or -1 with `err` filled, and
// throws nothing; callers turn failures into exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct fz_context;
typedef struct pdf_document pdf_document;

namespace velloran::engine {

struct ImageStream {
  const unsigned char* data = nullptr;
  size_t size = 0;
  int width = 0;
  int height = 0;
  int components = 3;  // 1 grey, 3 RGB
  bool jpeg = false;   // DCT (the JPEG's own bytes) rather than Flate
};

// Appends a page of `page_w` x `page_h` points showing the image in the
// rectangle (x, y, w, h), in points from the page's lower-left corner.
int append_image_page(fz_context* ctx, pdf_document* doc, const ImageStream& image, float page_w, float page_h, float x,
                      float y, float w, float h, char* err, size_t n);

// Flate (zlib) compression of image samples into `out`, reusing its memory.
// `level` trades size for speed (1 on the redaction hot path). Throws
// EngineError on failure.
void flate_compress(const std::vector<uint8_t>& raw, int level, std::string& out);

// Saves `doc` with streams compressed and in binary form (never ASCII85 or hex).
int save_pdf(fz_context* ctx, pdf_document* doc, const char* path, char* err, size_t n);

}  // namespace velloran::engine
