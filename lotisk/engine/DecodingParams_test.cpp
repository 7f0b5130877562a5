/*
 * Checks that decodingParams carries DecodingSettings into whisper_full_params. One test checks
 * the transcriber's defaults and the language pointer, the other sets every setting away from its
 * default. A setting left at its default, or wired to the wrong field, shows up as a mismatch.
 */
#include "engine/DecodingParams.h"

#include <gtest/gtest.h>

namespace lotisk {
namespace {

TEST(DecodingParamsTest, TranscriberSettings) {
  DecodingSettings s;  // the transcriber's fixed settings are the defaults
  whisper_full_params p = decodingParams(s, "de");
  EXPECT_EQ(p.greedy.best_of, 5);  // top-k 5 -> best of 5
  EXPECT_EQ(p.temperature, 0.0f);
  EXPECT_EQ(p.temperature_inc, 0.2f);  // 0.0 ... 1.0: 5 fallbacks
  EXPECT_EQ(p.entropy_thold, 2.4f);    // compression-ratio threshold 2.4
  EXPECT_EQ(p.logprob_thold, -1.0f);
  EXPECT_EQ(p.no_speech_thold, 0.6f);
  EXPECT_EQ(p.max_initial_ts, 0.0f);  // none
  EXPECT_FALSE(p.translate);
  EXPECT_FALSE(p.no_timestamps);
  EXPECT_FALSE(p.token_timestamps);
  EXPECT_FALSE(p.print_special);
  EXPECT_FALSE(p.suppress_blank);
  EXPECT_FALSE(p.suppress_nst);
  // No workers are set, so n_threads keeps whatever whisper.cpp's own greedy default gives, not a
  // fixed count.
  EXPECT_EQ(p.n_threads, whisper_full_default_params(WHISPER_SAMPLING_GREEDY).n_threads);
  EXPECT_STREQ(p.language, "de");
  EXPECT_FALSE(p.print_progress || p.print_realtime ||
               p.print_timestamps);  // stdout is for replies
  // nullptr passes through as it is, which leaves the language for whisper.cpp to detect.
  EXPECT_EQ(decodingParams(s, nullptr).language, nullptr);
}

// Each value differs from its default and from the others, so a setting copied into the wrong
// field would fail here.
TEST(DecodingParamsTest, EachSettingReachesItsField) {
  DecodingSettings s;
  s.topK = 3;
  s.temperature = 0.4f;
  s.fallbackStep = 0.1f;
  s.compressionRatioMax = 2.0f;
  s.avgLogProbMin = -0.5f;
  s.noSpeechMin = 0.7f;
  s.maxInitialTimestamp = 1.5f;
  s.translate = true;
  s.timestamps = false;
  s.wordTimestamps = true;
  s.dropSpecialTokens = false;
  s.suppressBlank = true;
  s.workers = 2;
  whisper_full_params p = decodingParams(s, nullptr);
  EXPECT_EQ(p.greedy.best_of, 3);
  EXPECT_EQ(p.temperature, 0.4f);
  EXPECT_EQ(p.temperature_inc, 0.1f);
  EXPECT_EQ(p.entropy_thold, 2.0f);
  EXPECT_EQ(p.logprob_thold, -0.5f);
  EXPECT_EQ(p.no_speech_thold, 0.7f);
  EXPECT_EQ(p.max_initial_ts, 1.5f);
  EXPECT_TRUE(p.translate);
  EXPECT_TRUE(p.no_timestamps);
  EXPECT_TRUE(p.token_timestamps);
  EXPECT_TRUE(p.print_special);
  EXPECT_TRUE(p.suppress_blank);
  EXPECT_EQ(p.n_threads, 2);
  // With fallbacks at 0 the step drops to 0 even though fallbackStep is still 0.1, which leaves a
  // single try.
  s.fallbacks = 0;
  EXPECT_EQ(decodingParams(s, nullptr).temperature_inc, 0.0f);
}

}  // namespace
}  // namespace lotisk
