/*
 * Feeds synthetic tones through DetectorFeed and checks the peak the detector hears in chosen
 * windows: silence stays silent, quiet tones are raised towards kDetectorPeak up to
 * kMaxDetectorGain, loud ones are left alone, a window's raise follows the loud windows near it,
 * and DC offset is removed. Each case is fed in one push and in small blocks, and the outputs must
 * be identical.
 */
#include "engine/DetectorFeed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace lotisk {
namespace {

constexpr size_t kRate = 16000;

// A 1 kHz tone of peak `level` on top of `offset`, `seconds` long.
std::vector<float> tone(double seconds, float level, float offset = 0) {
  std::vector<float> out(static_cast<size_t>(std::llround(seconds * kRate)));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = offset + level * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / kRate + 0.3));
  }
  return out;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// samples holds the high-passed, raised output; peaks holds one value per window, taken before the
// raise.
struct Fed {
  std::vector<float> samples, peaks;
};

Fed feed(const std::vector<float>& pcm, size_t block) {
  DetectorFeed f;
  Fed out;
  for (size_t at = 0; at < pcm.size(); at += block) {
    f.push(std::span(pcm).subspan(at, std::min(block, pcm.size() - at)), out.samples, out.peaks);
  }
  f.finish(out.samples, out.peaks);
  return out;
}

// The peak of what the detector hears in the window at `seconds`.
float heardPeak(const Fed& fed, double seconds) {
  // Truncates to the window holding that instant: 1.5 s is sample 24000, and 24000 / 512 = 46.875
  // gives window 46.
  const size_t w = static_cast<size_t>(seconds * kRate) / kVoiceWindow;
  const auto from = fed.samples.begin() + static_cast<long>(w * kVoiceWindow);
  float peak = 0;
  for (auto it = from; it != from + kVoiceWindow; ++it) peak = std::max(peak, std::fabs(*it));
  return peak;
}

TEST(DetectorFeedTest, LevelsEachWindowByItsNeighbourhood) {
  struct Case {
    std::string name;
    std::vector<float> pcm;
    // (seconds, peak the detector hears there)
    std::vector<std::pair<double, float>> want;
  };
  // In "quiet before loud", 1.9 s is window 59 (30400 / 512), and the loud tone begins in window
  // 62. That is within kLevelAhead = 8, so its gain is 1 and it is heard at 0.005.
  const std::vector<Case> cases = {
      {"silence stays silent", tone(3, 0), {{0.5, 0.0f}, {2.5, 0.0f}}},
      {"a quiet stream is raised to kDetectorPeak", tone(3, 0.002f), {{1.5, kDetectorPeak}}},
      {"no more than kMaxDetectorGain", tone(3, 1e-5f), {{1.5, 1e-5f * kMaxDetectorGain}}},
      {"loud is never lowered", tone(3, 0.5f), {{1.5, 0.5f}}},
      {"quiet after loud is raised once the loud has passed",
       concat({tone(2, 0.5f), tone(3, 0.005f)}),
       // within kLevelBehind of the loud, as loud as it is; a second on, raised
       {{2.5, 0.005f}, {3.5, kDetectorPeak}, {4.5, kDetectorPeak}}},
      {"quiet before loud is raised until kLevelAhead before it",
       concat({tone(2, 0.005f), tone(2, 0.5f)}),
       {{1.5, kDetectorPeak}, {1.9, 0.005f}, {3, 0.5f}}},
      {"a DC offset is taken out before the level is measured",
       tone(3, 0.001f, 0.05f),
       {{1.5, kDetectorPeak}, {2.9, kDetectorPeak}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed whole = feed(c.pcm, size_t{1} << 30);
    // Every window, the last one padded with silence, comes out exactly once with one peak: 3 s is
    // 48000 samples, 93.75 windows, so 94.
    const size_t windows = (c.pcm.size() + kVoiceWindow - 1) / kVoiceWindow;
    ASSERT_EQ(whole.samples.size(), windows * kVoiceWindow);
    ASSERT_EQ(whole.peaks.size(), windows);
    for (auto [at, peak] : c.want) {
      SCOPED_TRACE(at);
      // within the high-pass's loss at 1 kHz and the tone's sampling
      EXPECT_NEAR(heardPeak(whole, at), peak, 0.03f * peak + 1e-6f);
    }
    // Blocks of 7 split windows and the high-pass state mid-stream. The output must still match
    // the single push exactly, because windows leave only once kLevelAhead windows follow them,
    // whatever the block boundaries.
    for (size_t block : {size_t{7}, size_t{1000}}) {
      const Fed blocks = feed(c.pcm, block);
      EXPECT_EQ(blocks.samples, whole.samples) << block;
      EXPECT_EQ(blocks.peaks, whole.peaks) << block;
    }
  }
}

}  // namespace
}  // namespace lotisk
