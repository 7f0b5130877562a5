// What the voice detector hears of one stream of 16 kHz samples (the mix of a file, or one of its
// channels): the samples with any DC offset taken out by a high-pass, each 32 ms window raised
// by the level of the samples around it.
//
// The detector hears quiet speech badly: the sample call at -50 dBFS peak kept 73% of its words
// at threshold 0.3 and 52% at 0.5, against 85% at its own level and 85% raised by 30 dB for the
// detector. So each window is raised towards kDetectorPeak by the highest peak of the windows
// from kLevelBehind before it to kLevelAhead after it, never lowered and raised by
// kMaxDetectorGain at most: digital silence and a quiet room stay quiet. A level of its
// neighbourhood, not of the whole file so far, so that quiet speech after loud speech (a quiet
// microphone beside loud system audio) is raised as in a quiet file; looking ahead too, so that
// the raise ends before loud speech begins. The level is measured after the high-pass: an offset
// of 0.05 would otherwise stand for the level of speech 30 dB below it.
//
// The windows come out kLevelAhead after their samples came in (and all at finish), so what
// comes out does not depend on the size of the blocks the samples come in. Holds under
// kLevelBehind + kLevelAhead + a window of samples, whatever the length of the stream.
//
// Threading: each object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <vector>

#include "engine/VoiceDetector.h"

namespace lotisk {

constexpr float kDetectorPeak = 0.1f;       // -20 dBFS
constexpr float kMaxDetectorGain = 100.0f;  // 40 dB
// The raise of a window whose neighbourhood peaks at `peak`.
float detectorGain(float peak);
// In detector windows of 32 ms.
constexpr size_t kLevelBehind = 31;  // about 1 s
constexpr size_t kLevelAhead = 8;    // about 0.25 s
// The high-pass: one pole, -3 dB at about 30 Hz; the hum of mains (50/60 Hz and up) passes.
constexpr float kHighPassPole = 0.988f;

class DetectorFeed {
 public:
  // Takes samples; appends to `ready` those whose level is settled, high-passed and raised, in
  // whole windows of kVoiceWindow, and the peak of each of those windows before the raise to
  // `peaks`.
  void push(std::span<const float> pcm, std::vector<float>& ready, std::vector<float>& peaks);
  // At the end of the stream: appends the rest, the last window filled up with silence.
  void finish(std::vector<float>& ready, std::vector<float>& peaks);

 private:
  void addWindow();
  void release(std::vector<float>& ready, std::vector<float>& peaks);

  bool started_ = false;
  float lastIn_ = 0, lastOut_ = 0;  // the high-pass's state
  std::vector<float> partial_;      // high-passed, under a window
  std::deque<float> waiting_;       // high-passed whole windows not yet released
  std::deque<float> peaks_;         // of the windows from kLevelBehind before the next one out
  size_t behind_ = 0;               // how many of peaks_ come before the next window out
};

}  // namespace lotisk
