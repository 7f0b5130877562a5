// The speech engine's thin layer over whisper.cpp's own C interface (whisper.h): a loaded model as
// an owned handle, one full transcription of 16 kHz mono samples, language detection, language
// look-ups and the library's log hook. It converts types and calls the library; the settings,
// chunking, language checks and error wording of the engine are WhisperEngine's.
//
// Threading: a WhisperModel is used by one thread at a time (its whisper.cpp state is not
// shared-safe); different models may run at once. setWhisperLog is called before the first load.
// The language look-ups are safe from any thread.
#pragma once

#include <whisper.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/status.h"

namespace lotisk {

// Routes every whisper.cpp and ggml log line to `fn` (nullptr: drop them all). `fn` gets the text
// borrowed for the call, on whichever thread logs; a line may come in pieces (GGML_LOG_LEVEL_CONT
// continues the one before) and usually ends in "\n". The hook is process-wide.
void setWhisperLog(ggml_log_callback fn, void* ud);

// Encoder passes run in this process so far, by every model: one per window decoded and one per
// language detection (what whisper.cpp's own timings count as "encode ... runs"). For benchmarks.
uint64_t whisperEncoderPasses();

// The id of a language code ("de") or full name ("german"), codes first; -1 when unknown. Unlike
// whisper_lang_id it logs nothing: an unknown name is the caller's to report.
int whisperLanguageId(std::string_view name);
// The code of a language id ("de"), static; nullptr when out of range (without a log line).
const char* whisperLanguageCode(int id);

struct WhisperSegment {
  int64_t t0Cs, t1Cs;  // centiseconds from the start of the samples
  std::string text;    // UTF-8; ill-formed bytes (a token boundary can cut a character) as U+FFFD
};

struct WhisperTranscript {
  int languageId = -1;  // the language decoded with, given or detected
  std::vector<WhisperSegment> segments;
  size_t decoded = 0;  // samples decoded from the start: all of them unless stopped early
};

struct WhisperDetection {
  int languageId = -1;       // the most probable language
  std::vector<float> probs;  // the probability (not log) of every id 0..whisper_lang_max_id()
};

// One loaded ggml model: a whisper.cpp context and the one decoding state it is used with.
class WhisperModel {
 public:
  // Loads a ggml model file on the CPU with flash attention. The file must be checked beforehand
  // (ModelCheck.h): whisper.cpp aborts the process on some malformed files. On failure the error
  // is a short text; whisper.cpp's reasons go to its log.
  static sidecar::Result<WhisperModel> load(const std::filesystem::path& path);

  bool multilingual() const;  // the model has language tokens
  int vocabularySize() const;

  // One whisper_full over `pcm`. The library's printing to stdout is forced off, whatever
  // `params` says, as stdout carries the program's replies; its encoder_begin_callback is the
  // model's own. `params.language` is borrowed for the call. No samples is an error.
  //
  // With `wholeWindowsOnly`, decoding stops before a window that would run past the end of the
  // samples (less than 30 s left after the end of the last segment found), once a segment has
  // been found: `decoded` is then where that segment ends, and the samples from there on are for
  // a later call that has more samples after them. Otherwise everything is decoded.
  sidecar::Result<WhisperTranscript> transcribe(std::span<const float> pcm,
                                                whisper_full_params params,
                                                bool wholeWindowsOnly = false);
  // Language detection over the first 30 s of `pcm`, on whisper.cpp's default thread count.
  sidecar::Result<WhisperDetection> detectLanguage(std::span<const float> pcm);

 private:
  struct ContextFree {
    void operator()(whisper_context* c) const { whisper_free(c); }
  };
  struct StateFree {
    void operator()(whisper_state* s) const { whisper_free_state(s); }
  };
  WhisperModel(whisper_context* ctx, whisper_state* state) : ctx_(ctx), state_(state) {}
  sidecar::Status usable(std::span<const float> pcm) const;

  // Member order is destruction order in reverse: the state goes before the context it uses.
  std::unique_ptr<whisper_context, ContextFree> ctx_;
  std::unique_ptr<whisper_state, StateFree> state_;
};

}  // namespace lotisk
