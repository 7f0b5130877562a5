// Chunks of speech (Chunker.h) packed one after another into one stretch of samples for the
// engine, with the long silences between them cut out, and the table that takes a time in the
// stretch back to the file. The engine decodes a stretch as it would a whole file, going on from
// window to window, instead of starting afresh at every chunk: each pass of its encoder costs a
// whole 30 s window however little of it is filled, so short chunks decoded one by one cost more
// passes than the speech in them needs.
//
// Where two chunks do not follow on from each other in the file (the silence between them was cut
// out), kCutGap of silence is put between them, so that the engine hears a pause there and tends
// to end its segment. A time in that pause, or anywhere outside the chunks, is taken to the
// nearest edge of speech on the side it belongs to: a segment's start to the start of the chunk
// after it, its end to the end of the chunk before it. The engine's times are rough (its steps are
// 20 ms, and where one segment follows another it often gives one time for the end of the first
// and the start of the second, on the second's speech): a segment that reaches across a cut by
// less than kCutEdge on one side is taken to lie on the other side alone. So no segment starts or
// ends in a cut silence, nor covers one with a sliver of speech at its far side.
//
// Threading: each object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Engine.h"
#include "engine/Chunker.h"

namespace lotisk {

// Silence put between two chunks that do not follow on from each other (0.3 s): with the chunks'
// own padding (kPad on each side) the engine hears half a second without speech there.
constexpr size_t kCutGap = 16000 * 3 / 10;
// How far into the speech on the far side of a cut a segment may reach and still be taken to lie on
// its near side (0.3 s: the chunk's 0.1 s of padding and the engine's own imprecision).
constexpr size_t kCutEdge = 16000 * 3 / 10;

// A segment as the model gives it: times in centiseconds from the start of the samples decoded.
struct ChunkSegment {
  std::string text;
  int64_t t0Cs, t1Cs;
};

class SpeechStretch {
 public:
  // Adds a chunk that lies after every chunk added so far.
  void append(const ChunkAudio& chunk);
  // Forgets the first `samples` of the stretch (decoded); what is left keeps its place in the
  // file. Dropping all of them (or more) empties the stretch.
  void dropFront(size_t samples);

  // Room for `samples` without growing (growth in steps leaves more memory behind).
  void reserve(size_t samples) { pcm_.reserve(samples); }

  std::span<const float> samples() const { return pcm_; }
  // The first `most` samples of the chunks, without the silence put between them.
  std::vector<float> firstSpeech(size_t most) const;
  // Samples of the chunks held, without the silence put between them.
  size_t speech() const;
  size_t size() const { return pcm_.size(); }
  bool empty() const { return pcm_.empty(); }

  // The file sample of a stretch sample as the start of something: in a cut silence, the start of
  // the chunk after it; past the last chunk, the end of it.
  size_t fileStart(size_t at) const;
  // ... and as the end of something: in a cut silence, the end of the chunk before it; before the
  // first chunk, the start of it.
  size_t fileEnd(size_t at) const;

  // The segments of the stretch's first samples placed in the file: times taken to the file
  // (above), made to follow one another and the segments placed before (`after`, in file samples,
  // updated to the end of the last one), in seconds; a segment whose whole text is a non-speech
  // marker ("[BLANK_AUDIO]", "(music)") is dropped. An empty stretch places nothing.
  std::vector<EngineSegment> place(const std::vector<ChunkSegment>& segments, size_t& after) const;

 private:
  // A run of samples that follow on from each other in the file.
  struct Piece {
    size_t at;         // in the stretch
    size_t fileStart;  // in the file
    size_t length;
  };
  // The piece a start at `at` lies in or, in a gap, the one after it (size: none).
  size_t pieceFrom(size_t at) const;
  // One past the piece an end at `at` lies in or, in a gap, the one before it (0: none).
  size_t pieceTo(size_t at) const;

  std::vector<float> pcm_;
  std::vector<Piece> pieces_;  // in order; kCutGap of silence between two that do not join
};

// Whether the text, blanks aside, is only one or more "[...]" or "(...)" groups.
bool isNonSpeechMarker(std::string_view text);

}  // namespace lotisk
