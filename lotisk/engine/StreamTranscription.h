// One audio file transcribed as a stream, whatever model decodes it: the file is read once, a
// block at a time (AudioDecoder.h), and cut as it is read into chunks of speech (Chunker.h) that
// the model decodes one by one, each as soon as it is settled; nothing needs a second reading, so
// a pipe or a file still being written is read like any other. When no language is given it is
// detected once, on the first kDetectSamples of the file's speech, and every chunk is decoded in
// it. Each chunk's segments are kept inside the chunk and after one another, so no segment
// overlaps another or leaves the file.
//
// Memory: besides the model's own and the segments found, a working set of at most about 9 MB,
// whatever the length of the file: a block of the file as read (at most 2^17 samples, AudioStream),
// a second of 16 kHz samples, the chunk being built (under kMaxChunk + kMinGap and a second of
// samples, SpeechChunker) and, until the language is known, the chunks held for its detection
// (under 2 kDetectSamples) with the kDetectSamples it is detected on: about 125 s of 16 kHz
// samples in all.
//
// Threading: one call at a time per model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Engine.h"
#include "engine/Chunker.h"

namespace lotisk {

// Speech this long (30 s, one engine window) is what the language is detected on; a file with
// less speech has it detected on all of it.
constexpr size_t kDetectSamples = kEngineWindow;

// A segment as the model gives it: times in centiseconds from the start of its chunk.
struct ChunkSegment {
  std::string text;
  int64_t t0Cs, t1Cs;
};

// What a transcription needs of a loaded model. Each call throws EngineError on failure.
class ChunkModel {
 public:
  virtual ~ChunkModel() = default;
  // The segments of one chunk of 16 kHz mono samples, decoded in `language` (a code the model
  // knows).
  virtual std::vector<ChunkSegment> decode(std::span<const float> pcm,
                                           const std::string& language) = 0;
  // The most probable language of the samples, as a code the model knows.
  virtual std::string detect(std::span<const float> pcm) = 0;
};

// Transcribes the file: one result per chunk with speech, in order, each with the language it was
// decoded in; times in seconds from the start of the file. `language` is a code the model knows,
// or nullopt to detect it. Speech is found by `detector`; without one (no voice activity) the file
// is cut into consecutive windows of kMaxChunk instead. Throws EngineError naming the file when it
// cannot be read, and passes the model's and the detector's errors on. Logs one line when the file
// holds samples that are not finite.
std::vector<EngineResult> transcribeFile(const std::string& path, ChunkModel& model,
                                         const std::optional<std::string>& language,
                                         SpeechDetector* detector);

// What the language of the file is detected on: the first kDetectSamples of its speech (all of it
// when there is less), the file read only as far as that takes; the opening kDetectSamples of the
// file when it holds no speech at all. Throws and logs as transcribeFile does.
std::vector<float> languageSamples(const std::string& path, SpeechDetector& detector);

// A chunk's segments placed in the file: times clamped into the chunk and made to follow one
// another, then offset by the chunk's start; a segment whose whole text is a bracketed
// non-speech marker ("[BLANK_AUDIO]", "(music)") is dropped.
std::vector<EngineSegment> placeSegments(size_t chunkStart, size_t chunkLength,
                                         const std::vector<ChunkSegment>& segments);

// Whether the text, blanks aside, is only one or more "[...]" or "(...)" groups.
bool isNonSpeechMarker(std::string_view text);

}  // namespace lotisk
