// The rasterising redactor: every page that carries a box is replaced by one
// new page holding only a flat image of itself with the boxes painted black,
// so nothing of its text, vector content, fonts or annotations survives.
// Every other page is copied with its content, resources and annotations.
// With no boxes at all the source is copied byte for byte.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/pdf_render.h"
#include "engine/types.h"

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
};

// Never throws for a failure of the PDF work itself: an unsuccessful result
// carries the error text (and counts of 0 when the output was not written).
// Box lists for pages outside 1..page_count are ignored.
RedactorResult redact_with_boxes(const std::filesystem::path& source, const std::filesystem::path& output,
                                 const std::map<int, std::vector<BoundingBox>>& boxes, int page_count, int dpi);

// Paints every box as a filled black rectangle, both corners included,
// clipped to the image. Exposed for tests.
void paint_boxes(RgbImage& image, const std::vector<BoundingBox>& boxes);

}  // namespace velloran::engine
