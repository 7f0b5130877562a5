// whisper.cpp's voice detector on the weights built into the program.
#include "engine/VoiceDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/EngineTestSupport.h"

namespace lotisk {
namespace {

TEST(VoiceDetectorTest, WeightsAreThoseOfWhisperCppsTree) {
  std::ifstream in(LOTISK_VAD_WEIGHTS_FILE, std::ios::binary);
  ASSERT_TRUE(in) << LOTISK_VAD_WEIGHTS_FILE;
  std::vector<unsigned char> file{std::istreambuf_iterator<char>(in), {}};
  auto built = VoiceDetector::weights();
  ASSERT_EQ(built.size(), 885098u);
  EXPECT_TRUE(std::equal(built.begin(), built.end(), file.begin(), file.end()));
}

TEST(VoiceDetectorTest, ProbabilitiesCarryOverBlocksAndResetStartsOver) {
  auto detector = VoiceDetector::load(2);
  ASSERT_TRUE(detector.ok()) << detector.message();
  VoiceDetector& d = **detector;
  EXPECT_EQ(d.threads(), 2);
  // Silence, a tone, noise: none of it speech; 10 s in 32 ms windows.
  std::vector<float> pcm = testing::concat(
      {testing::silence(3, 16000), testing::tone(3, 16000), testing::silence(4, 16000)});
  uint32_t x = 1;
  for (size_t i = 7 * 16000; i < pcm.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    pcm[i] = 0.05f * (static_cast<float>(x >> 8) / static_cast<float>(1 << 23) - 1.0f);
  }
  pcm.resize(pcm.size() / kVoiceWindow * kVoiceWindow);
  // whisper.cpp leaves the state of a new detector as allocated: a stream begins with a reset.
  d.reset(1);
  std::vector<float> whole;
  d.probabilities(0, pcm, whole);
  ASSERT_EQ(whole.size(), pcm.size() / kVoiceWindow);
  EXPECT_LT(*std::max_element(whole.begin(), whole.end()), 0.3f);

  // In blocks, beside a second stream of other samples (speech): each stream keeps its own state.
  d.reset(2);
  const std::vector<float> other = testing::speech(5, 16000);
  std::vector<float> blocks, second;
  for (size_t at = 0; at < pcm.size(); at += 31 * kVoiceWindow) {
    const size_t n = std::min(31 * kVoiceWindow, pcm.size() - at);
    d.probabilities(0, std::span(pcm).subspan(at, n), blocks);
    if (at + n <= other.size()) d.probabilities(1, std::span(other).subspan(at, n), second);
  }
  ASSERT_EQ(blocks.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(blocks[i], whole[i], 1e-5f) << i;
  EXPECT_GT(*std::max_element(second.begin(), second.end()), 0.5f);
  EXPECT_GT(d.seconds(), 0.0);
}

}  // namespace
}  // namespace lotisk
