#include "engine/StreamTranscription.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

#include "engine/EngineTestSupport.h"
#include "sidecar/testing/stderr_capture.h"
#include "sidecar/testing/temp_dir.h"

namespace lotisk {
namespace {

using testing::concat;
using testing::silence;
using testing::tone;
using testing::writeAudio;

TEST(StreamTranscriptionTest, SegmentsStayInsideTheirChunkInOrder) {
  struct Case {
    std::string name;
    std::vector<ChunkSegment> segments;
    std::vector<std::pair<float, float>> want;  // seconds from the start of the file
  } cases[] = {
      {"inside", {{"a", 0, 200}, {"b", 200, 350}}, {{2.0f, 4.0f}, {4.0f, 5.5f}}},
      {"past the chunk's end", {{"a", 100, 1000}}, {{3.0f, 6.0f}}},
      {"before its start", {{"a", -100728, 3000}}, {{2.0f, 6.0f}}},
      {"overlapping the one before",
       {{"a", 0, 300}, {"b", 250, 380}},
       {{2.0f, 5.0f}, {5.0f, 5.8f}}},
      {"ending before it starts", {{"a", 300, 100}}, {{5.0f, 5.0f}}},
      {"a marker between two",
       {{"a", 0, 100}, {"[BLANK_AUDIO]", 100, 1000}, {"b", 150, 200}},
       {{2.0f, 3.0f}, {3.5f, 4.0f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A chunk from 2.0 s to 6.0 s.
    auto placed = placeSegments(32000, 64000, c.segments);
    ASSERT_EQ(placed.size(), c.want.size());
    for (size_t i = 0; i < placed.size(); ++i) {
      EXPECT_EQ(placed[i].start, c.want[i].first) << i;
      EXPECT_EQ(placed[i].end, c.want[i].second) << i;
    }
  }
  // Single precision must not take a segment past the chunk: 0.3 rounds up to 0.30000001.
  auto word = placeSegments(0, 4800, {{"yes", 0, 50}});
  ASSERT_EQ(word.size(), 1u);
  EXPECT_LE(static_cast<double>(word[0].end), 0.3);
}

TEST(StreamTranscriptionTest, NonSpeechMarkers) {
  for (const char* text : {"[BLANK_AUDIO]", " [ Silence ] ", "(music)", "[MUSIC] (applause)"}) {
    EXPECT_TRUE(isNonSpeechMarker(text)) << text;
  }
  for (const char* text : {"", " ", "[Music] hello", "Hello (laughs)", "[unclosed", "hello"}) {
    EXPECT_FALSE(isNonSpeechMarker(text)) << text;
  }
}

// Says what it was asked: each chunk gives one segment " hello" over its first 2 s; the language
// detected is "en" on at least 10 s of samples and "ko" on less.
class ScriptedModel final : public ChunkModel {
 public:
  std::vector<ChunkSegment> decode(std::span<const float> pcm,
                                   const std::string& language) override {
    decoded.push_back({pcm.size(), language});
    return {{" hello", 0, 200}};
  }
  std::string detect(std::span<const float> pcm) override {
    detected.push_back(pcm.size());
    return pcm.size() >= 10 * 16000 ? "en" : "ko";
  }
  std::vector<std::pair<size_t, std::string>> decoded;  // samples, language
  std::vector<size_t> detected;                         // samples
};

class StreamTranscriptionFileTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::vector<float>& pcm) {
    auto path = (dir_ / name).string();
    writeAudio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, {pcm});
    return path;
  }
  // Speech stand-in: `n` bursts of 2 s tone, 0.5 s apart.
  static std::vector<float> bursts(int n) {
    std::vector<float> pcm;
    for (int i = 0; i < n; ++i) pcm = concat({pcm, tone(2, 48000), silence(0.5, 48000)});
    return pcm;
  }
  sidecar::testing::TempDir dir_{"stream_transcription_test"};
  ScriptedModel model_;
  testing::LevelDetector detector_;
};

TEST_F(StreamTranscriptionFileTest, LanguageIsDetectedOnTheSpeechNotTheFirstChunk) {
  // A 0.3 s click at 2.3 s, a pause, then 45 s of speech in two chunks.
  auto path = file("call.wav",
                   concat({silence(2.3, 48000), tone(0.3, 48000), silence(3, 48000), bursts(18)}));
  auto results = transcribeFile(path, model_, std::nullopt, &detector_);
  ASSERT_EQ(model_.detected, std::vector<size_t>{kDetectSamples});
  ASSERT_EQ(results.size(), 3u);
  ASSERT_EQ(model_.decoded.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].language, "en");
    EXPECT_EQ(model_.decoded[i].second, "en");
    ASSERT_EQ(results[i].segments.size(), 1u);
  }
  // The click's chunk is about 0.5 s long (the resampler rings a frame on): its segment ends with
  // it.
  EXPECT_FLOAT_EQ(results[0].segments[0].start, 2.18f);
  EXPECT_NEAR(results[0].segments[0].end, 2.7f, 0.03f);
  EXPECT_NEAR(results[1].segments[0].start, 5.5f, 0.03f);
  EXPECT_LT(results[1].segments[0].end, results[2].segments[0].start);
}

TEST_F(StreamTranscriptionFileTest, LanguageGivenOrLittleSpeechOrNone) {
  auto shortSpeech = file("short.wav", concat({silence(1, 48000), bursts(5), silence(1, 48000)}));
  auto results = transcribeFile(shortSpeech, model_, "de", &detector_);
  EXPECT_TRUE(model_.detected.empty());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].language, "de");

  // Less speech than kDetectSamples: detected on all of it.
  results = transcribeFile(shortSpeech, model_, std::nullopt, &detector_);
  ASSERT_EQ(model_.detected.size(), 1u);
  EXPECT_EQ(model_.detected[0], model_.decoded.back().first);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].language, "en");

  // No speech: nothing to detect or decode.
  model_.decoded.clear();
  results = transcribeFile(file("quiet.wav", silence(5, 48000)), model_, std::nullopt, &detector_);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(model_.detected.size(), 1u);
  EXPECT_TRUE(model_.decoded.empty());
}

TEST_F(StreamTranscriptionFileTest, NonFiniteSamplesAreCountedOnce) {
  auto path = (dir_ / "float.wav").string();
  auto pcm = concat({silence(1, 16000), tone(3, 16000), silence(1, 16000)});
  for (size_t i = 20000; i < 23680; ++i) pcm[i] = NAN;
  writeAudio(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, {pcm});
  sidecar::testing::StderrCapture err((dir_ / "stderr.txt").string());
  auto results = transcribeFile(path, model_, "en", &detector_);
  EXPECT_EQ(err.text(), "lotisk: " + path + ": 3680 non-finite samples taken as silence\n");
  EXPECT_FALSE(results.empty());
}

TEST_F(StreamTranscriptionFileTest, ReadingErrorsNameTheFile) {
  auto absent = (dir_ / "absent.wav").string();
  try {
    transcribeFile(absent, model_, std::nullopt, &detector_);
    ADD_FAILURE() << "no error";
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("open audio " + absent + ": ", 0), 0u) << e.what();
  }
  EXPECT_THROW(languageSamples(absent, detector_), EngineError);
}

TEST_F(StreamTranscriptionFileTest, LanguageSamplesAreTheFirstSpeechReadNoFurther) {
  // 40 s of silence, then 100 s of speech (tone bursts): 30 s of speech and no more, read up to
  // the chunk that completes them.
  auto late = file("late.wav", concat({silence(40, 48000), bursts(40)}));
  auto pcm = languageSamples(late, detector_);
  EXPECT_EQ(pcm.size(), kDetectSamples);
  // The samples begin with the first speech's leading pad of 0.1 s (no sound in it).
  auto loudest = [&](size_t from, size_t to) {
    float most = 0;
    for (size_t i = from; i < to; ++i) most = std::max(most, std::fabs(pcm[i]));
    return most;
  };
  EXPECT_LT(loudest(0, kPad / 2), 0.01f);
  EXPECT_GT(loudest(kPad + 100, kPad + 200), 0.2f);
  EXPECT_LT(detector_.windows * kVoiceWindow, static_cast<size_t>(100 * 16000));

  // Less speech than that: all of it.
  detector_.windows = 0;
  auto little = languageSamples(
      file("little.wav", concat({silence(3, 48000), bursts(2), silence(3, 48000)})), detector_);
  EXPECT_NEAR(static_cast<double>(little.size()) / 16000, 4.5 + 2 * 0.1, 0.1);

  // No speech at all: the opening of the file.
  auto quiet = languageSamples(file("quiet.wav", silence(40, 48000)), detector_);
  EXPECT_EQ(quiet.size(), kDetectSamples);
  auto shortQuiet = languageSamples(file("short-quiet.wav", silence(3, 48000)), detector_);
  EXPECT_EQ(shortQuiet.size(), 3u * 16000);
}

}  // namespace
}  // namespace lotisk
