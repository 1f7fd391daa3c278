// The rasterising redactor. The output is always a new document holding the
// pages and nothing else of the source: no outlines, attachments, scripts,
// forms, XMP or document information beyond the Producer tag and the
// creation date. Every page that carries a box is replaced by one new page
// holding only a flat image of itself with the boxes painted black, so
// nothing of its text, vector content, fonts or annotations survives. Every
// other page is a clean copy as the operator saw it (see page_copy.h); a
// page that cannot be copied as it was shown (optional content, or content
// the copy cannot re-serialise) is rasterised whole, and a note says so.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/detectors.h"
#include "engine/pdf_render.h"
#include "engine_types/types.h"

namespace velloran::engine {

inline constexpr const char* kProducerTag = "rav-ezorodivo-zezozira (forensic raster redaction)";

struct RedactorResult {
  std::string source_name;
  std::string output_name;
  std::filesystem::path output_path;
  int pages_rasterised = 0;
  int pages_copied = 0;
  int boxes_painted = 0;
  bool had_boxes = false;
  bool success = false;
  std::string error;
  std::vector<std::string> notes;  // operator sentences: pages rasterised without a box, and why
  int pages_hidden_text = 0;       // of pages_rasterised: without a box, for their hidden text
};

// Never throws for a failure of the PDF work itself: an unsuccessful result
// carries the error text (and counts of 0 when the output was not written).
// An output that cannot be read back, or that still holds anything beyond
// its pages' drawing, is unsuccessful ("Output validation failed: ...").
// Box lists for pages outside 1..page_count are ignored.
// `on_page` (when given) hears (pages done, pages) after each page.
// A page of `hidden_text_pages` is rasterised even without a box: its text
// layer holds text the page does not show, which a copy would carry out.
RedactorResult redact_with_boxes(const std::filesystem::path& source, const std::filesystem::path& output,
                                 const std::map<int, std::vector<BoundingBox>>& boxes, int page_count, int dpi,
                                 const PageProgress& on_page = {}, const std::set<int>& hidden_text_pages = {});

// Paints every box as a filled black rectangle, both corners included,
// clipped to the image. Exposed for tests.
void paint_boxes(RgbImage& image, const std::vector<BoundingBox>& boxes);

}  // namespace velloran::engine
