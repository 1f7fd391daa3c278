// OCR of one page through the engine's cache.
//
// The engine runs on the page rendered at the caller's DPI, handed over
// uncompressed without a resolution (so the engine estimates it from the
// text): grey PGM for a grey page, else BMP; for tab-separated word data; words with a confidence
// of at least 30 are kept. Results are cached by (path, modification time
// in ns, size, page, DPI): at most 400 pages and 250,000 words, least
// recently used first out. Only successes are cached, blank pages included.
// The cache mutex is never held while the engine runs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "detector/ocr_engine.h"
#include "detector/text_block.h"
#include "engine/pdf_render.h"

namespace velloran::detector {

inline constexpr int kOcrMinConfidence = 30;

// The BMP the engine reads: 24-bit, bottom-up, resolution 0.
std::string encode_bmp(const engine::RgbImage& image);
// The page as the engine is given it: when every pixel is grey (a text page,
// a greyscale scan), the same pixels as an 8-bit binary PGM, a third of the
// bytes, which the engine reads in about half the time with the same words
// and boxes; otherwise the BMP above.
std::string encode_for_ocr(const engine::RgbImage& image);

// Tesseract's TSV output to words (trimmed text, confidence at least 30).
std::vector<TextBlock> parse_tesseract_tsv(const std::string& tsv, int page);

// OCR words of the page through the cache; records the outcome for the page
// ("completed", or "failed" before re-throwing). Throws the unavailability
// kinds or OcrError.
std::vector<TextBlock> ocr_text_blocks(OcrEngine& engine, const std::filesystem::path& pdf, int page, int dpi);
// The same, never throwing: an empty list and a warning on any failure.
std::vector<TextBlock> ocr_text_blocks_quiet(OcrEngine& engine, const std::filesystem::path& pdf, int page, int dpi);

bool ocr_cache_has(OcrEngine& engine, const std::filesystem::path& pdf, int page, int dpi);

// Reads the page into the engine's cache ahead of need, unless it is cached
// or already being read; a failure is logged and left for the reader who
// needs the page to meet again. True when this call read the page.
bool ocr_prefetch_page(OcrEngine& engine, const std::filesystem::path& pdf, int page, int dpi);

}  // namespace velloran::detector
