/*
 * Fits the main window to a screen by scaling, clamping and then centring it.
 */
#include "app/window_geometry.h"

#include <algorithm>
#include <cmath>

namespace velloran::app {

WindowGeometry window_geometry(int screen_width, int screen_height) {
  WindowGeometry g;
  if (screen_width <= 0 || screen_height <= 0) return g;
  // The minimum wins over the screen: 1920x1080 gives 1440x900 at (240, 90), but a screen 800 wide
  // still gets 1024, at x = 0.
  g.width = std::max(kMinWidth, std::min(kDefaultWidth, static_cast<int>(std::floor(screen_width * 0.92))));
  g.height = std::max(kMinHeight, std::min(kDefaultHeight, static_cast<int>(std::floor(screen_height * 0.9))));
  g.x = std::max(0, (screen_width - g.width) / 2);
  g.y = std::max(0, (screen_height - g.height) / 2);
  return g;
}

}  // namespace velloran::app
