// Page text as positioned words: from the PDF's own text layer, or by OCR
// when the layer holds fewer than five words.
#pragma once

#include <filesystem>
#include <vector>

#include "detector/text_block.h"

namespace velloran::detector {
class OcrEngine;
}

namespace velloran::detector {

inline constexpr size_t kOcrFallbackThreshold = 5;

// Words of the text layer of page `page` (from 1) at `dpi`: characters join
// when their gap is at most 3 points across and their tops differ by at most
// 3 points; blanks separate words. Empty for a page out of range or a layer
// that cannot be read (logged).
std::vector<TextBlock> text_layer_blocks(const std::filesystem::path& pdf, int page, int dpi);
// The same words, but a layer that cannot be read (the file gone, damaged,
// protected) raises EngineError instead of reading as an empty page.
std::vector<TextBlock> text_layer_blocks_or_throw(const std::filesystem::path& pdf, int page, int dpi);

struct PageText {
  std::vector<TextBlock> blocks;  // split e-mail addresses already merged
  bool has_native_text_layer = false;
};

// The detectors' entry: the text layer when it has at least five words
// (recorded "not_needed"), else the OCR words when `ocr` finds any, else
// whatever the text layer had. Without an engine (null) a page is read from
// its text layer alone.
PageText extract_text_blocks(const std::filesystem::path& pdf, int page, int dpi, OcrEngine* ocr);

}  // namespace velloran::detector
