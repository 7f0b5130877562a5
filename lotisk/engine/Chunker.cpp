#include "engine/Chunker.h"

#include <algorithm>
#include <cmath>

namespace lotisk {

namespace {

constexpr size_t kFrame = kChunkFrame;
constexpr size_t kGapFrames = kMinGap / kFrame;
constexpr size_t kMinSpeechFrames = (kMinSpeech + kFrame - 1) / kFrame;
constexpr size_t kCs = 160;  // 10 ms

size_t upToCs(size_t sample) {
  return (sample + kCs - 1) / kCs * kCs;
}
size_t downToCs(size_t sample) {
  return sample / kCs * kCs;
}

}  // namespace

SpeechChunker::SpeechChunker(SpeechDetector& detector, size_t channels)
    : detector_(detector), streams_(channels > 1 ? channels + 1 : 1) {
  detector_.reset(streams_.size());
}

void SpeechChunker::push(std::span<const float> pcm, std::vector<ChunkAudio>& out) {
  push(pcm, {}, out);
}

void SpeechChunker::push(std::span<const float> pcm, std::span<const float> channels,
                         std::vector<ChunkAudio>& out) {
  samples_.insert(samples_.end(), pcm.begin(), pcm.end());
  total_ += pcm.size();
  // Every stream is fed the same number of samples, so all have the same windows ready.
  streams_[0].feed.push(pcm, streams_[0].undetected, streams_[0].peaks);
  for (size_t c = 1; c < streams_.size(); ++c) {
    streams_[c].feed.push(channels.subspan((c - 1) * pcm.size(), pcm.size()),
                          streams_[c].undetected, streams_[c].peaks);
  }
  if (streams_[0].undetected.size() >= kDetectGroup) detect(out);
}

void SpeechChunker::finish(std::vector<ChunkAudio>& out) {
  for (Stream& s : streams_) s.feed.finish(s.undetected, s.peaks);
  detect(out);
  settle(true, out);
}

// Hears what each stream has ready; a window is speech when it is in any stream, each with its
// own hysteresis, and as likely to be as in the stream where it is most likely.
void SpeechChunker::detect(std::vector<ChunkAudio>& out) {
  for (size_t i = 0; i < streams_.size(); ++i) {
    Stream& s = streams_[i];
    s.probs.clear();
    detector_.probabilities(i, s.undetected, s.probs);
    s.undetected.clear();
  }
  for (size_t w = 0; w < streams_[0].probs.size(); ++w) {
    Frame frame{0.0f, false, streams_[0].peaks.at(w)};
    for (Stream& s : streams_) {
      const float p = s.probs.at(w);
      s.speaking = p >= kSpeechThreshold || (s.speaking && p >= kSpeechThreshold - kSpeechHold);
      frame.probability = std::max(frame.probability, p);
      frame.speech = frame.speech || s.speaking;
    }
    frames_.push_back(frame);
    settle(false, out);
  }
  for (Stream& s : streams_) s.peaks.clear();
}

// Moves the chunk being built on over the frames not yet looked at, emitting every chunk that is
// settled: one whose speech is followed by a gap too long to bridge, or by speech at a level
// kLevelStep apart after a pause, or one that has reached kMaxChunk. At the end of the samples
// the last chunk is settled too.
void SpeechChunker::settle(bool atEnd, std::vector<ChunkAudio>& out) {
  for (;;) {
    if (!open_) {
      while (scanned_ < frameCount() && !loud(scanned_)) ++scanned_;
      if (scanned_ == frameCount()) break;
      const size_t at = scanned_ * kFrame;
      start_ = upToCs(std::max(emitted_, at >= kPad ? at - kPad : 0));
      lastLoud_ = scanned_;
      chunkLevel_ = frames_[scanned_++ - firstFrame_].level;
      open_ = true;
    }
    bool full = false;
    while (open_ && !full && scanned_ < frameCount()) {
      if (loud(scanned_)) {
        if (scanned_ - lastLoud_ > kGapFrames) {
          // After a pause: is the speech that begins here at the chunk's level?
          if (!atEnd && scanned_ + kLevelAhead > frameCount()) break;
          float ahead = 0;
          for (size_t f = scanned_; f < std::min(scanned_ + kLevelAhead, frameCount()); ++f) {
            ahead = std::max(ahead, frames_[f - firstFrame_].level);
          }
          if (ahead * kLevelStep < chunkLevel_ || chunkLevel_ * kLevelStep < ahead) {
            emit((lastLoud_ + 1) * kFrame + kPad, out);
            open_ = false;
            apart_ = true;
            break;
          }
        }
        lastLoud_ = scanned_;
        chunkLevel_ = std::max(chunkLevel_, frames_[scanned_ - firstFrame_].level);
      }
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
      const size_t end = std::min(total_, upToCs((lastLoud_ + 1) * kFrame + kPad));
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
// within kMaxChunk, or else at the least speech-like window of its last kCutSearch (the latest of
// equally likely ones), where the next chunk goes on.
void SpeechChunker::cutLong(std::vector<ChunkAudio>& out) {
  const size_t first = start_ / kFrame;
  size_t boundary = 0, run = 0, runStart = 0;
  for (size_t f = first; f < frameCount() && f * kFrame < start_ + kMaxChunk + kMinGap; ++f) {
    if (loud(f)) {
      run = 0;
      continue;
    }
    if (run++ == 0) runStart = f;
    if (run == kGapFrames && runStart > first &&
        upToCs(runStart * kFrame + kPad) <= start_ + kMaxChunk) {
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
    if (frames_[f - firstFrame_].probability <= frames_[best - firstFrame_].probability) best = f;
  }
  const size_t cut = downToCs(best * kFrame);
  emit(cut, out);
  if (lastLoud_ >= best) {
    start_ = cut;
  } else {
    open_ = false;  // no speech after the cut yet
  }
}

void SpeechChunker::emit(size_t end, std::vector<ChunkAudio>& out) {
  end = std::min(upToCs(end), total_);
  if (end > start_ && end - start_ >= kMinChunk) {
    size_t speech = 0;
    for (size_t f = std::max(start_ / kFrame, firstFrame_); f * kFrame < end && f < frameCount();
         ++f) {
      speech += loud(f) ? 1 : 0;
    }
    if (speech >= kMinSpeechFrames) {
      auto from = samples_.begin() + static_cast<long>(start_ - firstSample_);
      const bool levelApart = emittedLevel_ > 0 && (chunkLevel_ * kLevelStep < emittedLevel_ ||
                                                    emittedLevel_ * kLevelStep < chunkLevel_);
      out.push_back({start_, std::vector<float>(from, from + static_cast<long>(end - start_)),
                     apart_ || levelApart});
      apart_ = false;
      emittedLevel_ = chunkLevel_;
    }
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
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<long>(frame - firstFrame_));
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
