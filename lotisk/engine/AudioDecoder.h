// Reads an audio file as 16 kHz mono float samples, the speech engine's input, a block at a time:
// libFLAC decodes FLAC (engine/FlacReader.h) and libsndfile the rest (WAV, Ogg Vorbis/Opus, MP3 and
// what else it knows), channels are mixed down by their mean, and libsoxr resamples. Only one block
// of the file is held at a time, whatever its length. The length is that of the file within one
// sample. Asked to, it gives each channel of a file of several channels at 16 kHz too, beside the
// mix. The file is opened once (engine/AudioInput.h): the program's own standard streams are
// refused, and a named pipe is read as a file is.
//
// Damage is decoded past where the decoder can find its way again: libFLAC gives the lost part as
// silence, libsndfile's Ogg and MP3 readers drop or mend it. Where decoding stops before the file's
// known length (a file cut short), reading fails, naming how far the file could be read.
//
// Samples that are not finite (NaN, infinities: a corrupt or badly written float file) are taken
// as silence, and the others are clipped to full scale [-1, 1], which is all the engine reads:
// whisper.cpp's spectrogram of a huge or non-finite sample is not a number.
//
// Threading: an AudioStream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/AudioInput.h"
#include "sidecar/status.h"

struct sf_private_tag;  // libsndfile's SNDFILE
struct soxr;            // libsoxr's resampler

namespace lotisk {

class FlacReader;

constexpr int kEngineSampleRate = 16000;
// Below this no speech fits in the file (the telephone band needs 8 kHz); the limit also keeps a
// tiny file from standing for hours of audio at 16 kHz.
constexpr int kLowestSampleRate = 1000;

class AudioStream {
 public:
  // Opens the file. Fails, naming the file and the decoder's or libsoxr's text, when it is missing,
  // unreadable, one of the program's own standard streams or not decodable, holds no samples at
  // all or has a sample rate below kLowestSampleRate. With `withChannels`, a file of more than one
  // channel is resampled channel by channel too, for read's `channels`.
  static sidecar::Result<AudioStream> open(const std::string& path, bool withChannels = false);
  AudioStream(AudioStream&&) noexcept;
  AudioStream& operator=(AudioStream&&) noexcept;
  ~AudioStream();

  // Fills `out` with the next samples of the mix; returns how many (fewer than out.size() only at
  // the end, 0 once the end is reached). Fails, naming the file, when decoding or resampling
  // fails; when the decoder stops early, "decode audio <path>: could be read only to 16.6 s of
  // 37.0 s: <cause>" (without " of ..." when the length is not known).
  sidecar::Result<size_t> read(std::span<float> out) { return read(out, {}); }
  // The same, and when the stream was opened withChannels on a file of more than one channel,
  // fills `channels` (at least channels() * out.size() samples) with the same samples of each
  // channel: channel c's from c * out.size() on.
  sidecar::Result<size_t> read(std::span<float> out, std::span<float> channels);

  // The file's channels.
  size_t channels() const { return channels_; }
  // Input samples (one per channel of a frame) that were not finite, so far.
  size_t nonFinite() const { return nonFinite_; }
  const std::string& path() const { return path_; }

 private:
  struct SndfileClose {
    void operator()(sf_private_tag* f) const;
  };
  struct SoxrDelete {
    void operator()(soxr* s) const;
  };

  AudioStream() = default;
  sidecar::Result<size_t> readFrames(size_t frames);
  sidecar::Status refill();
  sidecar::Status resample(const float* in, size_t n, bool last);

  std::string path_;
  FileDescriptor input_;                                // what either decoder reads
  std::unique_ptr<FlacReader> flac_;                    // FLAC's decoder, or none
  std::unique_ptr<sf_private_tag, SndfileClose> file_;  // the others' decoder, or none
  int64_t declared_ = -1;                               // the file's length in frames, where known
  bool shortIsCut_ = true;  // reading less than declared_ means the file was cut short
  std::unique_ptr<soxr, SoxrDelete> resampler_;  // none when the file is at 16 kHz
  int rate_ = 0;
  size_t channels_ = 0;
  // What is resampled and handed out, interleaved: the mix, then each channel when they are asked
  // for (and there are more than one).
  size_t lanes_ = 1;
  std::vector<float> frames_;   // one block as read, interleaved
  std::vector<float> mixed_;    // the same block in lanes
  std::vector<float> pending_;  // output not yet handed out (in lanes), from frame pendingAt_
  size_t pendingAt_ = 0;
  int64_t framesRead_ = 0;
  size_t produced_ = 0;  // frames (a sample of each lane) handed to pending_ so far
  size_t nonFinite_ = 0;
  bool ended_ = false;  // the whole file is in pending_
};

// The whole file at 16 kHz, mono, held at once: for tests and benchmarks of short files. Fails as
// AudioStream does.
sidecar::Result<std::vector<float>> decodeAudio(const std::string& path);

}  // namespace lotisk
