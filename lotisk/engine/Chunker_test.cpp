#include "engine/Chunker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace lotisk {
namespace {

constexpr size_t kRate = 16000;
constexpr float kQuiet = 0.003f;  // the threshold of the table below; loud pieces are far above

// Builds audio from (seconds, loud?) pieces. Loud samples alternate +-0.3 (an 8 kHz tone), so
// every loud frame has exactly the same energy; quiet ones are 0.
std::vector<float> audio(std::initializer_list<std::pair<double, bool>> pieces) {
  std::vector<float> pcm;
  for (auto [seconds, loud] : pieces) {
    auto n = static_cast<size_t>(std::llround(seconds * kRate));
    for (size_t i = 0; i < n; ++i) pcm.push_back(loud ? (pcm.size() % 2 ? 0.3f : -0.3f) : 0.0f);
  }
  return pcm;
}

size_t s(double seconds) {
  return static_cast<size_t>(std::llround(seconds * kRate));
}

// The chunks of `pcm` pushed in blocks of `block` samples; each chunk's samples are checked to be
// those of its stretch of `pcm`.
std::vector<Chunk> chunk(const std::vector<float>& pcm, float quietRms, size_t block) {
  SpeechChunker chunker(quietRms);
  std::vector<ChunkAudio> out;
  for (size_t at = 0; at < pcm.size(); at += block) {
    chunker.push(std::span(pcm).subspan(at, std::min(block, pcm.size() - at)), out);
  }
  chunker.finish(out);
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
       {{s(1) - kPad, s(3) + kPad}}},
      {"a 0.2 s gap is no cut point", audio({{2, true}, {0.2, false}, {2, true}}), {{0, s(4.2)}}},
      {"a 0.5 s gap is a cut point inside one chunk",
       audio({{2, true}, {0.5, false}, {2, true}}),
       {{0, s(4.5)}}},
      {"a 3 s gap is skipped",
       audio({{2, true}, {3, false}, {2, true}}),
       {{0, s(2) + kPad}, {s(5) - kPad, s(7)}}},
      {"70 s without a pause is cut at 28 s",
       audio({{70, true}}),
       {{0, s(28)}, {s(28), s(56)}, {s(56), s(70)}}},
      {"a long stretch is cut at its quietest point before 28 s",
       audio({{27, true}, {0.1, false}, {20, true}}),
       {{0, s(27.08)}, {s(27.08), s(47.1)}}},
      {"speech packed up to 28 s per chunk",
       audio({{12, true}, {1, false}, {12, true}, {1, false}, {12, true}}),
       {{0, s(25) + kPad}, {s(26) - kPad, s(38)}}},
      {"speech ending just before 28 s, then more",
       audio({{27.95, true}, {0.5, false}, {5, true}}),
       {{0, s(28)}, {s(28.34), s(33.45)}}},
      {"a short blip keeps its padding",
       audio({{3, false}, {0.04, true}, {3, false}}),
       {{s(3) - kPad, s(3.04) + kPad}}},
      {"audio under 100 ms gives no chunk", audio({{0.04, true}}), {}},
  };
  for (const auto& c : cases) {
    for (size_t block : {size_t{1} << 30, kRate, size_t{7}}) {
      SCOPED_TRACE(c.name + ", blocks of " + std::to_string(block));
      EXPECT_EQ(chunk(c.pcm, kQuiet, block), c.want);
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
  pcm.insert(pcm.end(), 77, 0.2f);
  auto chunks = chunk(pcm, kQuiet, 1000);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks, chunk(pcm, kQuiet, pcm.size()));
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
    SpeechChunker chunker(kQuiet);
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

TEST(ChunkerTest, QuietIsRelativeToTheFilesOwnLevel) {
  auto tone = [](double seconds, float peak) {
    std::vector<float> pcm(s(seconds));
    for (size_t i = 0; i < pcm.size(); ++i) {
      pcm[i] =
          peak * static_cast<float>(std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / kRate));
    }
    return pcm;
  };
  // A steady noise (a fixed pseudo-random sequence) at `rms`.
  auto noise = [](double seconds, float rms) {
    std::vector<float> pcm(s(seconds));
    uint32_t x = 12345;
    for (float& v : pcm) {
      x = x * 1664525u + 1013904223u;
      v = rms * std::sqrt(3.0f) * (static_cast<float>(x >> 8) / static_cast<float>(1 << 23) - 1.0f);
    }
    return pcm;
  };
  auto mix = [](std::vector<float> a, const std::vector<float>& b, size_t at) {
    for (size_t i = 0; i < b.size() && at + i < a.size(); ++i) a[at + i] += b[i];
    return a;
  };
  auto cat = [](std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const float dB50 = 0.00316f;  // -50 dBFS
  struct Case {
    std::string name;
    std::vector<float> pcm;
    std::vector<Chunk> want;
  } cases[] = {
      {"silence", std::vector<float>(s(10)), {}},
      {"a tone of -50 dBFS peak in silence",
       cat(cat(std::vector<float>(s(2)), tone(3, dB50)), std::vector<float>(s(2))),
       {{s(1.9), s(5.1)}}},
      {"steady noise at -30 dBFS", noise(20, 0.0316f), {}},
      {"steady noise at -70 dBFS", noise(20, 0.000316f), {}},
      {"a tone 20 dB over steady noise",
       mix(noise(20, 0.01f), tone(3, 0.14f), s(8)),
       {{s(7.9), s(11.1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LevelScan level;
    level.push(c.pcm);
    EXPECT_EQ(chunk(c.pcm, level.quietRms(), kRate), c.want);
  }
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
