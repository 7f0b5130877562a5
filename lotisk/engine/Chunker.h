// Splits 16 kHz mono samples, as they stream in, into the stretches the engine decodes one by
// one: speech is cut at quiet points into chunks of at most 28 s (within one engine window each),
// and long quiet stretches are left out. The voice activity test is one of energy, relative to the
// file's own level: a 20 ms frame is quiet when its RMS is below the file's noise floor (a low
// percentile of its frame levels, found by a LevelScan over the whole file first) by less than
// kSpeechOverFloorDb. So speech is found however quietly it was recorded, while silence and a
// steady background (hum, fan, line noise), whatever their level, are left out.
//
// Threading: each object is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <span>
#include <vector>

namespace lotisk {

struct Chunk {
  size_t start, end;  // samples, [start, end)
  bool operator==(const Chunk&) const = default;
};

// Tuning, in samples at 16 kHz unless named otherwise.
constexpr size_t kChunkFrame = 320;           // 20 ms RMS frames
constexpr size_t kMinGap = 16000 * 3 / 10;    // quiet this long (0.3 s) is a cut point
constexpr size_t kMaxGapInChunk = 2 * 16000;  // a longer gap ends the chunk; it is skipped
constexpr size_t kPad = 1600;                 // 0.1 s of quiet kept on each side of speech
constexpr size_t kEngineWindow = 30 * 16000;  // what the engine encodes at once
// A chunk stays 2 s short of the window: the engine ends a window at its last whole segment and
// encodes again from there, so a chunk that fills the window often costs a second pass for its
// last seconds alone (measured: 31 encoder passes over 10 minutes of speech at 30 s, 24 at 28 s).
constexpr size_t kMaxChunk = 28 * 16000;
constexpr size_t kCutSearch = 5 * 16000;  // a long stretch is cut in its last 5 s
constexpr size_t kMinChunk = 1600;        // the engine decodes nothing under 100 ms
// The noise floor is the level that this share of the file's frames stay below (digital silence
// included): the pauses of any conversation take more than that.
constexpr double kFloorShare = 0.1;
constexpr float kSpeechOverFloorDb = 12.0f;  // speech frames are at least this far above it
// Frames below this level are always quiet, whatever the floor: a 16-bit file's dither and the
// hiss of a quiet room, against speech of -50 dBFS peak whose voiced frames stay above -66 dBFS.
constexpr float kLowestSpeechDb = -72.0f;

// RMS of 20 ms frames over samples that come in blocks of any size.
class FrameMeter {
 public:
  // Adds samples; `frame` is called with the RMS of every frame they complete, in order.
  template <class F>
  void push(std::span<const float> pcm, F&& frame) {
    for (float x : pcm) {
      sum_ += static_cast<double>(x) * x;
      if (++n_ == kChunkFrame) frame(take());
    }
  }
  // The RMS of the last, shorter frame, if one was begun (and starts it over).
  bool partial(float* rms) {
    if (n_ == 0) return false;
    *rms = take();
    return true;
  }

 private:
  float take();
  double sum_ = 0;
  size_t n_ = 0;
};

// The file's level, from every sample of it: the RMS under which a frame counts as quiet.
class LevelScan {
 public:
  void push(std::span<const float> pcm);
  // Call once all samples are in.
  float quietRms();

 private:
  void add(float rms);
  // Frame levels in steps of 0.5 dB from kBottomDb up; bin 0 also holds everything lower.
  static constexpr float kBottomDb = -140.0f;
  static constexpr float kBinDb = 0.5f;
  FrameMeter meter_;
  std::array<size_t, 300> bins_{};
  size_t frames_ = 0;
};

// One chunk of speech: its position in the file and its samples.
struct ChunkAudio {
  size_t start;  // samples from the start of the file
  std::vector<float> pcm;
  size_t end() const { return start + pcm.size(); }
};

// Chunks speech from samples that come in blocks of any size; the chunks come out in order, as
// soon as each is settled. Holds at most kMaxChunk + kMinGap samples and one frame level per
// 20 ms of them, so its memory does not grow with the length of the audio.
//
// The chunks do not overlap. Every start is a multiple of 160 samples (10 ms, so timestamps
// offset exactly in centiseconds); every end is one too, or the end of the samples. Each chunk is
// at least kMinChunk and at most kMaxChunk long. No speech: none.
class SpeechChunker {
 public:
  explicit SpeechChunker(float quietRms) : quietRms_(quietRms) {}
  // Adds samples; appends the chunks that are settled to `out`.
  void push(std::span<const float> pcm, std::vector<ChunkAudio>& out);
  // Call once all samples are in; appends the remaining chunks to `out`.
  void finish(std::vector<ChunkAudio>& out);
  // Samples held now.
  size_t held() const { return samples_.size(); }

 private:
  void settle(bool atEnd, std::vector<ChunkAudio>& out);
  void cutLong(std::vector<ChunkAudio>& out);
  void emit(size_t end, std::vector<ChunkAudio>& out);
  void dropBefore(size_t sample);
  bool loud(size_t frame) const { return levels_[frame - firstFrame_] >= quietRms_; }
  size_t frameCount() const { return firstFrame_ + levels_.size(); }

  float quietRms_;
  FrameMeter meter_;
  std::deque<float> samples_;  // from sample firstSample_ on
  size_t firstSample_ = 0;
  std::deque<float> levels_;  // frame RMS, from frame firstFrame_ on
  size_t firstFrame_ = 0;
  size_t total_ = 0;     // samples pushed
  size_t scanned_ = 0;   // frames looked at for the chunk being built
  bool open_ = false;    // a chunk has begun at start_
  size_t start_ = 0;     // in samples
  size_t lastLoud_ = 0;  // frame
  size_t emitted_ = 0;   // end of the last chunk, in samples
};

// Cuts samples into consecutive pieces of kMaxChunk (the last one shorter; none under
// kMinChunk), for decoding without voice activity; the same contract as SpeechChunker.
class WindowChunker {
 public:
  void push(std::span<const float> pcm, std::vector<ChunkAudio>& out);
  void finish(std::vector<ChunkAudio>& out);

 private:
  ChunkAudio cur_{0, {}};
};

}  // namespace lotisk
