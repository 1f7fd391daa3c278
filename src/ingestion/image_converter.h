// Images become PDFs of A4 portrait pages, one per frame: each frame at its
// pixel size taken as points, shrunk (never enlarged) to fit inside half-inch
// margins and centred. A single-frame RGB or greyscale JPEG is embedded as
// its own bytes; everything else is decoded (alpha and palettes to RGB,
// 1-bit to grey, CMYK to RGB). EXIF orientation is not applied.
#pragma once

#include <filesystem>

#include "ingestion/conversion.h"

namespace velloran::ingestion {

inline constexpr double kA4WidthPt = 595.28;
inline constexpr double kA4HeightPt = 841.89;
inline constexpr double kImageMarginPt = 36.0;

ConversionResult convert_image(const std::filesystem::path& source, const std::filesystem::path& output);

}  // namespace velloran::ingestion
