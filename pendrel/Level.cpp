#include "Level.h"

#include <cmath>

namespace pendrel {

float rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float x : samples) sum += x * x;
  const float r = std::sqrt(sum / static_cast<float>(samples.size()));
  // The floor only spares the logarithm of zero (-120 dBFS lies below the scale anyway); written
  // as !(r > floor) so that a NaN lands here too.
  if (!(r > 1e-6f)) return 0.0f;
  const float level = (20.0f * std::log10(r) + 60.0f) / 57.0f;
  if (!(level >= 0.0f)) return 0.0f;
  if (level >= 1.0f) return 1.0f;
  return level;
}

}  // namespace pendrel
