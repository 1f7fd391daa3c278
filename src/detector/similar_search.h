// The similar-occurrence search over one document's pages, and the naming of
// the string under a box. Reads each page's text-layer words, or its OCR
// words through the engine's shared cache within the search's page budget;
// every page that needed OCR and could not have it is reported, never
// silently skipped. Runs on request threads; renders for OCR take the render
// lock inside the OCR path.
#pragma once

#include <filesystem>
#include <string>

#include "engine_types/similar.h"
#include "engine_types/types.h"

namespace velloran::detector {

class OcrEngine;

// Never fails because of a document's content: an unreadable or text-free
// origin is a refusal, an unreadable other page a `pages_not_searched`
// entry. `ocr` may be null (no engine: pages without a text layer need one).
engine::SimilarMatches find_similar_occurrences(OcrEngine* ocr, const engine::SimilarQuery& query);

// The label of the words under `box` on `page`, or "" when it covers none.
// Raises OcrError (or an unavailability kind) when the page has no text
// layer and OCR cannot read it.
std::string resolve_selection_string(OcrEngine* ocr, const std::filesystem::path& pdf, const engine::BBox& box,
                                     int page, int dpi);

}  // namespace velloran::detector
