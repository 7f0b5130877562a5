#include "engine/Chunker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "engine/EngineTestSupport.h"

namespace lotisk {

// In samples, for the failure messages.
void PrintTo(const Chunk& c, std::ostream* os) {
  *os << "[" << c.start << ", " << c.end << ")";
}

namespace {

constexpr size_t kRate = 16000;

// Builds audio from (seconds, loud?) pieces. Loud samples alternate +-0.3 (an 8 kHz tone), quiet
// ones are 0: a window of the stand-in detector (testing::LevelDetector) is speech when it holds
// one loud sample or more.
std::vector<float> audio(std::initializer_list<std::pair<double, bool>> pieces) {
  std::vector<float> pcm;
  for (auto [seconds, loud] : pieces) {
    auto n = static_cast<size_t>(std::llround(seconds * kRate));
    for (size_t i = 0; i < n; ++i) pcm.push_back(loud ? (pcm.size() % 2 ? 0.3f : -0.3f) : 0.0f);
  }
  return pcm;
}

// The same with a level for each piece: an 8 kHz tone of that peak, or silence at 0.
std::vector<float> levels(std::initializer_list<std::pair<double, float>> pieces) {
  std::vector<float> pcm;
  for (auto [seconds, level] : pieces) {
    auto n = static_cast<size_t>(std::llround(seconds * kRate));
    for (size_t i = 0; i < n; ++i) pcm.push_back(pcm.size() % 2 ? level : -level);
  }
  return pcm;
}

size_t s(double seconds) {
  return static_cast<size_t>(std::llround(seconds * kRate));
}

// The chunks of `pcm` pushed in blocks of `block` samples; each chunk's samples are checked to be
// those of its stretch of `pcm`.
std::vector<Chunk> chunk(const std::vector<float>& pcm, size_t block) {
  testing::LevelDetector detector;
  SpeechChunker chunker(detector);
  std::vector<ChunkAudio> out;
  for (size_t at = 0; at < pcm.size(); at += block) {
    chunker.push(std::span(pcm).subspan(at, std::min(block, pcm.size() - at)), out);
  }
  chunker.finish(out);
  EXPECT_EQ(detector.resets, 1);
  EXPECT_EQ(detector.windows, (pcm.size() + kVoiceWindow - 1) / kVoiceWindow);
  std::vector<Chunk> chunks;
  for (const ChunkAudio& c : out) {
    EXPECT_TRUE(std::equal(c.pcm.begin(), c.pcm.end(), pcm.begin() + static_cast<long>(c.start)));
    chunks.push_back({c.start, c.end()});
  }
  return chunks;
}

TEST(ChunkerTest, Table) {
  struct Case {
    std::string name;
    std::vector<float> pcm;
    std::vector<Chunk> want;
  };
  std::vector<Case> cases = {
      {"5 s tone", audio({{5, true}}), {{0, s(5)}}},
      {"silence", audio({{10, false}}), {}},
      {"nothing", {}, {}},
      {"leading and trailing quiet left out",
       audio({{1, false}, {2, true}, {1, false}}),
       // speech in the 32 ms windows from 0.992 s to 3.008 s, its start and end padded and
       // rounded outwards to 10 ms
       {{s(0.9), s(3.11)}}},
      {"a 0.2 s gap is no cut point", audio({{2, true}, {0.2, false}, {2, true}}), {{0, s(4.2)}}},
      {"a 0.5 s gap is a cut point inside one chunk",
       audio({{2, true}, {0.5, false}, {2, true}}),
       {{0, s(4.5)}}},
      {"a 3 s gap is skipped",
       audio({{2, true}, {3, false}, {2, true}}),
       {{0, s(2.12)}, {s(4.9), s(7)}}},
      {"70 s without a pause is cut at 28 s",
       audio({{70, true}}),
       {{0, s(28)}, {s(28), s(56)}, {s(56), s(70)}}},
      {"a long stretch is cut at its quietest point before 28 s",
       audio({{27, true}, {0.1, false}, {20, true}}),
       // at the later of the two windows that hold no sound
       {{0, s(27.04)}, {s(27.04), s(47.1)}}},
      {"speech packed up to 28 s per chunk",
       audio({{12, true}, {1, false}, {12, true}, {1, false}, {12, true}}),
       {{0, s(25.13)}, {s(25.89), s(38)}}},
      {"speech ending just before 28 s, then more",
       audio({{27.95, true}, {0.5, false}, {5, true}}),
       {{0, s(28)}, {s(28.35), s(33.45)}}},
      {"a 0.3 s blip keeps its padding",
       audio({{3, false}, {0.3, true}, {3, false}}),
       {{s(2.88), s(3.43)}}},
      {"a 40 ms click is no speech", audio({{3, false}, {0.04, true}, {3, false}}), {}},
      {"quiet speech after a pause is heard once the loud speech is 1 s behind",
       levels({{2, 0.3f}, {0.5, 0}, {3, 0.003f}}),
       // and, 40 dB below the chunk before, begins a chunk of its own (from 3.008 s: the
       // windows up to 1 s after the loud one are not raised)
       {{0, s(2.12)}, {s(2.91), s(5.5)}}},
      {"speech at the same level after a pause stays in the chunk",
       levels({{2, 0.3f}, {1, 0}, {2.5, 0.1f}}),
       {{0, s(5.5)}}},
      {"audio under 100 ms gives no chunk", audio({{0.04, true}}), {}},
  };
  for (const auto& c : cases) {
    for (size_t block : {size_t{1} << 30, kRate, size_t{7}}) {
      SCOPED_TRACE(c.name + ", blocks of " + std::to_string(block));
      EXPECT_EQ(chunk(c.pcm, block), c.want);
    }
  }
}

TEST(ChunkerTest, BoundsHoldOnIrregularAudio) {
  // Bursts of varying length and loudness with gaps around the cut-point length, and an end
  // that is not on a 10 ms boundary.
  std::vector<float> pcm;
  for (int burst = 0; burst < 40; ++burst) {
    size_t loud = s(0.05 + 0.37 * (burst % 7));
    size_t quiet = s(0.1 + 0.11 * (burst % 5));
    float level = 0.01f + 0.05f * static_cast<float>(burst % 3);
    for (size_t i = 0; i < loud; ++i) pcm.push_back(level * std::sin(0.2f * static_cast<float>(i)));
    pcm.insert(pcm.end(), quiet, 0.0f);
  }
  // (a tone: a steady offset is no sound to the detector)
  for (size_t i = 0; i < s(0.4) + 77; ++i) pcm.push_back(i % 2 ? 0.2f : -0.2f);
  auto chunks = chunk(pcm, 1000);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks, chunk(pcm, pcm.size()));
  size_t last = 0;
  for (const auto& c : chunks) {
    EXPECT_GE(c.start, last);
    EXPECT_EQ(c.start % 160, 0u);
    EXPECT_TRUE(c.end % 160 == 0 || c.end == pcm.size());
    EXPECT_GE(c.end - c.start, kMinChunk);
    EXPECT_LE(c.end - c.start, kMaxChunk);
    last = c.end;
  }
  EXPECT_EQ(chunks.back().end, pcm.size());
}

TEST(ChunkerTest, HoldsNoMoreThanOneChunkWhateverTheLength) {
  // Ten minutes of speech in 1 s blocks, with and without pauses.
  for (bool pauses : {false, true}) {
    SCOPED_TRACE(pauses ? "pauses" : "no pauses");
    testing::LevelDetector detector;
    SpeechChunker chunker(detector);
    std::vector<ChunkAudio> out;
    size_t most = 0, chunks = 0;
    auto second = audio({{pauses ? 0.5 : 1.0, true}, {pauses ? 0.5 : 0.0, false}});
    for (int i = 0; i < 600; ++i) {
      chunker.push(second, out);
      most = std::max(most, chunker.held());
      chunks += out.size();
      out.clear();
    }
    chunker.finish(out);
    EXPECT_LE(most, kMaxChunk + kMinGap + kRate);
    EXPECT_EQ(chunks + out.size(), (600 + 27) / 28);
  }
}

TEST(ChunkerTest, SpeechOnAnyChannelIsSpeech) {
  // Two channels in antiphase: each has 2 s of sound, their mix none.
  const auto sound = audio({{1, false}, {2, true}, {1, false}});
  std::vector<float> mix(sound.size(), 0.0f), channels(sound);
  for (float x : sound) channels.push_back(-x);
  for (size_t block : {size_t{1} << 30, size_t{7}}) {
    SCOPED_TRACE(block);
    testing::LevelDetector detector;
    SpeechChunker chunker(detector, 2);
    EXPECT_EQ(detector.streams, 3u);
    std::vector<ChunkAudio> out;
    for (size_t at = 0; at < mix.size(); at += block) {
      const size_t n = std::min(block, mix.size() - at);
      std::vector<float> both(channels.begin() + static_cast<long>(at),
                              channels.begin() + static_cast<long>(at + n));
      both.insert(both.end(), channels.begin() + static_cast<long>(sound.size() + at),
                  channels.begin() + static_cast<long>(sound.size() + at + n));
      chunker.push(std::span(mix).subspan(at, n), both, out);
    }
    chunker.finish(out);
    EXPECT_EQ(detector.windows, 3 * ((mix.size() + kVoiceWindow - 1) / kVoiceWindow));
    ASSERT_EQ(out.size(), 1u);
    // the chunk is of the mix
    EXPECT_EQ((Chunk{out[0].start, out[0].end()}), (Chunk{s(0.9), s(3.11)}));
    EXPECT_EQ(out[0].pcm, std::vector<float>(out[0].pcm.size(), 0.0f));
  }
  // Heard on the mix alone (one channel): nothing.
  EXPECT_EQ(chunk(mix, kRate), std::vector<Chunk>{});
}

TEST(ChunkerTest, WindowsWithoutVoiceActivity) {
  WindowChunker windows;
  std::vector<ChunkAudio> out;
  std::vector<float> second(kRate, 0.0f);
  for (int i = 0; i < 65; ++i) windows.push(second, out);
  windows.finish(out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].start, kMaxChunk);
  EXPECT_EQ(out[2].end(), s(65));
}

}  // namespace
}  // namespace lotisk
