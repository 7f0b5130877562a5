#include "engine/StreamTranscription.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

#include "engine/AudioDecoder.h"
#include "engine/EngineTestSupport.h"
#include "sidecar/testing/stderr_capture.h"
#include "sidecar/testing/temp_dir.h"

namespace lotisk {
namespace {

using testing::concat;
using testing::silence;
using testing::tone;
using testing::writeAudio;

// A model that hears every sound: each run of 10 ms frames with a sample above 0.05 is one
// segment " hello" over exactly that run. It decodes as whisper.cpp does, a 30 s window at a time,
// each going on from the end of the last whole segment in the one before (or from its end when
// none); asked for whole windows only, it stops before a window the samples do not fill once it
// has a segment. The language detected is "en" on at least 10 s of samples and "ko" on less.
class ScriptedModel final : public ChunkModel {
 public:
  struct Call {
    size_t samples;
    std::string language;
    bool more;
  };
  StretchDecoding decode(std::span<const float> pcm, const std::string& language,
                         bool more) override {
    calls.push_back({pcm.size(), language, more});
    std::vector<std::pair<int64_t, int64_t>> runs;  // centiseconds
    for (size_t f = 0; f * 160 < pcm.size(); ++f) {
      bool loud = false;
      for (size_t i = f * 160; i < std::min(pcm.size(), (f + 1) * 160); ++i)
        loud = loud || std::fabs(pcm[i]) > 0.05f;
      const auto cs = static_cast<int64_t>(f);
      if (!loud) continue;
      if (!runs.empty() && runs.back().second == cs) {
        runs.back().second = cs + 1;
      } else {
        runs.push_back({cs, cs + 1});
      }
    }
    StretchDecoding out;
    const auto length = static_cast<int64_t>(pcm.size() / 160);
    int64_t seek = 0;
    while (seek < length) {
      if (more && length - seek < 3000 && !out.segments.empty()) break;
      ++passes;
      int64_t next = seek + 3000;
      for (const auto& [from, to] : runs) {
        if (from < seek) continue;
        if (to <= seek + 3000) {
          out.segments.push_back({" hello", from, to});
        } else if (from < seek + 3000) {
          next = out.segments.empty() || out.segments.back().t1Cs <= seek
                     ? from
                     : out.segments.back().t1Cs;
          break;
        }
      }
      seek = next;
    }
    out.decoded = std::min(pcm.size(), static_cast<size_t>(seek) * 160);
    return out;
  }
  std::string detect(std::span<const float> pcm) override {
    detected.push_back(pcm.size());
    return pcm.size() >= 10 * 16000 ? "en" : "ko";
  }
  std::vector<Call> calls;
  std::vector<size_t> detected;  // samples
  int passes = 0;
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
  // A 0.3 s click at 2.3 s, a pause, then 45 s of speech.
  auto path = file("call.wav",
                   concat({silence(2.3, 48000), tone(0.3, 48000), silence(3, 48000), bursts(18)}));
  auto results = transcribeFile(path, model_, std::nullopt, &detector_);
  ASSERT_EQ(model_.detected, std::vector<size_t>{kDetectSamples});
  // The pause cut out: a stretch once there is a window's worth of speech, and the rest.
  ASSERT_EQ(model_.calls.size(), 2u);
  EXPECT_TRUE(model_.calls[0].more);
  EXPECT_FALSE(model_.calls[1].more);
  ASSERT_EQ(results.size(), 2u);
  std::vector<EngineSegment> segments;
  for (const auto& r : results) {
    EXPECT_EQ(r.language, "en");
    segments.insert(segments.end(), r.segments.begin(), r.segments.end());
  }
  for (const auto& c : model_.calls) EXPECT_EQ(c.language, "en");
  ASSERT_EQ(segments.size(), 19u);
  // The click, and the bursts after the cut, where they are in the file (the resampler rings a
  // frame or two on).
  EXPECT_NEAR(segments[0].start, 2.3f, 0.02f);
  EXPECT_NEAR(segments[0].end, 2.6f, 0.03f);
  for (size_t i = 1; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(segments[i].start, 5.6f + 2.5f * static_cast<float>(i - 1), 0.02f);
    EXPECT_NEAR(segments[i].end, 7.6f + 2.5f * static_cast<float>(i - 1), 0.03f);
  }
}

TEST_F(StreamTranscriptionFileTest, SilencesAreCutOutAndCostNoPasses) {
  // Ten words of 2 s, each after 10 s of silence: 20 s of speech in 120 s, one window's worth.
  std::vector<float> pcm;
  for (int i = 0; i < 10; ++i) pcm = concat({pcm, silence(10, 48000), tone(2, 48000)});
  auto results = transcribeFile(file("sparse.wav", pcm), model_, "en", &detector_);
  EXPECT_EQ(model_.calls.size(), 1u);
  EXPECT_EQ(model_.passes, 1);
  std::vector<EngineSegment> segments;
  for (const auto& r : results)
    segments.insert(segments.end(), r.segments.begin(), r.segments.end());
  ASSERT_EQ(segments.size(), 10u);
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(segments[i].start, 10.0f + 12.0f * static_cast<float>(i), 0.02f);
    EXPECT_NEAR(segments[i].end, 12.0f + 12.0f * static_cast<float>(i), 0.03f);
  }
}

TEST_F(StreamTranscriptionFileTest, SpeechAtAnotherLevelIsDecodedApart) {
  // Loud speech, a pause, speech 40 dB below it, a long pause (cut out), loud speech: three
  // chunks, each decoded on its own, whether the language is known by then or not.
  auto quiet = tone(3, 48000);
  for (float& x : quiet) x *= 0.01f;
  auto path =
      file("levels.wav",
           concat({tone(2, 48000), silence(0.5, 48000), quiet, silence(3, 48000), tone(2, 48000)}));
  for (const std::optional<std::string>& language :
       {std::optional<std::string>("en"), std::optional<std::string>()}) {
    SCOPED_TRACE(language.value_or("detected"));
    model_.calls.clear();
    auto results = transcribeFile(path, model_, language, &detector_);
    ASSERT_EQ(model_.calls.size(), 3u);
    for (const auto& c : model_.calls) EXPECT_FALSE(c.more);
    ASSERT_EQ(results.size(), 3u);
    // The model hears the loud speech only; each in its place.
    ASSERT_EQ(results[0].segments.size(), 1u);
    EXPECT_NEAR(results[0].segments[0].start, 0.0f, 0.02f);
    EXPECT_TRUE(results[1].segments.empty());
    ASSERT_EQ(results[2].segments.size(), 1u);
    EXPECT_NEAR(results[2].segments[0].start, 8.5f, 0.02f);
  }
}

TEST_F(StreamTranscriptionFileTest, LongSpeechGoesOnFromStretchToStretch) {
  // 200 words of 2 s, 0.5 s apart, with 5 s of silence after every 20th: 550 s.
  std::vector<float> pcm;
  std::vector<float> starts;
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 20; ++j)
      starts.push_back(static_cast<float>(i) * 55.0f + static_cast<float>(j) * 2.5f);
    pcm = concat({pcm, bursts(20), silence(5, 48000)});
  }
  auto path = file("long.wav", pcm);
  auto results = transcribeFile(path, model_, "en", &detector_);

  std::vector<EngineSegment> segments;
  for (const auto& r : results)
    segments.insert(segments.end(), r.segments.begin(), r.segments.end());
  // Every word once, where it was said: none lost or repeated where one stretch ends.
  ASSERT_EQ(segments.size(), starts.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(segments[i].start, starts[i], 0.02f);
    EXPECT_NEAR(segments[i].end, starts[i] + 2.0f, 0.03f);
  }
  // Stretches of bounded size.
  ASSERT_GT(model_.calls.size(), 10u);
  for (size_t i = 0; i < model_.calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(model_.calls[i].more, i + 1 < model_.calls.size());
    EXPECT_LT(model_.calls[i].samples, kStretchSamples + kMaxChunk);
  }
  // Fewer passes than over the whole file at once, silences and all.
  auto whole = decodeAudio(path);
  ASSERT_TRUE(whole.ok());
  ScriptedModel once;
  once.decode(*whole, "en", false);
  EXPECT_LT(model_.passes, once.passes);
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
  EXPECT_EQ(model_.detected[0], model_.calls.back().samples);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].language, "en");

  // No speech: nothing to detect or decode.
  model_.calls.clear();
  results = transcribeFile(file("quiet.wav", silence(5, 48000)), model_, std::nullopt, &detector_);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(model_.detected.size(), 1u);
  EXPECT_TRUE(model_.calls.empty());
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
