// Voice activity by whisper.cpp's own detector (Silero VAD through whisper.h), on weights built
// into the program: the file models/for-tests-silero-v6.2.0-ggml.bin of the pinned whisper.cpp
// tree (Silero VAD 6.2.0's own weights in ggml form, covered by the tree's pinned hash), embedded
// at build time and loaded from memory through a whisper_model_loader. Nothing is downloaded or
// read from disk for it.
//
// The detector reads 16 kHz mono samples in windows of kVoiceWindow (32 ms) and gives each window
// the probability that it holds speech; its recurrent state carries over from one call to the
// next, so a file fed in blocks gets the same probabilities as when fed at once.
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
  // Appends the speech probability (0 to 1) of each window of `pcm`, whose length is a multiple
  // of kVoiceWindow, to `out`. Throws EngineError when the detector fails.
  virtual void probabilities(std::span<const float> pcm, std::vector<float>& out) = 0;
  // Forgets what was heard: the next samples start a new stream.
  virtual void reset() = 0;
};

class VoiceDetector final : public SpeechDetector {
 public:
  // The built-in weights, run on `threads` threads. Fails with a short text (whisper.cpp's
  // reasons go to its log).
  static sidecar::Result<std::unique_ptr<VoiceDetector>> load(int threads);
  ~VoiceDetector() override;

  void probabilities(std::span<const float> pcm, std::vector<float>& out) override;
  void reset() override;
  int threads() const { return threads_; }
  // Seconds spent detecting so far.
  double seconds() const { return seconds_; }

  // The built-in weights.
  static std::span<const unsigned char> weights();

 private:
  VoiceDetector(whisper_vad_context* ctx, int threads) : ctx_(ctx), threads_(threads) {}
  whisper_vad_context* ctx_;
  int threads_;
  double seconds_ = 0;
};

}  // namespace lotisk
