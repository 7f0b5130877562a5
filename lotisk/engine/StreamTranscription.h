// One audio file transcribed as a stream, whatever model decodes it: the file is read once, a
// block at a time (AudioDecoder.h), and cut as it is read into chunks of speech (Chunker.h); the
// chunks are packed into stretches with the long silences between them cut out (SpeechStretch.h),
// and the model decodes each stretch as it would a whole file, window after window. A stretch is
// decoded once it holds kStretchSamples; the model stops before a last window the stretch does not
// fill, and the samples it left (under one window) begin the next stretch, so the passes are those
// of decoding all the speech at once. Nothing needs a second reading, so a pipe or a file still
// being written is read like any other. When no language is given it is detected once, on the
// first kDetectSamples of the file's speech, and everything is decoded in it. Each segment's times
// are taken back to the file: segments follow one another, never overlap, never leave the file and
// never start or end in a silence that was cut out.
//
// Memory: besides the model's own and the segments found, a working set that does not grow with
// the length of the file: a block of the file as read (at most 2^17 samples, AudioStream), a second
// of 16 kHz samples, the chunk being built (under kMaxChunk + kMinGap and a second of samples,
// SpeechChunker) and the stretch (under kStretchSamples + kMaxChunk samples, what was left of the
// one before included), with what the model makes of it while decoding (a padded copy and a
// spectrogram): about 95 s of 16 kHz samples of our own in all.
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
#include "engine/SpeechStretch.h"

namespace lotisk {

// Speech this long (30 s, one engine window) is what the language is detected on; a file with
// less speech has it detected on all of it.
constexpr size_t kDetectSamples = kEngineWindow;
// A stretch is decoded once it holds a window's worth, unless the file ends first: the model stops
// before the window it could not fill, and the rest goes on in the next stretch, so a longer one
// would save no pass and take more memory.
constexpr size_t kStretchSamples = kEngineWindow;

// What the model made of a stretch: its segments, and how many of its samples it decoded (all of
// them, or fewer when it stopped before a window they did not fill).
struct StretchDecoding {
  std::vector<ChunkSegment> segments;  // times from the start of the samples given
  size_t decoded = 0;
};

// What a transcription needs of a loaded model. Each call throws EngineError on failure.
class ChunkModel {
 public:
  virtual ~ChunkModel() = default;
  // The segments of a stretch of 16 kHz mono samples, decoded in `language` (a code the model
  // knows). `more`: more samples will follow these; the model may then
  // stop before a last window they do not fill, after at least one segment, and say how far it
  // got (the rest comes again in the next call). Without `more`, every sample is decoded.
  virtual StretchDecoding decode(std::span<const float> pcm, const std::string& language,
                                 bool more) = 0;
  // The most probable language of the samples, as a code the model knows.
  virtual std::string detect(std::span<const float> pcm) = 0;
};

// Transcribes the file: one result per decoded stretch, in order, each with the language it was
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

}  // namespace lotisk
