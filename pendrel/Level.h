// The level meter: one block of 48 kHz mono float samples reduced to a level between 0 and 1 for
// "status". The scale is linear in dBFS (20·log10 of the root mean square): 0 at -60 dBFS and
// below, 1 at -3 dBFS and above.
//
// Pure function; callable from any thread.
#pragma once

#include <span>

namespace pendrel {

// Root mean square of the samples, in single precision and sample order, mapped to
// (dBFS + 60) / 57 and clamped to 0 … 1. An empty block, an RMS of 1e-6 or less and a NaN RMS
// give 0; an infinite RMS gives 1.
float rms(std::span<const float> samples);

}  // namespace pendrel
