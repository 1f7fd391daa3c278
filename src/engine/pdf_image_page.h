// Writing new PDFs: an empty document, pages that hold one image each (the
// redactor's flat pages, and ImagePdf underneath), and saving.
//
// These are thin MuPDF calls: each returns 0, or -1 with `err` filled, and
// throws nothing; callers turn failures into exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/image_pdf.h"

struct fz_context;
typedef struct pdf_document pdf_document;

namespace velloran::engine {

// A new, empty PDF; null with `err` filled when MuPDF cannot make one.
pdf_document* new_pdf_document(fz_context* ctx, char* err, size_t n);

// Appends a page of `page_w` x `page_h` points showing the image in the
// rectangle (x, y, w, h), in points from the page's lower-left corner.
int append_image_page(fz_context* ctx, pdf_document* doc, const ImageStream& image, float page_w, float page_h, float x,
                      float y, float w, float h, char* err, size_t n);

// Saves `doc` with streams compressed and in binary form (never ASCII85 or hex).
int save_pdf(fz_context* ctx, pdf_document* doc, const char* path, char* err, size_t n);

}  // namespace velloran::engine
