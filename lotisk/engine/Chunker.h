// Splits 16 kHz mono samples, as they stream in, into the stretches the engine decodes one by
// one: speech is cut at pauses into chunks of at most 28 s (within one engine window each), and
// long stretches without speech are left out. What is speech is whisper.cpp's own voice activity
// detector's call (VoiceDetector.h), one probability per 32 ms window, heard in one pass as the
// samples come.
//
// Threading: each object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <vector>

#include "engine/DetectorFeed.h"
#include "engine/VoiceDetector.h"

namespace lotisk {

struct Chunk {
  size_t start, end;  // samples, [start, end)
  bool operator==(const Chunk&) const = default;
};

// Tuning, in samples at 16 kHz unless named otherwise.
constexpr size_t kChunkFrame = kVoiceWindow;  // one probability per 32 ms
constexpr size_t kMinGap = 16000 * 3 / 10;    // no speech this long (0.3 s) is a cut point
constexpr size_t kMaxGapInChunk = 2 * 16000;  // a longer gap ends the chunk; it is skipped
constexpr size_t kEngineWindow = 30 * 16000;  // what the engine encodes at once
// A chunk stays 2 s short of the window: the engine ends a window at its last whole segment and
// encodes again from there, so a chunk that fills the window often costs a second pass for its
// last seconds alone (measured: 31 encoder passes over 10 minutes of speech at 30 s, 24 at 28 s).
constexpr size_t kMaxChunk = 28 * 16000;
constexpr size_t kCutSearch = 5 * 16000;  // a long stretch is cut in its last 5 s
constexpr size_t kMinChunk = 1600;        // the engine decodes nothing under 100 ms

// The detector's settings, chosen on a real telephone call (30 s, two speakers, 81 reference
// words) with noise mixed in, transcribed by the base model; the share of the reference words
// heard (at 0.1 s padding, before the level of quiet files was raised for the detector, below):
//   threshold             0.5   0.3   0.2   0.1   | whisper-cli, no detector
//   clean                 0.85  0.85  0.84  0.85  | 0.81
//   hum (100+200 Hz) 6 dB 0.84  0.84  0.84  0.81  | 0.84
//   white noise 12 dB     0.81  0.84  0.84  0.81  | 0.77
//   white noise 6 dB      0.69  0.67  0.67  0.62  | 0.69
//   white noise 3 dB      0.51  0.51  0.51  0.65  | 0.47
//   -50 dBFS peak         0.52  0.73  0.73  0.84  | 0.75
// and at 0.3 with 30 ms / 0.1 s / 0.3 s of padding, white noise 6 dB: 0.63 / 0.69 / 0.67, 3 dB:
// 0.58 / 0.51 / 0.53, 0 dB: 0.44 / 0.56 / 0.52. With the level raised (kDetectorPeak), 0.3 and
// 0.1 s: 0.85, 0.84, 0.84, 0.69, 0.51, 0 dB 0.56 (whisper-cli 0.51), -50 dBFS 0.84. Silence, a
// steady tone, brown noise and music give no speech at it.
// A window is speech from kSpeechThreshold on and stays speech, once it is, down to
// kSpeechThreshold - kSpeechHold (whisper.cpp's own hysteresis).
constexpr float kSpeechThreshold = 0.3f;
constexpr float kSpeechHold = 0.15f;
constexpr size_t kPad = 1600;  // 0.1 s kept on each side of speech (measured above)
// A chunk with less speech than this (whisper.cpp's 250 ms) is a click, not a word: left out.
constexpr size_t kMinSpeech = 16000 / 4;

// What the detector hears is high-passed and levelled around each window (DetectorFeed.h). It
// hears kDetectGroup samples at a time.
constexpr size_t kDetectGroup = 16 * kChunkFrame;  // 0.512 s

// Speech after a pause (kMinGap or more) whose level differs from that of the chunk before it by
// more than this factor begins a chunk of its own: the engine, given a window of loud speech
// and then speech 30 dB below it, often stops after the loud speech (the sample call 30 dB below
// recorded prompts, in alternation 1.5 s apart, in a stereo file: 0.57 of its words heard, 0.75
// by whisper-cli over the whole file; in chunks of their own, 0.77). The level of a chunk is
// the highest peak of its speech so far; that of the speech after the pause, its peak over
// kLevelAhead windows (of the mix, high-passed).
constexpr float kLevelStep = 10.0f;  // 20 dB

// One chunk of speech: its position in the file and its samples.
struct ChunkAudio {
  size_t start;  // samples from the start of the file
  std::vector<float> pcm;
  // Its speech is at a level kLevelStep apart from the chunk's before it (however far before):
  // the engine is to decode it apart from what came before, not in the same window.
  bool apart = false;
  size_t end() const { return start + pcm.size(); }
};

// Chunks speech from samples that come in blocks of any size; the chunks come out in order, as
// soon as each is settled. A file of more than one channel has speech where its mix or any one
// of its channels has: each is heard by the detector as a stream of its own, levelled on its own,
// so that a quiet channel's speech beside a loud one's counts (the chunks are still of the mix).
// Holds at most kMaxChunk + kMinGap samples and the detector's probability for each 32 ms of
// them (and, for each stream, under kDetectGroup samples not yet detected and what its
// DetectorFeed holds), so its memory does not grow with the length of the audio. The detector is
// reset at construction.
//
// The chunks do not overlap. Every start and end is a multiple of 160 samples (10 ms, so
// timestamps offset exactly in centiseconds), or the end of the samples. Each chunk is at least
// kMinChunk and at most kMaxChunk long. No speech: none.
class SpeechChunker {
 public:
  // Of `channels` channels: speech is decided on the mix alone when there is one, else on the mix
  // and on each channel.
  explicit SpeechChunker(SpeechDetector& detector, size_t channels = 1);
  // Adds samples of the mix (of a file of one channel); appends the chunks that are settled to
  // `out`.
  void push(std::span<const float> pcm, std::vector<ChunkAudio>& out);
  // Adds samples of the mix, with the same samples of each of the file's channels one after the
  // other in `channels` (channel c's from c * pcm.size() on); ignored for a file of one channel.
  void push(std::span<const float> pcm, std::span<const float> channels,
            std::vector<ChunkAudio>& out);
  // Call once all samples are in; appends the remaining chunks to `out`.
  void finish(std::vector<ChunkAudio>& out);
  // Samples held now.
  size_t held() const { return samples_.size(); }

 private:
  struct Frame {
    float probability;
    bool speech;
    float level;  // the mix's peak, high-passed
  };
  void detect(std::vector<ChunkAudio>& out);
  void settle(bool atEnd, std::vector<ChunkAudio>& out);
  void cutLong(std::vector<ChunkAudio>& out);
  void emit(size_t end, std::vector<ChunkAudio>& out);
  void dropBefore(size_t sample);
  bool loud(size_t frame) const { return frames_[frame - firstFrame_].speech; }
  size_t frameCount() const { return firstFrame_ + frames_.size(); }

  // What the detector hears of one stream: the mix, or a channel.
  struct Stream {
    DetectorFeed feed;
    std::vector<float> undetected;  // levelled, not yet detected
    std::vector<float> probs;       // scratch
    std::vector<float> peaks;       // of the windows in `undetected`
    bool speaking = false;          // the last window was speech
  };

  SpeechDetector& detector_;
  std::vector<Stream> streams_;  // the mix first
  std::deque<float> samples_;    // from sample firstSample_ on
  size_t firstSample_ = 0;
  std::deque<Frame> frames_;  // from frame firstFrame_ on
  size_t firstFrame_ = 0;
  size_t total_ = 0;        // samples pushed
  size_t scanned_ = 0;      // frames looked at for the chunk being built
  bool open_ = false;       // a chunk has begun at start_
  size_t start_ = 0;        // in samples
  size_t lastLoud_ = 0;     // frame
  float chunkLevel_ = 0;    // of the speech in the chunk being built
  bool apart_ = false;      // the next chunk emitted is apart (ChunkAudio::apart)
  float emittedLevel_ = 0;  // of the last chunk emitted; 0: none yet
  size_t emitted_ = 0;      // end of the last chunk, in samples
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
