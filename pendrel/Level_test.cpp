/*
 * The test checks `rms` against levels worked out by hand on the (dBFS + 60) / 57 scale. For
 * example, a level of 0.01 is -40 dBFS, which gives 20/57 ≈ 0.351. A level of 0.5 is -6.02 dBFS,
 * which gives ≈ 0.947. A full-scale sine has an RMS of 0.707, which is -3.01 dBFS and gives ≈
 * 0.99982. Alternating ±1 is 0 dBFS, which gives 60/57 and is clamped to 1. A NaN anywhere in the
 * block makes the sum NaN, so the result is 0.
 */
#include "Level.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace pendrel {
namespace {

std::vector<float> constant(float v, size_t n) {
  return std::vector<float>(n, v);
}

TEST(Level, MapsRootMeanSquareToTheDbfsScale) {
  std::vector<float> sine(4800);
  for (size_t i = 0; i < sine.size(); ++i)
    sine[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0));
  std::vector<float> alternating(480);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -1.0f : 1.0f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();

  struct Case {
    std::string name;
    std::vector<float> samples;
    double expected;
    double tolerance;
  };
  const Case cases[] = {
      {"empty", {}, 0, 0},
      {"zeros", constant(0, 480), 0, 0},
      {"rms 0.0005 (-66 dBFS)", constant(0.0005f, 480), 0, 0},
      {"below the log floor", constant(1e-7f, 480), 0, 0},
      {"one sample of 0.01 (-40 dBFS)", constant(0.01f, 1), 0.35087719559669495, 0},
      {"480 samples of 0.01", constant(0.01f, 480), 20.0 / 57, 1e-5},
      {"0.1 (-20 dBFS)", constant(0.1f, 480), 0.7017546, 1e-5},
      {"0.5", constant(0.5f, 480), 0.947007, 1e-5},
      {"alternating full scale", alternating, 1, 0},
      {"above full scale", constant(2.0f, 1), 1, 0},
      {"full-scale sine (-3.01 dBFS)", sine, 0.9998193, 1e-5},
      {"NaN", {nan}, 0, 0},
      {"infinity", {inf}, 1, 0},
      {"NaN among good samples", {0.5f, nan, 0.5f}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const float level = rms(c.samples);
    // A tolerance of 0 means an exact float comparison. A single sample of 0.01 has no summation
    // rounding, so its result is pinned exactly, while 480 samples are allowed 1e-5.
    if (c.tolerance == 0)
      EXPECT_EQ(static_cast<double>(level), c.expected);
    else
      EXPECT_NEAR(level, c.expected, c.tolerance);
  }
}

}  // namespace
}  // namespace pendrel
