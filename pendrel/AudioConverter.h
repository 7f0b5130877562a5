// AudioConverter: the recorder's own sample converter, from any PCM format of the audio layer to
// one float target format: the channels are averaged into one (a downmix), integer samples are
// scaled to -1 … 1, and the rate is changed by a streaming Resampler.
//
// Used through convert(), which pulls input buffers from a caller's block until the block answers
// "no data now". There is no end of stream: the state carries over
// from one convert() to the next, so buffers of one source resample as one continuous signal.
// Everything converted is handed out: what exceeds the output buffer's capacity waits for the next
// call.
//
// Threading: none inside; one thread at a time per instance.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Resampler.h"
#include "platform/AudioFormat.h"

namespace pendrel {

enum class ConverterInputStatus { haveData, noDataNow };
enum class ConverterOutputStatus { haveData, inputRanDry, error };

class AudioConverter {
 public:
  // Asked for the next input. Sets status; with haveData it returns the buffer, which must stay
  // valid until the next call of the block or the end of convert().
  using InputBlock = std::function<const PcmBuffer*(ConverterInputStatus& status)>;

  // A converter between the two formats, or nullptr when the pair cannot be converted: the
  // target must be float32 mono; the source needs a rate above 0, at least one channel and a
  // float32, int16 or int32 sample type.
  static std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to);

  // Converts what input supplies into output (of the target format), setting its frame length to
  // the frames written. Returns haveData when frames were written, inputRanDry when none came out
  // (the resampler may still hold some back), and error (with error set, output empty) for an
  // input buffer of another format, an output buffer of another format, or a resampler failure.
  // At most `capacity` frames are written (no more than the buffer's own capacity).
  ConverterOutputStatus convert(PcmBuffer& output, uint32_t capacity, std::string& error,
                                const InputBlock& input);

  const AudioFormat& sourceFormat() const { return from_; }

 private:
  AudioConverter(const AudioFormat& from, const AudioFormat& to, std::unique_ptr<Resampler> r)
      : from_(from), to_(to), resampler_(std::move(r)) {}

  const AudioFormat from_;
  const AudioFormat to_;
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> mono_;       // reused downmix buffer
  std::vector<float> converted_;  // reused output of one convert()
};

// The buffer's frames as one channel of floats: the average of its channels, integers scaled to
// -1 … 1. Empty for a sample type other than float32, int16 and int32.
void downmixToMono(const PcmBuffer& buffer, std::vector<float>& out);

}  // namespace pendrel
