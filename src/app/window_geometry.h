// The size and place of the main window for a given screen, and the
// window's fixed measures.
#pragma once

#include <optional>

namespace velloran::app {

inline constexpr int kDefaultWidth = 1440;
inline constexpr int kDefaultHeight = 900;
inline constexpr int kMinWidth = 1024;
inline constexpr int kMinHeight = 600;
inline constexpr int kPortConflictWidth = 620;
inline constexpr int kPortConflictHeight = 360;

struct WindowGeometry {
  int width = kDefaultWidth;
  int height = kDefaultHeight;
  std::optional<int> x;  // no position: the window system places the window
  std::optional<int> y;
};

// 92 % of the screen's width and 90 % of its height, within the default and
// minimum sizes, centred. A screen of zero width or height (unknown) gives
// the default size with no position.
WindowGeometry window_geometry(int screen_width, int screen_height);

}  // namespace velloran::app
