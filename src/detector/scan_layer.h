// Whether a scanned page's own searchable layer says what the scan shows.
// A scanner or an OCR tool lays the words it read invisibly over the image;
// such a layer may stay in a delivered page only when it holds nothing the
// image does not show. Each word of the layer (of three or more letters or
// digits) must meet, where it lies, a word our own OCR read from the image
// that spells nearly the same; one word that does not (a name typed into the
// layer, a layer from another page) makes the whole layer suspect.
#pragma once

#include <filesystem>
#include <vector>

#include "detector/text_block.h"

namespace velloran::detector {

class OcrEngine;

// Pure: the layer's words against the OCR words of the same page (render
// pixels at one dpi). False when the layer has no word to judge.
bool layer_agrees_with_ocr(const std::vector<TextBlock>& layer, const std::vector<TextBlock>& ocr);

// The page's text layer against OCR of its image (through the OCR cache).
// False when OCR cannot be run: the page is then delivered as pixels.
bool scan_layer_agrees(OcrEngine* ocr, const std::filesystem::path& pdf, int page, int dpi);

}  // namespace velloran::detector
