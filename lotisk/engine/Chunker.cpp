#include "engine/Chunker.h"

#include <algorithm>
#include <cmath>

namespace lotisk {

namespace {

constexpr size_t kFrame = kChunkFrame;
constexpr size_t kGapFrames = kMinGap / kFrame;

}  // namespace

float FrameMeter::take() {
  auto rms = static_cast<float>(std::sqrt(sum_ / static_cast<double>(n_)));
  sum_ = 0;
  n_ = 0;
  return rms;
}

void LevelScan::push(std::span<const float> pcm) {
  meter_.push(pcm, [this](float rms) { add(rms); });
}

void LevelScan::add(float rms) {
  const float db = rms > 0 ? 20.0f * std::log10(rms) : kBottomDb;
  const float bin = std::floor((db - kBottomDb) / kBinDb);
  bins_[static_cast<size_t>(std::clamp(bin, 0.0f, static_cast<float>(bins_.size() - 1)))]++;
  ++frames_;
}

float LevelScan::quietRms() {
  if (float rms; meter_.partial(&rms)) add(rms);
  float floorDb = kBottomDb;
  const auto below = static_cast<size_t>(std::ceil(kFloorShare * static_cast<double>(frames_)));
  size_t seen = 0;
  for (size_t i = 0; i < bins_.size() && frames_ > 0; ++i) {
    seen += bins_[i];
    if (seen >= std::max<size_t>(below, 1)) {
      floorDb = kBottomDb + static_cast<float>(i + 1) * kBinDb;  // the bin's upper edge
      break;
    }
  }
  const float quietDb = std::max(floorDb + kSpeechOverFloorDb, kLowestSpeechDb);
  return std::pow(10.0f, quietDb / 20.0f);
}

void SpeechChunker::push(std::span<const float> pcm, std::vector<ChunkAudio>& out) {
  samples_.insert(samples_.end(), pcm.begin(), pcm.end());
  total_ += pcm.size();
  meter_.push(pcm, [&](float rms) {
    levels_.push_back(rms);
    settle(false, out);
  });
}

void SpeechChunker::finish(std::vector<ChunkAudio>& out) {
  if (float rms; meter_.partial(&rms)) levels_.push_back(rms);
  settle(true, out);
}

// Moves the chunk being built on over the frames not yet looked at, emitting every chunk that is
// settled: one whose speech is followed by a gap too long to bridge, or one that has reached
// kMaxChunk. At the end of the samples the last chunk is settled too.
void SpeechChunker::settle(bool atEnd, std::vector<ChunkAudio>& out) {
  for (;;) {
    if (!open_) {
      while (scanned_ < frameCount() && !loud(scanned_)) ++scanned_;
      if (scanned_ == frameCount()) break;
      const size_t at = scanned_ * kFrame;
      start_ = std::max(emitted_, at >= kPad ? at - kPad : 0);
      lastLoud_ = scanned_++;
      open_ = true;
    }
    bool full = false;
    while (open_ && !full && scanned_ < frameCount()) {
      if (loud(scanned_)) lastLoud_ = scanned_;
      ++scanned_;
      const size_t speechEnd = (lastLoud_ + 1) * kFrame + kPad;
      // Settled by length once the frames up to kMaxChunk and a gap past it are known.
      full = scanned_ * kFrame >= start_ + kMaxChunk + kMinGap;
      // Settled by a gap: speech after this could not join the chunk any more.
      if (!full && scanned_ * kFrame > speechEnd + kPad + kMaxGapInChunk) {
        emit(speechEnd, out);
        open_ = false;
      }
    }
    if (!open_) continue;
    if (!full && !atEnd) break;
    if (!full) {
      const size_t end = std::min(total_, (lastLoud_ + 1) * kFrame + kPad);
      if (end - start_ <= kMaxChunk) {
        emit(end, out);
        open_ = false;
        break;
      }
    }
    cutLong(out);
  }
  // Keep what the chunk being built, or the next one with its leading pad, may need.
  const size_t keep =
      open_ ? start_ : std::max(emitted_, scanned_ * kFrame - std::min(scanned_ * kFrame, kPad));
  dropBefore(std::min(keep, total_));
}

// Ends a chunk that would grow past kMaxChunk: at its latest gap of kMinGap or more that keeps it
// within kMaxChunk, or else at the quietest frame of its last kCutSearch (the latest of equally
// quiet ones), where the next chunk goes on.
void SpeechChunker::cutLong(std::vector<ChunkAudio>& out) {
  const size_t first = start_ / kFrame;
  size_t boundary = 0, run = 0, runStart = 0;
  for (size_t f = first; f < frameCount() && f * kFrame < start_ + kMaxChunk + kMinGap; ++f) {
    if (loud(f)) {
      run = 0;
      continue;
    }
    if (run++ == 0) runStart = f;
    if (run == kGapFrames && runStart > first && runStart * kFrame + kPad <= start_ + kMaxChunk) {
      boundary = runStart;
    }
  }
  if (boundary > 0) {
    emit(boundary * kFrame + kPad, out);
    open_ = false;
    scanned_ = boundary;
    return;
  }
  const size_t lo = (start_ + kMaxChunk - kCutSearch + kFrame - 1) / kFrame;
  const size_t hi = std::min((start_ + kMaxChunk) / kFrame, frameCount() - 1);
  size_t best = hi;
  for (size_t f = lo; f <= hi; ++f) {
    if (levels_[f - firstFrame_] <= levels_[best - firstFrame_]) best = f;
  }
  emit(best * kFrame, out);
  if (lastLoud_ >= best) {
    start_ = best * kFrame;
  } else {
    open_ = false;  // nothing loud after the cut yet
  }
}

void SpeechChunker::emit(size_t end, std::vector<ChunkAudio>& out) {
  end = std::min(end, total_);
  if (end > start_ && end - start_ >= kMinChunk) {
    auto from = samples_.begin() + static_cast<long>(start_ - firstSample_);
    out.push_back({start_, std::vector<float>(from, from + static_cast<long>(end - start_))});
  }
  emitted_ = std::max(emitted_, end);
}

void SpeechChunker::dropBefore(size_t sample) {
  if (sample > firstSample_) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<long>(sample - firstSample_));
    firstSample_ = sample;
  }
  const size_t frame = std::min(sample / kFrame, frameCount());
  if (frame > firstFrame_) {
    levels_.erase(levels_.begin(), levels_.begin() + static_cast<long>(frame - firstFrame_));
    firstFrame_ = frame;
  }
}

void WindowChunker::push(std::span<const float> pcm, std::vector<ChunkAudio>& out) {
  while (!pcm.empty()) {
    const size_t take = std::min(pcm.size(), kMaxChunk - cur_.pcm.size());
    cur_.pcm.insert(cur_.pcm.end(), pcm.begin(), pcm.begin() + static_cast<long>(take));
    pcm = pcm.subspan(take);
    if (cur_.pcm.size() == kMaxChunk) {
      const size_t next = cur_.end();
      out.push_back(std::move(cur_));
      cur_ = {next, {}};
    }
  }
}

void WindowChunker::finish(std::vector<ChunkAudio>& out) {
  if (cur_.pcm.size() >= kMinChunk) out.push_back(std::move(cur_));
  cur_ = {cur_.end(), {}};
}

}  // namespace lotisk
