#include "engine/SpeechStretch.h"

#include <gtest/gtest.h>

namespace lotisk {
namespace {

constexpr size_t kS = 16000;  // samples per second

ChunkAudio chunk(double startSeconds, double seconds, float value = 0.5f) {
  return {static_cast<size_t>(startSeconds * kS),
          std::vector<float>(static_cast<size_t>(seconds * kS), value)};
}

// Chunks at 2-4 s and 4-5 s (one piece, they join), then at 10-13 s (after a cut silence) and
// 20-21 s: the stretch is 0-3 s, 3.3-6.3 s and 6.6-7.6 s.
SpeechStretch threePieces() {
  SpeechStretch s;
  s.append(chunk(2, 2));
  s.append(chunk(4, 1));
  s.append(chunk(10, 3));
  s.append(chunk(20, 1));
  return s;
}

TEST(SpeechStretchTest, PacksChunksWithASilenceWhereOneWasCut) {
  SpeechStretch s = threePieces();
  ASSERT_EQ(s.size(), 3 * kS + kCutGap + 3 * kS + kCutGap + kS);
  EXPECT_EQ(s.samples()[3 * kS - 1], 0.5f);
  EXPECT_EQ(s.samples()[3 * kS], 0.0f);
  EXPECT_EQ(s.samples()[3 * kS + kCutGap - 1], 0.0f);
  EXPECT_EQ(s.samples()[3 * kS + kCutGap], 0.5f);
  // The speech alone, without the silence put in.
  EXPECT_EQ(s.speech(), 7 * kS);
  EXPECT_EQ(s.firstSpeech(4 * kS), std::vector<float>(4 * kS, 0.5f));
  EXPECT_EQ(s.firstSpeech(100 * kS).size(), 7 * kS);
}

TEST(SpeechStretchTest, TimesGoBackToTheFile) {
  const SpeechStretch s = threePieces();
  const size_t second = 3 * kS + kCutGap, third = second + 3 * kS + kCutGap;
  struct Case {
    const char* name;
    size_t at;          // in the stretch
    size_t start, end;  // in the file
  } cases[] = {
      {"first sample", 0, 2 * kS, 2 * kS},
      {"inside the first piece", kS, 3 * kS, 3 * kS},
      {"where two chunks join", 2 * kS, 4 * kS, 4 * kS},
      {"end of the first piece", 3 * kS, 10 * kS, 5 * kS},
      {"inside the cut", 3 * kS + kCutGap / 2, 10 * kS, 5 * kS},
      {"start of the second piece", second, 10 * kS, 5 * kS},
      {"inside the second piece", second + kS, 11 * kS, 11 * kS},
      {"inside the last piece", third + kS / 2, 20 * kS + kS / 2, 20 * kS + kS / 2},
      {"end of the stretch", third + kS, 21 * kS, 21 * kS},
      {"past the end", third + 10 * kS, 21 * kS, 21 * kS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.fileStart(c.at), c.start);
    EXPECT_EQ(s.fileEnd(c.at), c.end);
  }
}

TEST(SpeechStretchTest, SegmentsArePlacedOnTheSpeechInOrder) {
  // Stretch times in centiseconds: the first piece is 0-300, the cut 300-330, the second piece
  // 330-630, the next cut 630-660, the last piece 660-760.
  struct Case {
    const char* name;
    std::vector<ChunkSegment> segments;
    std::vector<std::pair<float, float>> want;  // seconds in the file
  } cases[] = {
      {"inside", {{"a", 0, 200}, {"b", 200, 300}}, {{2.0f, 4.0f}, {4.0f, 5.0f}}},
      {"ending in a cut", {{"a", 100, 320}}, {{3.0f, 5.0f}}},
      {"starting in a cut", {{"a", 310, 430}}, {{10.0f, 11.0f}}},
      {"across a cut", {{"a", 250, 400}}, {{4.5f, 10.7f}}},
      {"reaching just over a cut", {{"a", 100, 350}}, {{3.0f, 5.0f}}},
      {"starting just before a cut", {{"a", 280, 500}}, {{10.0f, 11.7f}}},
      {"only in a cut", {{"a", 302, 328}}, {{10.0f, 10.0f}}},
      {"before the start and past the end", {{"a", -100728, 100000}}, {{2.0f, 21.0f}}},
      {"overlapping the one before",
       {{"a", 0, 300}, {"b", 250, 380}},
       {{2.0f, 5.0f}, {5.0f, 10.5f}}},
      {"ending before it starts", {{"a", 300, 100}}, {{10.0f, 10.0f}}},
      {"a marker between two",
       {{"a", 0, 100}, {"[BLANK_AUDIO]", 100, 1000}, {"b", 150, 200}},
       {{2.0f, 3.0f}, {3.5f, 4.0f}}},
  };
  const SpeechStretch s = threePieces();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t after = 0;
    auto placed = s.place(c.segments, after);
    ASSERT_EQ(placed.size(), c.want.size());
    for (size_t i = 0; i < placed.size(); ++i) {
      EXPECT_FLOAT_EQ(placed[i].start, c.want[i].first) << i;
      EXPECT_FLOAT_EQ(placed[i].end, c.want[i].second) << i;
    }
  }
  // A segment never starts before the end of those placed earlier.
  size_t after = 12 * kS;
  auto late = s.place({{"a", 0, 430}}, after);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].start, 12.0f);
  EXPECT_EQ(late[0].end, 12.0f);
  EXPECT_EQ(after, 12 * kS);
  // Single precision must not take a segment past the speech: 0.3 rounds up to 0.30000001.
  SpeechStretch word;
  word.append({0, std::vector<float>(4800, 0.5f)});
  after = 0;
  auto yes = word.place({{"yes", 0, 50}}, after);
  ASSERT_EQ(yes.size(), 1u);
  EXPECT_LE(static_cast<double>(yes[0].end), 0.3);
}

TEST(SpeechStretchTest, WhatIsLeftAfterDroppingKeepsItsPlace) {
  struct Case {
    const char* name;
    size_t drop;
    size_t size;       // left
    size_t at, start;  // a stretch sample left and its file sample as a start
  } cases[] = {
      {"inside the first piece", kS, 2 * kS + kCutGap + 3 * kS + kCutGap + kS, 0, 3 * kS},
      {"at the cut", 3 * kS, kCutGap + 3 * kS + kCutGap + kS, 0, 10 * kS},
      {"inside the cut", 3 * kS + 100, kCutGap - 100 + 3 * kS + kCutGap + kS, 0, 10 * kS},
      {"inside the last piece", 3 * kS + kCutGap + 3 * kS + kCutGap + kS / 2, kS / 2, 0,
       20 * kS + kS / 2},
      {"everything", 100 * kS, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechStretch s = threePieces();
    s.dropFront(c.drop);
    EXPECT_EQ(s.size(), c.size);
    EXPECT_EQ(s.fileStart(c.at), c.start);
  }
  // A chunk added after a drop joins what is left.
  SpeechStretch s = threePieces();
  s.dropFront(3 * kS + kCutGap + 3 * kS + kCutGap + kS / 2);
  s.append(chunk(21, 1));
  EXPECT_EQ(s.size(), kS / 2 + kS);
  EXPECT_EQ(s.fileEnd(s.size()), 22 * kS);
}

TEST(SpeechStretchTest, NonSpeechMarkers) {
  for (const char* text : {"[BLANK_AUDIO]", " [ Silence ] ", "(music)", "[MUSIC] (applause)"}) {
    EXPECT_TRUE(isNonSpeechMarker(text)) << text;
  }
  for (const char* text : {"", " ", "[Music] hello", "Hello (laughs)", "[unclosed", "hello"}) {
    EXPECT_FALSE(isNonSpeechMarker(text)) << text;
  }
}

}  // namespace
}  // namespace lotisk
