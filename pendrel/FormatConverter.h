// FormatConverter: turns the audio buffers of one source into the recorder's common form, mono
// 32-bit float samples at 48000 Hz. It keeps one AudioConverter alive across buffers, so that
// resampling runs on as one continuous stream, and builds a new one only when the buffers' format
// changes. Buffers that are already 48 kHz mono float are copied without conversion.
//
// The system audio has one converter (the manager's systemConverter, made without a source
// format, so it builds its AudioConverter at the first buffer); each running microphone has its
// own, made for the device's input format.
//
// Threading: no lock; one thread at a time per instance (its source's capture callback on the
// audio queue).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "AudioConverter.h"
#include "platform/AudioFormat.h"

namespace pendrel {

class FormatConverter {
 public:
  static constexpr double kTargetRate = 48000;

  // Never fails: a source format the converter cannot handle only makes every buffer give [].
  explicit FormatConverter(std::optional<AudioFormat> from = std::nullopt);

  // The buffer's audio as 48 kHz mono float samples, as a new array. A buffer of another format
  // than the last one rebuilds the AudioConverter first (what the old one held back is dropped).
  // Gives [] when the format cannot be converted or the conversion fails. How many samples one
  // buffer yields depends on what the resampler holds back, not only on the rate ratio.
  std::vector<float> monoSamples(const PcmBuffer& buffer);

  const AudioFormat& target() const { return target_; }
  // The format the current AudioConverter was built for, if any.
  const std::optional<AudioFormat>& sourceFormat() const { return sourceFormat_; }
  // True while an AudioConverter exists (a refused pair leaves none).
  bool hasConverter() const { return converter_ != nullptr; }

 private:
  // Channel 0 of a float buffer, frameLength samples; [] for a non-float or empty buffer.
  static std::vector<float> extractMono(const PcmBuffer& buffer);

  const AudioFormat target_;
  std::unique_ptr<AudioConverter> converter_;
  std::optional<AudioFormat> sourceFormat_;
  std::optional<PcmBuffer> output_;  // reused while large enough
};

}  // namespace pendrel
