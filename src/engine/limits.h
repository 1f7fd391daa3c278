// The largest raster the engine makes or decodes, in pixels. A page or
// image beyond it is refused with a reason instead of being drawn: a few
// hundred bytes of PDF can declare a page that would need gigabytes at
// 300 dpi, and a small PNG can unpack to tens of gigabytes.
//
// 150 million pixels is 450 MB as RGB; an A0 sheet at 300 dpi is 139 million.
#pragma once

#include <cstdint>
#include <string>

namespace velloran::engine {

inline constexpr int64_t kMaxRasterPixels = 150'000'000;

// "{what} is too large: {w} × {h} pixels, and at most 150 million pixels can be {done}."
std::string too_large_text(const std::string& what, int64_t width, int64_t height, const std::string& done);

}  // namespace velloran::engine
