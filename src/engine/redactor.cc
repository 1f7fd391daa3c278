#include "engine/redactor.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "engine/fz_handle.h"
#include "engine/mupdf_context.h"
#include "engine/output_inspection.h"
#include "engine/page_copy.h"
#include "engine/pdf_image_page.h"
#include "engine/pdf_render.h"
#include "engine_types/errors.h"

namespace velloran::engine {

namespace fs = std::filesystem;

namespace {

constexpr int kPageImageLevel = 6;

// --- MuPDF steps: each fz_try lives in a thin function with no C++ destructors. ---

void copy_message(fz_context* ctx, char* err, size_t n) { std::snprintf(err, n, "%s", fz_caught_message(ctx)); }

// Opens the source, creates the document being built and the map of
// objects already copied between them; the caller's handles own all three,
// also when a later step fails.
int open_docs_raw(fz_context* ctx, const char* path, pdf_document** src, pdf_document** out, pdf_graft_map** map,
                  char* err, size_t n) {
  int rc = 0;
  fz_try(ctx) {
    *src = open_pdf_checked(ctx, path);
    *out = pdf_create_document(ctx);
    *map = pdf_new_graft_map(ctx, *out);
  }
  fz_catch(ctx) {
    copy_message(ctx, err, n);
    rc = -1;
  }
  return rc;
}

// The page's media box size in points, turned when the page is shown turned.
int media_size_raw(fz_context* ctx, pdf_document* src, int index, float* w, float* h, char* err, size_t n) {
  int rc = 0;
  fz_try(ctx) {
    pdf_obj* page = pdf_lookup_page_obj(ctx, src, index);
    fz_rect box = pdf_to_rect(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(MediaBox)));
    if (fz_is_empty_rect(box)) fz_throw(ctx, FZ_ERROR_GENERIC, "page %d has no media box", index + 1);
    int rotate = pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Rotate)));
    rotate = ((rotate % 360) + 360) % 360;
    float bw = box.x1 - box.x0;
    float bh = box.y1 - box.y0;
    *w = (rotate == 90 || rotate == 270) ? bh : bw;
    *h = (rotate == 90 || rotate == 270) ? bw : bh;
  }
  fz_catch(ctx) {
    copy_message(ctx, err, n);
    rc = -1;
  }
  return rc;
}

// Document information: the Producer is ours and the source's CreationDate
// (as it stands, also when it is not a well-formed date) is kept; nothing
// else. Title, Author, Subject, Creator and the rest were never reviewed.
int set_info_raw(fz_context* ctx, pdf_document* src, pdf_document* out, const char* producer, char* err, size_t n) {
  pdf_obj* info = nullptr;
  int rc = 0;
  fz_var(info);
  fz_try(ctx) {
    info = pdf_new_dict(ctx, out, 2);
    pdf_obj* src_info = pdf_dict_get(ctx, pdf_trailer(ctx, src), PDF_NAME(Info));
    pdf_obj* created = pdf_dict_get(ctx, src_info, PDF_NAME(CreationDate));
    if (pdf_is_string(ctx, created)) {
      pdf_dict_put_drop(ctx, info, PDF_NAME(CreationDate),
                        pdf_new_string(ctx, pdf_to_str_buf(ctx, created), pdf_to_str_len(ctx, created)));
    }
    pdf_dict_put_text_string(ctx, info, PDF_NAME(Producer), producer);
    pdf_dict_put_drop(ctx, pdf_trailer(ctx, out), PDF_NAME(Info), pdf_add_object(ctx, out, info));
  }
  fz_always(ctx) { pdf_drop_obj(ctx, info); }
  fz_catch(ctx) {
    copy_message(ctx, err, n);
    rc = -1;
  }
  return rc;
}

// The output opens and every page's media box can be read.
int check_output_raw(fz_context* ctx, const char* path, char* err, size_t n) {
  pdf_document* doc = nullptr;
  int rc = 0;
  fz_var(doc);
  fz_try(ctx) {
    doc = open_pdf_checked(ctx, path);
    int count = plausible_page_count(ctx, doc);
    for (int i = 0; i < count; ++i) {
      pdf_obj* page = pdf_lookup_page_obj(ctx, doc, i);
      fz_rect box = pdf_to_rect(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(MediaBox)));
      if (fz_is_empty_rect(box)) fz_throw(ctx, FZ_ERROR_GENERIC, "page %d has no media box", i + 1);
    }
  }
  fz_always(ctx) { pdf_drop_document(ctx, doc); }
  fz_catch(ctx) {
    copy_message(ctx, err, n);
    rc = -1;
  }
  return rc;
}

bool has_any_box(const std::map<int, std::vector<BoundingBox>>& boxes, int page_count) {
  for (const auto& [page, list] : boxes) {
    if (page >= 1 && page <= page_count && !list.empty()) return true;
  }
  return false;
}

// Empty when the output opens, every page's media box reads and it holds
// nothing beyond its pages' drawing; otherwise what is wrong.
std::string output_problem(const fs::path& output) {
  char err[512] = {0};
  if (check_output_raw(mupdf_context(), output.c_str(), err, sizeof err) != 0) {
    log::warning("redaction.output_invalid", {{"file", output.filename().string()}, {"error", err}});
    return "it cannot be read back";
  }
  std::string findings;
  try {
    findings = describe_findings(unreviewed_structure(output));
  } catch (const EngineError& e) {
    log::warning("redaction.output_invalid", {{"file", output.filename().string()}, {"error", e.what()}});
    return "it cannot be read back";
  }
  if (!findings.empty()) return "it still holds " + findings;
  return "";
}

// Fills `grey` with one sample a pixel and answers true when every pixel of
// `image` is grey, as a page of black type on white is, anti-aliasing
// included: such a page is held as a grey image, a third of the samples of
// the RGB one, showing exactly the same pixels. False, `grey` unspecified,
// at the first row with colour.
bool grey_samples(const RgbImage& image, std::vector<uint8_t>& grey) {
  const size_t row = static_cast<size_t>(image.width);
  const size_t n = row * static_cast<size_t>(image.height);
  if (n == 0 || image.pixels.size() < n * 3) return false;
  grey.resize(n);
  const uint8_t* p = image.pixels.data();
  for (size_t start = 0; start < n; start += row) {
    unsigned colour = 0;  // checked a row at a time so the inner loop stays branch-free
    for (size_t i = start; i < start + row; ++i) {
      const uint8_t r = p[3 * i], g = p[3 * i + 1], b = p[3 * i + 2];
      colour |= static_cast<unsigned>((r ^ g) | (g ^ b));
      grey[i] = r;
    }
    if (colour != 0) return false;
  }
  return true;
}

}  // namespace

void paint_boxes(RgbImage& image, const std::vector<BoundingBox>& boxes) {
  for (const BoundingBox& b : boxes) {
    int64_t x0 = std::max<int64_t>(0, b.x);
    int64_t y0 = std::max<int64_t>(0, b.y);
    int64_t x1 = std::min<int64_t>(image.width - 1, b.x + b.width);
    int64_t y1 = std::min<int64_t>(image.height - 1, b.y + b.height);
    if (x0 > x1 || y0 > y1) continue;
    for (int64_t y = y0; y <= y1; ++y) {
      uint8_t* row = image.pixels.data() + (static_cast<size_t>(y) * image.width + static_cast<size_t>(x0)) * 3;
      std::memset(row, 0, static_cast<size_t>(x1 - x0 + 1) * 3);
    }
  }
}

RedactorResult redact_with_boxes(const fs::path& source, const fs::path& output,
                                 const std::map<int, std::vector<BoundingBox>>& boxes, int page_count, int dpi,
                                 const PageProgress& on_page, const std::set<int>& hidden_text_pages) {
  RedactorResult r;
  r.source_name = source.filename().string();
  r.output_name = output.filename().string();
  r.output_path = output;
  r.had_boxes = has_any_box(boxes, page_count);
  try {
    if (output.has_parent_path()) fs::create_directories(output.parent_path());
    fz_context* ctx = mupdf_context();
    char err[512] = {0};
    // Declared in this order so the map is dropped before the documents.
    PdfDocumentHandle src(ctx);
    PdfDocumentHandle out(ctx);
    GraftMapHandle map(ctx);
    if (open_docs_raw(ctx, source.c_str(), src.out(), out.out(), map.out(), err, sizeof err) != 0) {
      throw RedactionError(err);
    }
    RgbImage image;             // one page image at a time, its memory reused
    std::vector<uint8_t> grey;  // likewise for its grey samples
    std::string compressed;     // and for its compressed form
    // The page as a flat image of itself with `painted` black on it.
    auto rasterise = [&](int page, const std::vector<BoundingBox>& painted) {
      float pw = 0, ph = 0;
      if (media_size_raw(ctx, src.get(), page - 1, &pw, &ph, err, sizeof err) != 0) throw RedactionError(err);
      const PageRaster raster = render_pdf_page(source, page, dpi, image);
      if (raster.drawn_dpi == dpi) {
        paint_boxes(image, painted);
      } else {
        // Drawn lower than the boxes' pixel space: each box is brought down
        // to the raster with its edges moved outward, so it covers at least
        // what it covered at `dpi`.
        std::vector<BoundingBox> coarser;
        for (const BoundingBox& b : painted)
          coarser.push_back(b.scaled_outward(static_cast<double>(raster.drawn_dpi) / dpi));
        paint_boxes(image, coarser);
        r.notes.push_back("Page " + std::to_string(page) + " was rasterised at " + std::to_string(raster.drawn_dpi) +
                          " dpi instead of " + std::to_string(dpi) + " dpi: it is too large to draw at " +
                          std::to_string(dpi) + " dpi within the memory allowed.");
      }
      // Compressed here, page by page, so the document being built holds
      // compressed pages only and memory stays bounded however many
      // pages are rasterised. The default level: these streams are most of
      // what a pack carries, and the fastest level leaves them twice the
      // size for half the time of compressing them.
      const bool is_grey = grey_samples(image, grey);
      flate_compress(is_grey ? grey : image.pixels, kPageImageLevel, compressed);
      ImageStream stream{reinterpret_cast<const unsigned char*>(compressed.data()),
                         compressed.size(),
                         image.width,
                         image.height,
                         is_grey ? 1 : 3,
                         false};
      // The image stretched over the whole page from its lower-left corner.
      if (append_image_page(ctx, out.get(), stream, pw, ph, 0, 0, pw, ph, err, sizeof err) != 0) {
        throw RedactionError(err);
      }
      ++r.pages_rasterised;
    };
    static const std::vector<BoundingBox> kNoBoxes;
    for (int page = 1; page <= page_count; ++page) {
      if (on_page && page > 1) on_page(page - 1, page_count);
      auto it = boxes.find(page);
      if (it != boxes.end() && !it->second.empty()) {
        rasterise(page, it->second);
        r.boxes_painted += static_cast<int>(it->second.size());
        continue;
      }
      if (hidden_text_pages.count(page)) {
        rasterise(page, kNoBoxes);
        ++r.pages_hidden_text;
        r.notes.push_back("Page " + std::to_string(page) +
                          " was rasterised: its text layer holds text that cannot be seen on the page, which a copy "
                          "would carry out unreviewed.");
        continue;
      }
      switch (append_clean_page_copy(ctx, src.get(), out.get(), map.get(), page - 1, err, sizeof err)) {
        case PageCopy::kCopied:
          ++r.pages_copied;
          break;
        case PageCopy::kOptionalContent:
          rasterise(page, kNoBoxes);
          r.notes.push_back("Page " + std::to_string(page) +
                            " was rasterised: it has content in optional layers, which a copy would not show as "
                            "it was reviewed.");
          break;
        case PageCopy::kFailed:
          log::warning("redaction.page_copy_failed", {{"file", r.source_name}, {"page", page}, {"error", err}});
          rasterise(page, kNoBoxes);
          r.notes.push_back("Page " + std::to_string(page) +
                            " was rasterised: it could not be copied exactly as it was reviewed.");
          break;
      }
    }
    if (on_page) on_page(page_count, page_count);
    std::string tmp = output.string() + ".partial";
    if (strip_unreviewed_entries(ctx, out.get(), err, sizeof err) != 0 ||
        set_info_raw(ctx, src.get(), out.get(), kProducerTag, err, sizeof err) != 0 ||
        save_pdf(ctx, out.get(), tmp.c_str(), err, sizeof err) != 0) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw RedactionError(err);
    }
    fs::rename(tmp, output);
  } catch (const std::exception& e) {
    log::error("redaction.redactor_failed", {{"file", r.source_name}, {"error", e.what()}});
    r.pages_rasterised = r.pages_copied = r.boxes_painted = r.pages_hidden_text = 0;
    r.notes.clear();
    r.success = false;
    r.error = e.what();
    return r;
  }
  const std::string problem = output_problem(output);
  if (!problem.empty()) {
    log::error("redaction.output_validation_failed", {{"file", r.output_name}, {"problem", problem}});
    r.success = false;
    r.error = "Output validation failed: " + problem;
    return r;
  }
  r.success = true;
  return r;
}

}  // namespace velloran::engine
