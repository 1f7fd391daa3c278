/*
 * Builds a new PDF in memory, adds pages that each show one already encoded image, and writes the
 * result to disk. The document pointer carries all state between the calls: it is created first,
 * each append adds a page at its end, and saving comes last. MuPDF errors are caught inside each
 * function and become a null or -1 with the message in `err`, while the zlib helper throws
 * instead.
 */
#include "engine/pdf_image_page.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <zlib.h>

#include <cstdio>

#include "engine_types/errors.h"

namespace velloran::engine {

int append_image_page(fz_context* ctx, pdf_document* doc, const ImageStream& image, float page_w, float page_h, float x,
                      float y, float w, float h, char* err, size_t n) {
  fz_buffer* data = nullptr;
  pdf_obj* image_dict = nullptr;
  pdf_obj* image_ref = nullptr;
  pdf_obj* resources = nullptr;
  pdf_obj* page = nullptr;
  fz_buffer* contents = nullptr;
  int rc = 0;
  // MuPDF errors jump back by longjmp, so locals changed inside the try need fz_var or the cleanup
  // could read stale values.
  fz_var(rc);
  fz_var(data);
  fz_var(image_dict);
  fz_var(image_ref);
  fz_var(resources);
  fz_var(page);
  fz_var(contents);
  fz_try(ctx) {
    image_dict = pdf_new_dict(ctx, doc, 8);
    pdf_dict_put(ctx, image_dict, PDF_NAME(Type), PDF_NAME(XObject));
    pdf_dict_put(ctx, image_dict, PDF_NAME(Subtype), PDF_NAME(Image));
    pdf_dict_put_int(ctx, image_dict, PDF_NAME(Width), image.width);
    pdf_dict_put_int(ctx, image_dict, PDF_NAME(Height), image.height);
    // Any count other than 1 is declared RGB, so such data must hold three 8-bit samples per
    // pixel.
    pdf_dict_put(ctx, image_dict, PDF_NAME(ColorSpace),
                 image.components == 1 ? PDF_NAME(DeviceGray) : PDF_NAME(DeviceRGB));
    pdf_dict_put_int(ctx, image_dict, PDF_NAME(BitsPerComponent), 8);
    pdf_dict_put(ctx, image_dict, PDF_NAME(Filter), image.jpeg ? PDF_NAME(DCTDecode) : PDF_NAME(FlateDecode));
    data = fz_new_buffer_from_copied_data(ctx, image.data, image.size);
    // The final 1 says the bytes are already encoded: they are stored as given, so Filter must
    // match them.
    image_ref = pdf_add_stream(ctx, doc, data, image_dict, 1);
    resources = pdf_new_dict(ctx, doc, 1);
    pdf_obj* xobjects = pdf_dict_put_dict(ctx, resources, PDF_NAME(XObject), 1);
    pdf_dict_puts(ctx, xobjects, "Im0", image_ref);
    contents = fz_new_buffer(ctx, 64);
    // An image fills the unit square, which the matrix stretches and moves: with w=300, h=200,
    // x=50, y=70 its top right corner lands at (350, 270).
    fz_append_printf(ctx, contents, "q %g 0 0 %g %g %g cm /Im0 Do Q\n", w, h, x, y);
    page = pdf_add_page(ctx, doc, fz_make_rect(0, 0, page_w, page_h), 0, resources, contents);
    pdf_insert_page(ctx, doc, -1, page);
  }
  fz_always(ctx) {
    // The document keeps its own references, so these are released on success and failure alike.
    pdf_drop_obj(ctx, page);
    fz_drop_buffer(ctx, contents);
    pdf_drop_obj(ctx, resources);
    pdf_drop_obj(ctx, image_ref);
    pdf_drop_obj(ctx, image_dict);
    fz_drop_buffer(ctx, data);
  }
  fz_catch(ctx) {
    std::snprintf(err, n, "%s", fz_caught_message(ctx));
    rc = -1;
  }
  return rc;
}

void flate_compress(const std::vector<uint8_t>& raw, int level, std::string& out) {
  uLongf bound = compressBound(static_cast<uLong>(raw.size()));
  out.resize(bound);
  // `bound` goes in as the worst-case capacity and comes back as the bytes written, to which the
  // last resize trims `out`.
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound, raw.data(), static_cast<uLong>(raw.size()), level) !=
      Z_OK) {
    throw EngineError("page image compression failed");
  }
  out.resize(bound);
}

pdf_document* new_pdf_document(fz_context* ctx, char* err, size_t n) {
  pdf_document* doc = nullptr;
  fz_var(doc);
  fz_try(ctx) { doc = pdf_create_document(ctx); }
  fz_catch(ctx) {
    std::snprintf(err, n, "%s", fz_caught_message(ctx));
    doc = nullptr;
  }
  return doc;
}

int save_pdf(fz_context* ctx, pdf_document* doc, const char* path, char* err, size_t n) {
  int rc = 0;
  fz_var(rc);
  fz_try(ctx) {
    pdf_write_options opts = pdf_default_write_options;
    opts.do_compress = 1;
    opts.do_compress_images = 1;
    opts.do_compress_fonts = 1;
    opts.do_ascii = 0;
    // Leaves out objects that nothing in the document refers to.
    opts.do_garbage = 1;
    pdf_save_document(ctx, doc, path, &opts);
  }
  fz_catch(ctx) {
    std::snprintf(err, n, "%s", fz_caught_message(ctx));
    rc = -1;
  }
  return rc;
}

}  // namespace velloran::engine
