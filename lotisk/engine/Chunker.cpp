#include "engine/Chunker.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace lotisk {

namespace {

std::vector<float> frameRms(std::span<const float> pcm) {
  std::vector<float> rms;
  rms.reserve(pcm.size() / kChunkFrame + 1);
  for (size_t at = 0; at < pcm.size(); at += kChunkFrame) {
    size_t end = std::min(pcm.size(), at + kChunkFrame);
    double sum = 0;
    for (size_t i = at; i < end; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
    rms.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(end - at))));
  }
  return rms;
}

// Stretches between quiet runs of at least kMinGap, in samples, padded into the quiet around
// them. Each starts and ends at a frame edge or at the edge of the samples.
std::vector<Chunk> speechRegions(const std::vector<float>& rms, size_t n) {
  const size_t gapFrames = kMinGap / kChunkFrame;
  std::vector<Chunk> regions;
  size_t f = 0;
  while (f < rms.size()) {
    // Skip the quiet run at f when it is long enough to be a gap.
    size_t q = f;
    while (q < rms.size() && rms[q] < kQuietRms) ++q;
    bool edge = f == 0 || q == rms.size();  // quiet at either end of the audio is never speech
    if (q > f && (q - f >= gapFrames || edge)) {
      f = q;
      continue;
    }
    // A region runs until the next quiet run of gap length (or the end).
    size_t start = f, end = f;
    while (end < rms.size()) {
      size_t run = end;
      while (run < rms.size() && rms[run] < kQuietRms) ++run;
      if (run > end && (run - end >= gapFrames || run == rms.size())) break;
      end = run > end ? run : end + 1;
    }
    size_t s = start * kChunkFrame, e = std::min(n, end * kChunkFrame);
    regions.push_back({s >= kPad ? s - kPad : 0, std::min(n, e + kPad)});
    f = end;
  }
  return regions;
}

// Where to end a chunk that starts at `start` inside a stretch of speech longer than kMaxChunk:
// the start of the quietest frame in the last kCutSearch before start + kMaxChunk (the latest of
// equally quiet ones).
size_t quietestCut(const std::vector<float>& rms, size_t start) {
  size_t lo = (start + kMaxChunk - kCutSearch + kChunkFrame - 1) / kChunkFrame;
  size_t hi = (start + kMaxChunk) / kChunkFrame;  // frame starting at or before start + 30 s
  hi = std::min(hi, rms.size() - 1);
  size_t best = hi;
  for (size_t f = lo; f <= hi; ++f) {
    if (rms[f] <= rms[best]) best = f;
  }
  return best * kChunkFrame;
}

}  // namespace

std::vector<Chunk> chunkBySpeech(std::span<const float> pcm) {
  std::vector<float> rms = frameRms(pcm);
  std::vector<Chunk> chunks;
  auto emit = [&](Chunk c) {
    if (c.end - c.start >= kMinChunk) chunks.push_back(c);
  };
  std::optional<Chunk> cur;
  for (const Chunk& region : speechRegions(rms, pcm.size())) {
    if (cur && region.end - cur->start <= kMaxChunk && region.start - cur->end <= kMaxGapInChunk) {
      cur->end = region.end;
      continue;
    }
    if (cur) emit(*cur);
    cur = region;
    while (cur->end - cur->start > kMaxChunk) {
      size_t cut = quietestCut(rms, cur->start);
      emit({cur->start, cut});
      cur->start = cut;
    }
  }
  if (cur) emit(*cur);
  return chunks;
}

}  // namespace lotisk
