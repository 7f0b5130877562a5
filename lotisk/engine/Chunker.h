// Splits 16 kHz mono samples into the stretches the engine decodes one by one: speech is cut at
// quiet points into chunks of at most 30 s (one engine window each), and long quiet stretches are
// left out. An energy measure stands in for a voice-activity model: a frame is quiet when its RMS
// is below kQuietRms.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace lotisk {

struct Chunk {
  size_t start, end;  // samples, [start, end)
  bool operator==(const Chunk&) const = default;
};

// Tuning, in samples at 16 kHz unless named otherwise.
constexpr size_t kChunkFrame = 320;           // 20 ms RMS frames
constexpr float kQuietRms = 0.003f;           // about -50 dBFS
constexpr size_t kMinGap = 16000 * 3 / 10;    // quiet this long (0.3 s) is a cut point
constexpr size_t kMaxGapInChunk = 2 * 16000;  // a longer gap ends the chunk; it is skipped
constexpr size_t kPad = 1600;                 // 0.1 s of quiet kept on each side of speech
constexpr size_t kMaxChunk = 30 * 16000;      // the engine's window
constexpr size_t kCutSearch = 5 * 16000;      // a long stretch is cut in its last 5 s before 30 s
constexpr size_t kMinChunk = 1600;            // the engine decodes nothing under 100 ms

// The chunks, in order, not overlapping. Every start is a multiple of 160 samples (10 ms, so
// timestamps offset exactly in centiseconds); every end is one too, or the end of the samples.
// Each chunk is at least kMinChunk and at most kMaxChunk long. No speech: none.
std::vector<Chunk> chunkBySpeech(std::span<const float> pcm);

}  // namespace lotisk
