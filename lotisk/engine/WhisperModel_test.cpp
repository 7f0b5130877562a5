// The thin layer over whisper.h against whisper.cpp, with the synthetic model whose answers are
// known (scripts/synth_ggml_model.py): loading, language look-ups, detection, transcription,
// errors.
#include "engine/WhisperModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lotisk {
namespace {

// Tests WhisperModel against the synthetic model, loaded once for the suite after collect is
// installed as the log hook, with the generator's expected answers read from a file. The tests
// share model_ and logged_; each test that checks log lines clears them first. Results are
// compared with values the synthetic model is built to give: language ids, segment times in
// centiseconds, decoded sample counts and encoder passes.
struct Logged {
  std::vector<std::pair<int, std::string>> lines;
};

// Copies each line with its level, as the text is only borrowed for the call.
void collect(ggml_log_level level, const char* text, void* ud) {
  static_cast<Logged*>(ud)->lines.emplace_back(level, text);
}

// A sine at amplitude 0.3 sampled at 16 kHz; 3.0 s gives 48000 samples.
std::vector<float> tone(double seconds) {
  std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.1f * static_cast<float>(i));
  return pcm;
}

whisper_full_params defaultParams() {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 5;
  p.temperature = 0.0f;
  p.temperature_inc = 0.2f;
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.6f;
  p.max_initial_ts = 0.0f;
  p.suppress_blank = false;
  p.language = nullptr;
  return p;
}

class WhisperModelTest : public testing::Test {
 protected:
  // The hook is set before the first load, so load-time lines are collected too.
  static void SetUpTestSuite() {
    setWhisperLog(collect, &logged_);
    auto loaded = WhisperModel::load(LOTISK_SYNTH_MODEL);
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    model_.emplace(std::move(loaded).value());
    std::ifstream in(LOTISK_SYNTH_EXPECT);
    expect_ = nlohmann::json::parse(in);
  }
  static void TearDownTestSuite() {
    // The model is freed first, then logging goes back to dropping lines.
    model_.reset();
    setWhisperLog(nullptr, nullptr);
  }
  static inline Logged logged_;
  static inline std::optional<WhisperModel> model_;
  static inline nlohmann::json expect_;
};

TEST_F(WhisperModelTest, ModelFacts) {
  EXPECT_TRUE(model_->multilingual());
  EXPECT_EQ(model_->vocabularySize(), 51865);
  // 99 as the highest id means 100 entries, which the detection test below relies on.
  EXPECT_EQ(whisper_lang_max_id(), 99);
}

TEST_F(WhisperModelTest, LanguageLookups) {
  struct Case {
    const char* name;
    int id;
  } cases[] = {{"en", 0},  {"de", 2}, {"german", 2}, {"english", 0}, {"yue", 99},
               {"xx", -1}, {"", -1},  {"auto", -1},  {"DE", -1}};
  logged_.lines.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whisperLanguageId(c.name), c.id);
  }
  EXPECT_TRUE(logged_.lines.empty()) << "an unknown name is the caller's to report";
  EXPECT_STREQ(whisperLanguageCode(2), "de");
  EXPECT_STREQ(whisperLanguageCode(99), "yue");
  EXPECT_EQ(whisperLanguageCode(-1), nullptr);
  EXPECT_EQ(whisperLanguageCode(100), nullptr);
}

TEST_F(WhisperModelTest, DetectsTheCraftedLanguage) {
  auto pcm = tone(3.0);
  auto d = model_->detectLanguage(pcm);
  ASSERT_TRUE(d.ok()) << d.message();
  // One slot per id: whisper_lang_max_id() + 1 = 100.
  ASSERT_EQ(d->probs.size(), 100u);
  EXPECT_STREQ(whisperLanguageCode(d->languageId), "de");
  // The raw table covers whisper.cpp's 100 entries; over the model's 99 languages it renormalises
  // to the generator's answer.
  double sum = 0;
  // Only ids 0 to 98 are summed, leaving out id 99.
  for (size_t i = 0; i < 99; ++i) sum += d->probs[i];
  EXPECT_NEAR(d->probs[2] / sum, expect_["probability"].get<double>(), 1e-6);
}

TEST_F(WhisperModelTest, TranscribesTheCraftedChain) {
  auto pcm = tone(5.0);
  struct Case {
    const char* name;
    const char* language;
  } cases[] = {{"auto", nullptr}, {"given de", "de"}, {"full name", "german"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    whisper_full_params p = defaultParams();
    p.language = c.language;
    auto r = model_->transcribe(pcm, p);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_STREQ(whisperLanguageCode(r->languageId), "de");
    ASSERT_EQ(r->segments.size(), 1u);
    EXPECT_EQ(r->segments[0].t0Cs, 0);
    // 200 cs is 2 s, the end the synthetic model gives.
    EXPECT_EQ(r->segments[0].t1Cs, 200);
    EXPECT_EQ(r->segments[0].text, " hello");
  }
}

TEST_F(WhisperModelTest, StopsBeforeAWindowItCannotFill) {
  // The synthetic model says " hello" from 0 to 2 s of each window and goes on 30 s later: over
  // 31.5 s, a second window holds 1.5 s. Asked for whole windows only, it stops before it, and
  // whisper.cpp's line about the stop is not passed on.
  auto pcm = tone(31.5);
  struct Case {
    bool wholeWindowsOnly;
    uint64_t passes;
    size_t segments, decoded;
  } cases[] = {{false, 2, 2, pcm.size()}, {true, 1, 1, 2 * 16000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wholeWindowsOnly);
    whisper_full_params p = defaultParams();
    p.language = "de";
    logged_.lines.clear();
    // The counter is process-wide, so only the difference is compared.
    const uint64_t before = whisperEncoderPasses();
    auto r = model_->transcribe(pcm, p, c.wholeWindowsOnly);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(whisperEncoderPasses() - before, c.passes);
    EXPECT_EQ(r->segments.size(), c.segments);
    EXPECT_EQ(r->decoded, c.decoded);
    // The stop line is logged at error level; since it must be filtered, only lines below warning
    // may remain.
    for (const auto& [level, text] : logged_.lines) EXPECT_LT(level, GGML_LOG_LEVEL_WARN) << text;
  }
}

TEST_F(WhisperModelTest, ErrorsComeBackAsText) {
  std::vector<float> none;
  // An empty span is refused by usable before whisper.cpp is called.
  auto r = model_->transcribe(none, defaultParams());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "no audio samples");

  auto d = model_->detectLanguage(none);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.message(), "no audio samples");

  // A model moved away from leaves an empty handle behind, which refuses work.
  auto loaded = WhisperModel::load(LOTISK_SYNTH_MODEL);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  WhisperModel moved = std::move(loaded).value();
  WhisperModel taken = std::move(moved);
  auto pcm = tone(1.0);
  // The moved-from model holds null handles, so usable refuses it with a non-empty message.
  auto empty = moved.transcribe(pcm, defaultParams());  // NOLINT(bugprone-use-after-move)
  ASSERT_FALSE(empty.ok());
  EXPECT_FALSE(empty.message().empty());
}

TEST_F(WhisperModelTest, LoadFailureIsAnErrorAndLogged) {
  std::string path = testing::TempDir() + "/not-a-model.bin";
  std::ofstream(path) << "this is not a ggml file";
  logged_.lines.clear();
  // Load gives a short message, while whisper.cpp's own reasons must arrive through collect at
  // error level.
  auto bad = WhisperModel::load(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.message().empty());
  bool sawError = false;
  for (const auto& [level, text] : logged_.lines) sawError |= level == GGML_LOG_LEVEL_ERROR;
  EXPECT_TRUE(sawError) << "whisper.cpp's error lines reach the callback";
}

}  // namespace
}  // namespace lotisk
