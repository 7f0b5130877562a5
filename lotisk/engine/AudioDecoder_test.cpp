/*
 * Writes short audio files into a temporary directory with writeAudio, decodes them through
 * decodeAudio or an AudioStream, and checks the results at 16 kHz. The checks cover sample counts,
 * levels measured as RMS over windows clear of the edges, error messages, and that output does not
 * depend on block size. They also cover the 1000 Hz rate floor, how non-finite and out-of-range
 * samples are handled, and that per-channel output matches the mix.
 */
#include "engine/AudioDecoder.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "engine/EngineTestSupport.h"
#include "sidecar/testing/temp_dir.h"

namespace lotisk {
namespace {

using testing::silence;
using testing::tone;
using testing::writeAudio;

// Root mean square of pcm[from, to); callers keep from < to <= pcm.size(), or this divides by zero
// or reads out of range. The expected tone levels below are 0.3/√2 ≈ 0.212, the RMS of a sine with
// peak 0.3.
double rms(const std::vector<float>& pcm, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(AudioDecoderTest, FormatsAndRates) {
  sidecar::testing::TempDir dir("audio_decoder_test");
  struct Case {
    std::string name;
    int format;
    int rate;
    int channels;
    size_t tolerance;  // samples at 16 kHz
  } cases[] = {
      {"rec.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 1},
      {"mono16k.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, 0},
      {"cd.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, 1},
      {"voice.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 1, 1},
      {"talk.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 1, 1},
      // MP3 frames pad the end; decoders give back up to a frame more or less.
      {"talk.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 24000, 1, 1152 * 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 2 s of tone, then 1 s of silence; a second channel (if any) is silent, as the recorder's
    // microphone channel can be.
    auto signal = testing::concat({tone(2.0, c.rate), silence(1.0, c.rate)});
    std::vector<std::vector<float>> channels = {signal};
    if (c.channels == 2) channels.push_back(silence(3.0, c.rate));
    auto path = dir / c.name;
    writeAudio(path, c.format, c.rate, channels);

    auto pcm = decodeAudio(path.string());
    ASSERT_TRUE(pcm.ok()) << pcm.message();
    const auto& s = pcm.value();
    // 3 s at 16 kHz is 48000 samples, whatever the file's own rate.
    EXPECT_NEAR(static_cast<double>(s.size()), 48000.0, static_cast<double>(c.tolerance));
    // Mixed down by the mean: a silent second channel halves the level.
    double want = 0.3 / std::sqrt(2.0) / c.channels;
    // Samples 4000 to 28000 are 0.25 s to 1.75 s, inside the tone and away from its edges; 36000
    // to 46000 lie in the silence. For two channels the expected level is 0.212 / 2 ≈ 0.106.
    EXPECT_NEAR(rms(s, 4000, 28000), want, want * 0.1);
    EXPECT_LT(rms(s, 36000, 46000), 0.01);
  }
}

TEST(AudioDecoderTest, UnreadableFilesAreErrors) {
  sidecar::testing::TempDir dir("audio_decoder_test");
  // An empty file and a text file have no header the decoder accepts. frameless.wav has a valid
  // header but no frames, so it fails later, at the sample count.
  std::ofstream(dir / "empty.wav").close();
  std::ofstream(dir / "text.wav") << "not audio at all, just some text that is long enough";
  writeAudio(dir / "frameless.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, {{}});
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {"absent.wav", "No such file"},
      {"empty.wav", "open audio"},
      {"text.wav", "open audio"},
      {"frameless.wav", "holds no samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto path = (dir / c.file).string();
    auto pcm = decodeAudio(path);
    ASSERT_FALSE(pcm.ok());
    // Every failure must name the path, including the missing file that openAudioInput rejects.
    EXPECT_NE(pcm.message().find(path), std::string::npos) << pcm.message();
    EXPECT_NE(pcm.message().find(c.error), std::string::npos) << pcm.message();
  }
}

TEST(AudioDecoderTest, StreamsInBlocksOfAnySize) {
  sidecar::testing::TempDir dir("audio_decoder_test");
  auto path = (dir / "rec.wav").string();
  auto signal = testing::concat({tone(2.5, 48000), silence(0.5, 48000), tone(1.0, 48000)});
  // 4 s at 48 kHz resamples to 64000 samples; the silent second channel only halves the mix.
  writeAudio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, {signal, silence(4.0, 48000)});
  auto whole = decodeAudio(path);
  ASSERT_TRUE(whole.ok()) << whole.message();
  EXPECT_EQ(whole->size(), 64000u);
  // 7 does not divide 64000, 1000 does, and 100000 is larger than the whole file, so one read
  // returns 64000.
  for (size_t block : {size_t{7}, size_t{1000}, size_t{100000}}) {
    SCOPED_TRACE(block);
    auto stream = AudioStream::open(path);
    ASSERT_TRUE(stream.ok()) << stream.message();
    std::vector<float> pcm, buffer(block);
    for (;;) {
      auto got = stream->read(buffer);
      ASSERT_TRUE(got.ok()) << got.message();
      pcm.insert(pcm.end(), buffer.begin(), buffer.begin() + static_cast<long>(*got));
      // A short read ends the loop. With block 1000 the total is an exact multiple, so the last
      // call returns 0, which still counts as short.
      if (*got < block) break;
    }
    EXPECT_EQ(pcm, whole.value());
    // Reading after the end keeps returning 0, not an error.
    auto after = stream->read(buffer);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, 0u);
  }
}

TEST(AudioDecoderTest, SampleRatesBelow1000HzAreRefused) {
  sidecar::testing::TempDir dir("audio_decoder_test");
  struct Case {
    int rate;
    bool ok;
  } cases[] = {{1, false}, {999, false}, {1000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto path = (dir / ("rate" + std::to_string(c.rate) + ".wav")).string();
    writeAudio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.rate, {tone(2.0, c.rate)});
    auto pcm = decodeAudio(path);
    if (c.ok) {
      ASSERT_TRUE(pcm.ok()) << pcm.message();
      EXPECT_EQ(pcm->size(), 32000u);
      continue;
    }
    ASSERT_FALSE(pcm.ok());
    EXPECT_EQ(pcm.message(), "open audio " + path + ": sample rate " + std::to_string(c.rate) +
                                 " Hz is below the lowest supported, 1000 Hz");
  }
}

TEST(AudioDecoderTest, NonFiniteSamplesAreSilenceAndOthersClippedToFullScale) {
  sidecar::testing::TempDir dir("audio_decoder_test");
  auto path = (dir / "float.wav").string();
  const float inf = std::numeric_limits<float>::infinity();
  // The file is at 16 kHz, so no resampling happens and each output is the plain mean of the two
  // channels. Frame 2 is (0 + 0.5) / 2 = 0.25, with NaN as 0. Frame 5 clips 1e30 to 1 before
  // mixing, giving 0.5. Frame 7 gives (1 + 1) / 2 = 1.
  writeAudio(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000,
             {{0.5f, NAN, inf, -inf, 1e30f, -1e30f, 1.5f, -0.25f},
              {0.5f, 0.5f, NAN, 0.5f, 0.0f, 0.0f, 1.0f, -0.25f}});
  auto stream = AudioStream::open(path);
  ASSERT_TRUE(stream.ok()) << stream.message();
  // Sixteen slots hold all 8 frames in one read; resizing keeps only what was returned.
  std::vector<float> pcm(16);
  auto got = stream->read(pcm);
  ASSERT_TRUE(got.ok()) << got.message();
  pcm.resize(*got);
  // Mixed down by the mean over both channels, a non-finite sample counting as 0.
  EXPECT_EQ(pcm, (std::vector<float>{0.5f, 0.25f, 0.0f, 0.25f, 0.5f, -0.5f, 1.0f, -0.25f}));
  // NaN, +inf and -inf in the first channel plus one NaN in the second make 4; clipped finite
  // values are not counted.
  EXPECT_EQ(stream->nonFinite(), 4u);
}

TEST(AudioDecoderTest, ChannelsBesideTheMix) {
  sidecar::testing::TempDir dir("audio_decoder_test");
  struct Case {
    std::string name;
    int format;
    int rate;
    size_t channels;
  } cases[] = {
      {"rec.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2},
      {"three.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Channel k holds the tone in its own second, and is silent in the others.
    std::vector<std::vector<float>> channels;
    // With 2 channels at 48 kHz each channel is 2 s long, so the mix has 32000 samples at 16 kHz.
    for (size_t k = 0; k < c.channels; ++k) {
      std::vector<float> ch;
      for (size_t j = 0; j < c.channels; ++j) {
        auto part = j == k ? tone(1.0, c.rate) : silence(1.0, c.rate);
        ch.insert(ch.end(), part.begin(), part.end());
      }
      channels.push_back(ch);
    }
    const auto path = (dir / c.name).string();
    writeAudio(path, c.format, c.rate, channels);

    auto mixOnly = decodeAudio(path);
    ASSERT_TRUE(mixOnly.ok()) << mixOnly.message();
    auto stream = AudioStream::open(path, true);
    ASSERT_TRUE(stream.ok()) << stream.message();
    ASSERT_EQ(stream->channels(), c.channels);
    std::vector<float> mix;
    std::vector<std::vector<float>> got(c.channels);
    constexpr size_t kBlock = 1000;
    // perChannel must hold channels × kBlock samples; channel k's output starts at k × kBlock.
    std::vector<float> block(kBlock), perChannel(kBlock * c.channels);
    for (;;) {
      auto n = stream->read(block, perChannel);
      ASSERT_TRUE(n.ok()) << n.message();
      mix.insert(mix.end(), block.begin(), block.begin() + static_cast<long>(*n));
      for (size_t k = 0; k < c.channels; ++k) {
        const auto from = perChannel.begin() + static_cast<long>(k * kBlock);
        got[k].insert(got[k].end(), from, from + static_cast<long>(*n));
      }
      if (*n < kBlock) break;
    }
    ASSERT_EQ(mix.size(), mixOnly->size());
    // Every 97th sample is compared. The mix must match decodeAudio's, so asking for channels does
    // not change it. It must also equal the mean of the channel outputs, so each channel goes
    // through the same resampling.
    for (size_t i = 0; i < mix.size(); i += 97) {
      ASSERT_NEAR(mix[i], (*mixOnly)[i], 1e-5f) << i;
      float mean = 0;
      for (const auto& ch : got) mean += ch[i];
      ASSERT_NEAR(mix[i], mean / static_cast<float>(c.channels), 1e-5f) << i;
    }
    for (size_t k = 0; k < c.channels; ++k) {
      SCOPED_TRACE(k);
      for (size_t j = 0; j < c.channels; ++j) {
        // the middle of second j, clear of the resampler's ringing at the edges
        const double level = rms(got[k], j * 16000 + 2000, j * 16000 + 14000);
        // Channel k should carry only its own second: its second 1 is checked over samples 18000
        // to 30000.
        if (j == k) {
          EXPECT_NEAR(level, 0.3 / std::sqrt(2.0), 0.02);
        } else {
          EXPECT_LT(level, 0.001);
        }
      }
    }
  }
}

}  // namespace
}  // namespace lotisk
