#include "FormatConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "SignalProbe_testing.h"

namespace pendrel {
namespace {

// An owned buffer of `format` holding frames whose channel c sample i is value(c, i).
template <class F>
PcmBuffer makeBuffer(const AudioFormat& format, uint32_t frames, F value) {
  PcmBuffer b(format, frames);
  b.setFrameLength(frames);
  for (uint32_t c = 0; c < format.channels; ++c) {
    std::byte* p = b.channelData(c);
    const size_t step = b.stride() * format.bytesPerSample();
    for (uint32_t i = 0; i < frames; ++i, p += step) {
      const double v = value(c, i);
      if (format.sampleType == SampleType::int16) {
        const int16_t s = static_cast<int16_t>(std::lround(v * 32767));
        std::memcpy(p, &s, 2);
      } else {
        const float s = static_cast<float>(v);
        std::memcpy(p, &s, 4);
      }
    }
  }
  return b;
}

float peakOf(const std::vector<float>& s) {
  float p = 0;
  for (float x : s) p = std::max(p, std::fabs(x));
  return p;
}

const AudioFormat kMono48{48000, 1, SampleType::float32, false};

TEST(FormatConverter, FastPathCopiesMonoFloatUnchanged) {
  FormatConverter converter;
  auto buffer = makeBuffer(kMono48, 480, [](uint32_t, uint32_t i) { return (i % 7) * 0.1 - 0.3; });
  const auto out = converter.monoSamples(buffer);
  ASSERT_EQ(out.size(), 480u);
  for (uint32_t i = 0; i < 480; ++i) EXPECT_EQ(out[i], buffer.floatChannelData(0)[i]);
  EXPECT_TRUE(
      converter.monoSamples(makeBuffer(kMono48, 0, [](uint32_t, uint32_t) { return 0; })).empty());
}

// Two seconds of a 440 Hz tone on channel 0 (amplitude 0.5) and silence on the others, in blocks
// of 10 ms of the source's rate, come out as one 48 kHz tone of the same pitch whose amplitude is
// the channel average, with about 480 samples per block once the resampler has filled.
TEST(FormatConverter, ConvertsRatesChannelsAndSampleTypes) {
  struct Case {
    std::string name;
    AudioFormat format;
  };
  const Case cases[] = {
      {"44.1 kHz stereo float interleaved", {44100, 2, SampleType::float32, true}},
      {"44.1 kHz mono int16", {44100, 1, SampleType::int16, true}},
      {"48 kHz stereo float interleaved", {48000, 2, SampleType::float32, true}},
      {"48 kHz mono int16", {48000, 1, SampleType::int16, true}},
      {"16 kHz mono float", {16000, 1, SampleType::float32, true}},
      {"96 kHz 4 channels float planar", {96000, 4, SampleType::float32, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FormatConverter converter;
    const uint32_t block = static_cast<uint32_t>(c.format.sampleRate / 100);
    std::vector<float> all;
    std::vector<size_t> sizes;
    for (uint32_t b = 0; b < 200; ++b) {
      auto buffer = makeBuffer(c.format, block, [&](uint32_t ch, uint32_t i) {
        const double t = (b * block + i) / c.format.sampleRate;
        return ch == 0 ? 0.5 * std::sin(2 * std::numbers::pi * 440 * t) : 0.0;
      });
      const auto out = converter.monoSamples(buffer);
      sizes.push_back(out.size());
      all.insert(all.end(), out.begin(), out.end());
    }
    // Capacity bounds every block: 48000 / rate * frames + 16.
    for (size_t n : sizes) EXPECT_LE(n, 480u + 16);
    // Settled: the second second averages 480 per block.
    size_t late = 0;
    for (size_t b = 100; b < 200; ++b) late += sizes[b];
    EXPECT_NEAR(late / 100.0, 480, 10);
    const std::vector<float> settled(all.begin() + 4800, all.end());
    EXPECT_NEAR(frequencyOf(settled, 48000), 440, 440 * 0.002);
    EXPECT_NEAR(peakOf(settled), 0.5 / c.format.channels, 0.01);
  }
}

TEST(FormatConverter, FormatChangeRebuildsAndTheSameFormatReuses) {
  const AudioFormat stereo44{44100, 2, SampleType::float32, true};
  const AudioFormat mono16k{16000, 1, SampleType::float32, true};
  auto tone = [](uint32_t, uint32_t i) { return 0.5 * std::sin(i * 0.05); };

  FormatConverter converter;  // no source format: built at the first buffer
  EXPECT_FALSE(converter.hasConverter());
  // A fresh resampler holds back its first output; a reused one goes on yielding.
  std::vector<size_t> first;
  for (int i = 0; i < 10; ++i)
    first.push_back(converter.monoSamples(makeBuffer(stereo44, 441, tone)).size());
  EXPECT_TRUE(converter.hasConverter());
  EXPECT_EQ(converter.sourceFormat(), stereo44);
  EXPECT_EQ(first[0], 0u);
  size_t settled = 0;
  for (int i = 5; i < 10; ++i) settled += first[i];
  EXPECT_GT(settled, 5 * 400u);

  // Another format: rebuilt, so it starts again from nothing held.
  EXPECT_EQ(converter.monoSamples(makeBuffer(mono16k, 160, tone)).size(), 0u);
  EXPECT_EQ(converter.sourceFormat(), mono16k);
  // The fast path after a change, and back: the 44.1 kHz converter is new again.
  EXPECT_EQ(converter.monoSamples(makeBuffer(kMono48, 480, tone)).size(), 480u);
  EXPECT_EQ(converter.monoSamples(makeBuffer(stereo44, 441, tone)).size(), 0u);
}

TEST(FormatConverter, UnconvertibleFormatsGiveNothing) {
  struct Case {
    std::string name;
    AudioFormat format;
  };
  const Case cases[] = {
      {"unknown sample type", {48000, 1, SampleType::other, true}},
      {"no channels", {48000, 0, SampleType::float32, true}},
      {"rate 0", {0, 2, SampleType::float32, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FormatConverter converter(c.format);
    EXPECT_FALSE(converter.hasConverter());
    PcmBuffer buffer(c.format, 480);
    buffer.setFrameLength(480);
    EXPECT_TRUE(converter.monoSamples(buffer).empty());
  }
}

TEST(FormatConverter, MadeForASourceFormatBuildsAtOnce) {
  const AudioFormat stereo44{44100, 2, SampleType::float32, true};
  FormatConverter converter(stereo44);
  EXPECT_TRUE(converter.hasConverter());
  EXPECT_EQ(converter.sourceFormat(), stereo44);
}

}  // namespace
}  // namespace pendrel
