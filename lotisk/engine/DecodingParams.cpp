#include "engine/DecodingParams.h"

namespace lotisk {

whisper_full_params decodingParams(const DecodingSettings& s, const char* language) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  // Nothing may reach stdout, which carries the program's replies.
  p.print_realtime = false;
  p.print_progress = false;
  p.print_timestamps = false;
  // No top-k sampling exists in whisper.cpp. Substitute: greedy decoding that, at a temperature
  // above 0, samples best_of candidates and keeps the one of highest summed log-probability.
  p.greedy.best_of = s.topK;
  p.temperature = s.temperature;
  // whisper.cpp retries at t, t + inc, ... while t < 1.0 (plus rounding): from 0.0 in steps of
  // 0.2 that is 6 tries, the first and 5 fallbacks. With no fallbacks the step is 0 (one try).
  p.temperature_inc = s.fallbacks > 0 ? s.fallbackStep : 0.0f;
  // No compression-ratio test exists in whisper.cpp. Substitute: its token-entropy threshold,
  // which it documents as the counterpart of compression_ratio_threshold (a window fails when the
  // entropy of its last tokens falls below the value; checked past 32 tokens only).
  p.entropy_thold = s.compressionRatioMax;
  p.logprob_thold = s.avgLogProbMin;
  p.no_speech_thold = s.noSpeechMin;
  // No counterpart: the first-token log-probability threshold (firstTokenLogProbMin) and the
  // window clip time (windowClipSeconds; whisper.cpp stops a file with under 100 ms left).
  // The longest sampled sequence per window (maxSampledTokens, 224) is whisper.cpp's own fixed
  // bound of n_text_ctx/2 - 4 = 220 tokens; its max_tokens is a per-segment limit and stays 0.
  // The prompt is always prefilled with [start of transcript, language, task]; no prompt or prefix
  // tokens; maxWindowSeek and clipTimes (none, empty) are whisper.cpp's offset 0 and duration 0.
  // 0.0 means no maximum initial timestamp (whisper.cpp's default would be 1.0).
  p.max_initial_ts = s.maxInitialTimestamp.value_or(0.0f);
  p.translate = s.translate;
  p.no_timestamps = !s.timestamps;
  p.token_timestamps = s.wordTimestamps;
  p.print_special = !s.dropSpecialTokens;
  p.suppress_blank = s.suppressBlank;
  // The engine's default suppressed tokens: whisper.cpp always masks its task and control tokens;
  // the extra non-speech list stays off.
  p.suppress_nst = false;
  // No workers given: whisper.cpp's default of min(4, hardware threads).
  if (s.workers) p.n_threads = *s.workers;
  p.language = language;
  return p;
}

}  // namespace lotisk
