#include "Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "SignalProbe_testing.h"

namespace pendrel {
namespace {

std::vector<float> sine(double freq, double rate, size_t from, size_t n, float amplitude) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] =
        amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * freq * (from + i) / rate));
  return out;
}

TEST(Resampler, StreamsBlocksAsOneSignal) {
  struct Case {
    double rate;
    size_t block;
  };
  for (const Case c : {Case{44100, 441}, Case{16000, 160}, Case{96000, 960}, Case{8000, 7}}) {
    SCOPED_TRACE(c.rate);
    auto resampler = Resampler::make(c.rate, 48000);
    ASSERT_TRUE(resampler);
    std::vector<float> out;
    const size_t blocks = static_cast<size_t>(2 * c.rate / c.block);  // two seconds
    for (size_t b = 0; b < blocks; ++b) {
      const auto in = sine(440, c.rate, b * c.block, c.block, 0.5f);
      const size_t capacity = static_cast<size_t>(48000 / c.rate * c.block + 16);
      ASSERT_TRUE(resampler->process(in, capacity, out));
    }
    // Output plus what waits for capacity is the whole input, less what libsoxr holds back (its
    // delay plus one internal block: under 0.15 s even at 8 kHz); it hands output out in bursts.
    EXPECT_NEAR(static_cast<double>(out.size() + resampler->pending()), 96000, 7200);
    // Past the start-up, the signal is one clean 440 Hz tone at the input's amplitude: no clicks
    // at block joints, no drift in pitch.
    std::vector<float> settled(out.begin() + 4800, out.end());
    EXPECT_NEAR(frequencyOf(settled, 48000), 440, 440 * 0.002);
    float peak = 0;
    for (float x : settled) peak = std::max(peak, std::fabs(x));
    EXPECT_NEAR(peak, 0.5, 0.01);
    double maxStep = 0;
    for (size_t i = 1; i < settled.size(); ++i)
      maxStep = std::max(maxStep, std::fabs(double(settled[i]) - settled[i - 1]));
    EXPECT_LT(maxStep, 2 * std::numbers::pi * 440 / 48000 * 0.5 * 1.05);
  }
}

TEST(Resampler, TakesAllInputAndKeepsSurplusForTheNextCall) {
  auto resampler = Resampler::make(8000, 48000);
  ASSERT_TRUE(resampler);
  const auto in = sine(440, 8000, 0, 8000, 0.5f);
  std::vector<float> out;
  ASSERT_TRUE(resampler->process(in, 100, out));
  EXPECT_EQ(out.size(), 100u);
  const size_t held = resampler->pending();
  EXPECT_GT(held, 40000u);
  // An empty call hands out the rest, up to its capacity.
  ASSERT_TRUE(resampler->process({}, 1000000, out));
  EXPECT_EQ(out.size(), 100 + held);
  EXPECT_EQ(resampler->pending(), 0u);
}

TEST(Resampler, RefusesRatesThatAreNotPositive) {
  EXPECT_FALSE(Resampler::make(0, 48000));
  EXPECT_FALSE(Resampler::make(-44100, 48000));
  EXPECT_FALSE(Resampler::make(std::nan(""), 48000));
}

}  // namespace
}  // namespace pendrel
