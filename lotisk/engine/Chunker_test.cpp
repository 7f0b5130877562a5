#include "engine/Chunker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace lotisk {
namespace {

constexpr size_t kRate = 16000;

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
      {"70 s without a pause is cut at 30 s",
       audio({{70, true}}),
       {{0, s(30)}, {s(30), s(60)}, {s(60), s(70)}}},
      {"a long stretch is cut at its quietest point before 30 s",
       audio({{27, true}, {0.1, false}, {20, true}}),
       {{0, s(27.08)}, {s(27.08), s(47.1)}}},
      {"speech packed up to 30 s per chunk",
       audio({{12, true}, {1, false}, {12, true}, {1, false}, {12, true}}),
       {{0, s(25) + kPad}, {s(26) - kPad, s(38)}}},
      {"a short blip keeps its padding",
       audio({{3, false}, {0.04, true}, {3, false}}),
       {{s(3) - kPad, s(3.04) + kPad}}},
      {"audio under 100 ms gives no chunk", audio({{0.04, true}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = chunkBySpeech(c.pcm);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].start, c.want[i].start);
      EXPECT_EQ(got[i].end, c.want[i].end);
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
  auto chunks = chunkBySpeech(pcm);
  ASSERT_FALSE(chunks.empty());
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

}  // namespace
}  // namespace lotisk
