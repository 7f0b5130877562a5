/*
 * Packs chunks into one sample buffer and keeps a list of pieces, each a run that is contiguous in
 * the file, recording where it sits in the buffer and in the file. append grows both, and
 * dropFront trims both from the front after decoding. fileStart, fileEnd and place read the list
 * to turn buffer positions into file positions, choosing a side when a position falls in inserted
 * silence. pieces_ and pcm_ must change together: each piece's at indexes pcm_, and pieces stay in
 * order with no gap or exactly kCutGap between neighbours.
 */
#include "engine/SpeechStretch.h"

#include <algorithm>
#include <cmath>

#include "engine/AudioDecoder.h"

namespace lotisk {

namespace {

constexpr size_t kSamplesPerCs = kEngineSampleRate / 100;

// The stretch sample of a time in centiseconds, within [0, limit].
size_t sampleOf(int64_t cs, size_t limit) {
  if (cs <= 0) return 0;
  // Clamps before multiplying, so a huge time cannot overflow. At 160 samples per cs with limit
  // 121600, a cs of 761 or more gives the limit, and 760 reaches 121600 through the product.
  if (static_cast<uint64_t>(cs) >= limit / kSamplesPerCs + 1) return limit;
  return std::min(limit, static_cast<size_t>(cs) * kSamplesPerCs);
}

// Seconds of a file sample, never later than the sample: single precision rounds some values up
// (0.3 to 0.30000001), which could take a segment past the speech or the file.
float seconds(size_t sample) {
  const double exact = static_cast<double>(sample) / kEngineSampleRate;
  auto s = static_cast<float>(exact);
  while (static_cast<double>(s) > exact) s = std::nextafter(s, 0.0f);
  return s;
}

}  // namespace

void SpeechStretch::append(const ChunkAudio& chunk) {
  if (chunk.pcm.empty()) return;
  // A chunk that begins exactly where the last piece ends in the file extends that piece with no
  // silence; chunks at 2-4 s and 4-5 s form one piece.
  if (!pieces_.empty() && pieces_.back().fileStart + pieces_.back().length == chunk.start) {
    pieces_.back().length += chunk.pcm.size();
  } else {
    // No silence goes before the first piece, or after a drop that left nothing.
    if (!pieces_.empty()) pcm_.insert(pcm_.end(), kCutGap, 0.0f);
    pieces_.push_back({pcm_.size(), chunk.start, chunk.pcm.size()});
  }
  pcm_.insert(pcm_.end(), chunk.pcm.begin(), chunk.pcm.end());
}

void SpeechStretch::dropFront(size_t samples) {
  std::vector<Piece> kept;
  for (Piece p : pieces_) {
    if (p.at + p.length <= samples) continue;
    // A piece that straddles the cut point is trimmed, and its file start moves on by the same
    // count, so the samples left keep their file times.
    if (p.at < samples) {
      const size_t cut = samples - p.at;
      p.fileStart += cut;
      p.length -= cut;
      p.at = samples;
    }
    p.at -= samples;
    kept.push_back(p);
  }
  pieces_ = std::move(kept);
  // An empty list clears all of pcm_, which also covers dropping more than size(). Otherwise the
  // last piece ends past `samples`, so the erase stays in range.
  if (pieces_.empty()) {
    pcm_.clear();
  } else {
    pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<long>(samples));
  }
}

std::vector<float> SpeechStretch::firstSpeech(size_t most) const {
  std::vector<float> pcm;
  for (const Piece& p : pieces_) {
    // most - pcm.size() cannot underflow, because the loop stops once it reaches most.
    const size_t take = std::min(p.length, most - pcm.size());
    auto from = pcm_.begin() + static_cast<long>(p.at);
    pcm.insert(pcm.end(), from, from + static_cast<long>(take));
    if (pcm.size() == most) break;
  }
  return pcm;
}

size_t SpeechStretch::speech() const {
  size_t n = 0;
  for (const Piece& p : pieces_) n += p.length;
  return n;
}

size_t SpeechStretch::pieceFrom(size_t at) const {
  size_t i = 0;
  while (i < pieces_.size() && at >= pieces_[i].at + pieces_[i].length) ++i;
  return i;
}

size_t SpeechStretch::pieceTo(size_t at) const {
  size_t i = pieces_.size();
  while (i > 0 && at <= pieces_[i - 1].at) --i;
  return i;  // 0: before the first piece
}

size_t SpeechStretch::fileStart(size_t at) const {
  const size_t i = pieceFrom(at);
  if (i == pieces_.size()) {
    return pieces_.empty() ? 0 : pieces_.back().fileStart + pieces_.back().length;
  }
  const Piece& p = pieces_[i];
  // Inside a cut, p.at lies past `at`, so the start snaps to the piece's file start.
  return p.fileStart + (at > p.at ? at - p.at : 0);
}

size_t SpeechStretch::fileEnd(size_t at) const {
  const size_t i = pieceTo(at);
  if (i == 0) return pieces_.empty() ? 0 : pieces_.front().fileStart;
  const Piece& p = pieces_[i - 1];
  // The min clamps a position in the silence after p to p's end.
  return p.fileStart + std::min(at - p.at, p.length);
}

std::vector<EngineSegment> SpeechStretch::place(const std::vector<ChunkSegment>& segments,
                                                size_t& after) const {
  std::vector<EngineSegment> placed;
  if (pieces_.empty()) return placed;
  for (const ChunkSegment& seg : segments) {
    if (isNonSpeechMarker(seg.text)) continue;
    size_t from = sampleOf(seg.t0Cs, size());
    size_t to = sampleOf(seg.t1Cs, size());
    // Across a cut by a sliver: the end back before the cut, or the start on after it.
    const size_t first = pieceFrom(from), last = pieceTo(to);
    // Only a segment whose end lies at least two pieces after its start's piece crosses a cut. For
    // 100-350 cs, from is 16000 and to is 56000. That end lies 3200 into the second piece, under
    // kCutEdge (4800), so to moves back to that piece's start and the segment ends at 5.0 s.
    if (first < pieces_.size() && last > first + 1) {
      const Piece& far = pieces_[last - 1];
      if (to - far.at < kCutEdge) {
        to = far.at;
      } else if (const Piece& near = pieces_[first]; near.at + near.length - from < kCutEdge) {
        from = near.at + near.length;
      }
    }
    // Taking the max with after, and then with start, keeps segments in order and never lets one
    // run backwards; 300-100 cs gives 10.0-10.0 s.
    const size_t start = std::max(after, fileStart(from));
    const size_t end = std::max(start, fileEnd(to));
    placed.push_back({seg.text, seconds(start), seconds(end)});
    after = end;
  }
  return placed;
}

bool isNonSpeechMarker(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t i = 0, groups = 0;
  for (;;) {
    while (i < text.size() && blank(text[i])) ++i;
    // Empty or blank-only text holds no group, so it is not a marker.
    if (i == text.size()) return groups > 0;
    const char close = text[i] == '[' ? ']' : text[i] == '(' ? ')' : '\0';
    if (!close) return false;
    // The first matching closer ends the group; nesting is not tracked.
    const size_t end = text.find(close, i + 1);
    if (end == std::string_view::npos) return false;
    i = end + 1;
    ++groups;
  }
}

}  // namespace lotisk
