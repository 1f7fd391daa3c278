// Timing helpers the benchmark programs share: elapsed time and the median
// of repeated runs (the middle one, so one slow run cannot move it).
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace velloran::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace velloran::bench
