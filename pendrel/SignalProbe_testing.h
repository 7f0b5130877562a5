// Measuring sampled test signals.
#pragma once

#include <vector>

namespace pendrel {

// Frequency of a sampled sine from its rising zero crossings (interpolated between samples);
// 0 when there are fewer than two.
inline double frequencyOf(const std::vector<float>& s, double rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double at = (i - 1) + s[i - 1] / (s[i - 1] - s[i]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0;
}

}  // namespace pendrel
