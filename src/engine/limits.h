// The largest raster the engine makes or decodes, in pixels: a few hundred
// bytes of PDF can declare a page that would need gigabytes at 300 dpi, and
// a small PNG can unpack to tens of gigabytes. An image beyond it is
// refused with a reason. A page beyond it is drawn at a lower resolution
// that fits (its boxes and words keep the pixel space of the resolution
// asked for), down to kMinDrawnDpi; a page too large even there is refused.
//
// 150 million pixels is 450 MB as RGB; an A0 sheet at 300 dpi is 139 million,
// and the largest page a PDF can state without a user unit (200 × 200 inches)
// is drawn at 61 dpi.
#pragma once

#include <cstdint>
#include <string>

namespace velloran::engine {

inline constexpr int64_t kMaxRasterPixels = 150'000'000;
inline constexpr int kMinDrawnDpi = 36;

// The resolution a page measuring `width` × `height` pixels at `dpi` is
// drawn at: `dpi` when that is within the budget, else the highest whole
// dpi whose raster is (rounding each side as a render does); 0 when even
// kMinDrawnDpi is over it.
int drawn_dpi(int64_t width, int64_t height, int dpi);

// "{what} is too large: {w} × {h} pixels, and at most 150 million pixels can be {done}."
std::string too_large_text(const std::string& what, int64_t width, int64_t height, const std::string& done);

}  // namespace velloran::engine
