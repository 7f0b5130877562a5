// Voice activity by whisper.cpp's own detector (Silero VAD through whisper.h), on weights built
// into the program: the file models/for-tests-silero-v6.2.0-ggml.bin of the pinned whisper.cpp
// tree (Silero VAD 6.2.0's own weights in ggml form, covered by the tree's pinned hash), embedded
// at build time and loaded from memory through a whisper_model_loader. Nothing is downloaded or
// read from disk for it.
//
// The detector reads 16 kHz mono samples in windows of kVoiceWindow (32 ms) and gives each window
// the probability that it holds speech; its recurrent state carries over from one call to the
// next, so a file fed in blocks gets the same probabilities as when fed at once. It hears several
// streams side by side (the channels of a file), each with a state of its own.
//
// Threading: a VoiceDetector is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "sidecar/status.h"

struct whisper_vad_context;

namespace lotisk {

constexpr size_t kVoiceWindow = 512;  // samples at 16 kHz

// What the chunking needs of a detector (the real one below, or a scripted one in tests).
class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  // Appends the speech probability (0 to 1) of each window of `pcm`, the next samples of stream
  // `stream` (below the count given to reset), whose length is a multiple of kVoiceWindow, to
  // `out`. Throws EngineError when the detector fails.
  virtual void probabilities(size_t stream, std::span<const float> pcm,
                             std::vector<float>& out) = 0;
  // Forgets what was heard: the next samples start `streams` new streams (at least one). Throws
  // EngineError when the detector cannot hear that many.
  virtual void reset(size_t streams) = 0;
};

class VoiceDetector final : public SpeechDetector {
 public:
  // The built-in weights, run on `threads` threads. Fails with a short text (whisper.cpp's
  // reasons go to its log).
  static sidecar::Result<std::unique_ptr<VoiceDetector>> load(int threads);

  void probabilities(size_t stream, std::span<const float> pcm, std::vector<float>& out) override;
  // Loads the weights again for each stream past the first the first time that many are asked
  // for, and keeps them.
  void reset(size_t streams) override;
  int threads() const { return threads_; }
  // Seconds spent detecting so far.
  double seconds() const { return seconds_; }

  // The built-in weights.
  static std::span<const unsigned char> weights();

 private:
  struct ContextFree {
    void operator()(whisper_vad_context* ctx) const;
  };
  using Context = std::unique_ptr<whisper_vad_context, ContextFree>;
  static Context loadContext(int threads);
  VoiceDetector(Context ctx, int threads) : threads_(threads) {
    contexts_.push_back(std::move(ctx));
  }
  std::vector<Context> contexts_;  // one per stream
  int threads_;
  double seconds_ = 0;
};

}  // namespace lotisk
