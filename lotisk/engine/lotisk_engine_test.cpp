// The Rust crate's C ABI against whisper.cpp, with the synthetic model whose answers are known
// (scripts/synth_ggml_model.py): loading, language look-ups, detection, transcription, errors.
#include "lotisk_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// Lets a Model release its handle through le_model_free when it goes out of scope.
struct ModelFree {
  void operator()(le_model* m) const { le_model_free(m); }
};
using Model = std::unique_ptr<le_model, ModelFree>;

// Copies the error text and returns it with le_free_str, which keeps the caller-owns-err rule of
// the ABI; a null err gives an empty string.
std::string takeError(char* err) {
  std::string text = err ? err : "";
  le_free_str(err);
  return text;
}

struct Logged {
  std::vector<std::pair<int, std::string>> lines;
};

// The text is only borrowed for the callback, so it is copied into a std::string here.
void collect(int level, const char* text, void* ud) {
  static_cast<Logged*>(ud)->lines.emplace_back(level, text);
}

// At 16 kHz, 3.0 s gives 48000 samples: a sine of amplitude 0.3 advancing 0.1 rad per sample.
std::vector<float> tone(double seconds) {
  std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.1f * static_cast<float>(i));
  return pcm;
}

// Starts from zero, so language is NULL (detect), n_threads is 0 (the engine's default),
// temperature is 0 and every flag is off.
le_params defaultParams() {
  le_params p{};
  p.best_of = 5;
  p.temperature_inc = 0.2f;
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.6f;
  return p;
}

class LotiskEngineTest : public testing::Test {
 protected:
  // The log callback is installed before the first model load, as the ABI requires, and the one
  // model is shared by every test in the suite.
  static void SetUpTestSuite() {
    le_log_set(collect, &logged_);
    char* err = nullptr;
    model_.reset(le_model_load(LOTISK_SYNTH_MODEL, &err));
    ASSERT_NE(model_, nullptr) << takeError(err);
    std::ifstream in(LOTISK_SYNTH_EXPECT);
    expect_ = nlohmann::json::parse(in);
  }
  // The model is freed before the callback is removed, so lines logged while freeing still reach
  // logged_.
  static void TearDownTestSuite() {
    model_.reset();
    le_log_set(nullptr, nullptr);
  }
  static inline Logged logged_;
  static inline Model model_;
  static inline nlohmann::json expect_;
};

TEST_F(LotiskEngineTest, ModelFacts) {
  EXPECT_EQ(le_model_multilingual(model_.get()), 1);
  EXPECT_EQ(le_model_n_vocab(model_.get()), 51865);
  EXPECT_EQ(le_lang_max_id(), 99);
}

// Matching is exact: a lowercase code or a full name works, while "DE", "auto" and the empty name
// all give -1.
TEST_F(LotiskEngineTest, LanguageLookups) {
  struct Case {
    const char* name;
    int id;
  } cases[] = {{"en", 0},  {"de", 2}, {"german", 2}, {"english", 0}, {"yue", 99},
               {"xx", -1}, {"", -1},  {"auto", -1},  {"DE", -1}};
  logged_.lines.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(le_lang_id(c.name), c.id);
  }
  EXPECT_TRUE(logged_.lines.empty()) << "an unknown name is the caller's to report";
  EXPECT_STREQ(le_lang_str(2), "de");
  EXPECT_STREQ(le_lang_str(99), "yue");
  // Valid ids run from 0 to 99, so both -1 and 100 fall outside the range.
  EXPECT_EQ(le_lang_str(-1), nullptr);
  EXPECT_EQ(le_lang_str(100), nullptr);
}

TEST_F(LotiskEngineTest, DetectsTheCraftedLanguage) {
  auto pcm = tone(3.0);
  int id = -1;
  float* probs = nullptr;
  size_t n = 0;
  char* err = nullptr;
  ASSERT_EQ(le_detect(model_.get(), pcm.data(), pcm.size(), &id, &probs, &n, &err), 0)
      << takeError(err);
  // One probability for each id in 0..le_lang_max_id(), which is 100 entries.
  ASSERT_EQ(n, 100u);
  EXPECT_STREQ(le_lang_str(id), "de");
  // The raw table covers whisper.cpp's 100 entries; over the model's 99 languages it renormalises
  // to the generator's answer.
  double sum = 0;
  for (size_t i = 0; i < 99; ++i) sum += probs[i];
  EXPECT_NEAR(probs[2] / sum, expect_["probability"].get<double>(), 1e-6);
  le_probs_free(probs, n);
}

TEST_F(LotiskEngineTest, TranscribesTheCraftedChain) {
  auto pcm = tone(5.0);
  struct Case {
    const char* name;
    const char* language;
  } cases[] = {{"auto", nullptr}, {"given de", "de"}, {"full name", "german"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    le_params p = defaultParams();
    p.language = c.language;
    le_result r{};
    char* err = nullptr;
    ASSERT_EQ(le_transcribe(model_.get(), pcm.data(), pcm.size(), &p, &r, &err), 0)
        << takeError(err);
    EXPECT_STREQ(le_lang_str(r.lang_id), "de");
    ASSERT_EQ(r.n, 1u);
    EXPECT_EQ(r.segs[0].t0_cs, 0);
    // 200 centiseconds is 2.0 s, inside the 5 s tone.
    EXPECT_EQ(r.segs[0].t1_cs, 200);
    EXPECT_STREQ(r.segs[0].text, " hello");
    le_result_free(&r);
    // Freeing the result also resets its count to zero.
    EXPECT_EQ(r.n, 0u);
  }
}

TEST_F(LotiskEngineTest, ErrorsComeBackAsText) {
  le_params p = defaultParams();
  le_result r{};
  float one = 0.0f;
  char* err = nullptr;
  // Zero samples is rejected before any decoding, and the result stays empty.
  EXPECT_LT(le_transcribe(model_.get(), &one, 0, &p, &r, &err), 0);
  EXPECT_EQ(takeError(err), "no audio samples");
  EXPECT_EQ(r.n, 0u);

  int id = 0;
  float* probs = nullptr;
  size_t n = 0;
  err = nullptr;
  EXPECT_LT(le_detect(model_.get(), &one, 0, &id, &probs, &n, &err), 0);
  EXPECT_EQ(takeError(err), "no audio samples");
  EXPECT_EQ(probs, nullptr);

  err = nullptr;
  EXPECT_LT(le_transcribe(nullptr, &one, 1, &p, &r, &err), 0);
  EXPECT_FALSE(takeError(err).empty());
}

TEST_F(LotiskEngineTest, LoadFailureIsAnErrorAndLogged) {
  std::string path = testing::TempDir() + "/not-a-model.bin";
  std::ofstream(path) << "this is not a ggml file";
  logged_.lines.clear();
  char* err = nullptr;
  Model bad(le_model_load(path.c_str(), &err));
  EXPECT_EQ(bad, nullptr);
  EXPECT_FALSE(takeError(err).empty());
  bool sawError = false;
  for (const auto& [level, text] : logged_.lines) sawError |= level == LE_LOG_ERROR;
  EXPECT_TRUE(sawError) << "whisper.cpp's error lines reach the callback";
}

}  // namespace
