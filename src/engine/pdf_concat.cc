#include "engine/pdf_concat.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include "engine/fz_handle.h"
#include "engine/mupdf_context.h"
#include "engine/pdf_image_page.h"
#include "engine_types/errors.h"

namespace velloran::engine {

namespace {

// --- MuPDF calls: each fz_try lives here, with no C++ destructors in scope. ---

// Appends every page of `path` to `out` and answers how many; -1 when the
// file cannot be opened (a password-protected one included). Pages grafted
// before a later page fails stay: what could be read is kept.
int append_all_raw(fz_context* ctx, pdf_document* out, const char* path) {
  pdf_document* src = nullptr;
  pdf_graft_map* map = nullptr;
  int added = 0;
  fz_var(src);
  fz_var(map);
  fz_var(added);
  fz_try(ctx) {
    src = open_pdf_checked(ctx, path);
    const int pages = plausible_page_count(ctx, src);
    map = pdf_new_graft_map(ctx, out);
    for (int i = 0; i < pages; ++i) {
      pdf_graft_mapped_page(ctx, map, -1, src, i);
      ++added;
    }
  }
  fz_always(ctx) {
    pdf_drop_graft_map(ctx, map);
    pdf_drop_document(ctx, src);
  }
  fz_catch(ctx) {
    if (added == 0) added = -1;
  }
  return added;
}

}  // namespace

int concatenate_pdfs(const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output) {
  fz_context* ctx = mupdf_context();
  char err[512] = {0};
  PdfDocumentHandle out(ctx, new_pdf_document(ctx, err, sizeof err));
  if (!out) throw EngineError(std::string("Could not start a PDF: ") + err);
  int pages = 0;
  for (const auto& input : inputs) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(input, ec)) continue;
    const int added = append_all_raw(ctx, out.get(), input.c_str());
    if (added > 0) pages += added;
  }
  if (pages > 0 && save_pdf(ctx, out.get(), output.c_str(), err, sizeof err) != 0) {
    throw EngineError("Could not write " + output.filename().string() + ": " + err);
  }
  return pages;
}

}  // namespace velloran::engine
