#include "engine/pdf_concat.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstdio>

#include "engine/errors.h"
#include "engine/mupdf_context.h"

namespace velloran::engine {

namespace {

// --- MuPDF calls: each fz_try lives here, with no C++ destructors in scope. ---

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

// Appends every page of `path` to `out`; -1 when the file cannot be read
// (then nothing of it is appended).
int append_all_raw(fz_context* ctx, pdf_document* out, const char* path) {
  pdf_document* src = nullptr;
  pdf_graft_map* map = nullptr;
  int added = 0;
  fz_var(src);
  fz_var(map);
  fz_var(added);
  fz_try(ctx) {
    src = pdf_open_document(ctx, path);
    const int pages = pdf_count_pages(ctx, src);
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
    // Pages already grafted stay: what could be read is kept.
    if (added == 0) added = -1;
  }
  return added;
}

int save_raw(fz_context* ctx, pdf_document* doc, const char* path, char* err, size_t n) {
  int ok = 1;
  fz_var(ok);
  fz_try(ctx) {
    pdf_write_options opts = pdf_default_write_options;
    opts.do_compress = 1;
    opts.do_garbage = 1;
    pdf_save_document(ctx, doc, path, &opts);
  }
  fz_catch(ctx) {
    std::snprintf(err, n, "%s", fz_caught_message(ctx));
    ok = 0;
  }
  return ok;
}

void drop_document_raw(fz_context* ctx, pdf_document* doc) { pdf_drop_document(ctx, doc); }

}  // namespace

int concatenate_pdfs(const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output) {
  fz_context* ctx = mupdf_context();
  char err[512] = {0};
  pdf_document* out = new_document_raw(ctx, err, sizeof err);
  if (!out) throw EngineError(std::string("Could not start a PDF: ") + err);
  int pages = 0;
  for (const auto& input : inputs) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(input, ec)) continue;
    const int added = append_all_raw(ctx, out, input.c_str());
    if (added > 0) pages += added;
  }
  int saved = 1;
  if (pages > 0) saved = save_raw(ctx, out, output.c_str(), err, sizeof err);
  drop_document_raw(ctx, out);
  if (!saved) throw EngineError("Could not write " + output.filename().string() + ": " + err);
  return pages;
}

}  // namespace velloran::engine
