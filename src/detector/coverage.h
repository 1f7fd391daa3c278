// Where the automatic scan did not look: names and addresses are found only
// in table columns, so a page without candidates is no evidence that it
// holds no personal data. Prose regions and name-like columns under a header
// nothing recognised are reported as zones for the reviewer.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "detector/text_block.h"
#include "engine/detectors.h"

namespace velloran::detector {

inline constexpr double kZoneGap = 1.5;         // row heights between prose regions
inline constexpr size_t kCoarseZoneCap = 12;    // more zones than this: the whole page
inline constexpr double kRaggedFraction = 0.4;  // of rows with several cells
inline constexpr size_t kColumnLabelChars = 40;
inline constexpr size_t kColumnLabelTokens = 5;

// Text-layer words only (never OCR); `dpi` is the page's render dpi.
engine::CoverageResult compute_free_text_zones(const std::filesystem::path& pdf, int page_number, int dpi);
// The same over words already read.
engine::CoverageResult coverage_of_words(const std::vector<TextBlock>& words);

// Name-like table columns whose header matched nothing: (header text, zone).
std::vector<std::pair<std::string, engine::CoverageZone>> find_unrecognised_name_columns(
    const std::vector<std::vector<TextBlock>>& rows);

}  // namespace velloran::detector
