/*
 * Converts PCM blocks of float32, int16 or int32 samples with any channel count into mono float32
 * at a target rate. downmixToMono averages one block's channels into floats, scaling integers to
 * the float range; AudioConverter::convert pulls blocks from the caller's InputBlock callback,
 * downmixes each into mono_ and hands it to the Resampler, which appends to converted_, then
 * copies the collected frames into the output buffer. make checks both formats once, so convert
 * only compares each buffer's format against them.
 */
#include "AudioConverter.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace pendrel {
namespace {

template <class T>
T load(const std::byte* p) {
  // memcpy reads a T from any address, so p need not be aligned for T.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

namespace {

// Adds each frame's sample of one channel, as float times scale, to out. One loop per sample
// type: a type switch inside the loop ran for every sample of every block on the audio thread.
template <class T>
void addChannel(const std::byte* p, size_t step, size_t frames, float scale, float* out) {
  for (size_t i = 0; i < frames; ++i, p += step) {
    if constexpr (std::is_same_v<T, float>) {
      out[i] += load<float>(p);
    } else {
      out[i] += static_cast<float>(load<T>(p)) * scale;
    }
  }
}

}  // namespace

void downmixToMono(const PcmBuffer& buffer, std::vector<float>& out) {
  const AudioFormat& f = buffer.format();
  const size_t frames = buffer.frameLength();
  // out always starts as frames zeros, so zero channels or zero frames give silence of the block's
  // length; unsupported types and missing channel data below give an empty vector instead.
  out.assign(frames, 0.0f);
  if (f.channels == 0 || frames == 0) return;
  const size_t bytes = f.bytesPerSample();
  if (f.sampleType != SampleType::float32 && f.sampleType != SampleType::int16 &&
      f.sampleType != SampleType::int32) {
    out.clear();
    return;
  }
  for (uint32_t c = 0; c < f.channels; ++c) {
    const std::byte* p = buffer.channelData(c);
    if (p == nullptr) {
      out.clear();
      return;
    }
    // p advances by step once per frame, so step is stride() samples of bytesPerSample each, and p
    // walks one channel frame by frame.
    const size_t step = buffer.stride() * bytes;
    switch (f.sampleType) {
      case SampleType::float32:
        addChannel<float>(p, step, frames, 1.0f, out.data());
        break;
      case SampleType::int16:
        // 1/32768 maps -32768 to -1.0 and 16384 to 0.5; the int32 scale 1/2^31 does the same for
        // the int32 range.
        addChannel<int16_t>(p, step, frames, 1.0f / 32768.0f, out.data());
        break;
      default:
        addChannel<int32_t>(p, step, frames, 1.0f / 2147483648.0f, out.data());
        break;
    }
  }
  // Turns sums into averages: stereo samples 0.5 and 0.3 add to 0.8, times 0.5 gives 0.4. Mono
  // skips the multiply.
  if (f.channels > 1) {
    const float share = 1.0f / static_cast<float>(f.channels);
    for (float& x : out) x *= share;
  }
}

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from,
                                                     const AudioFormat& to) {
  const bool knownType = from.sampleType == SampleType::float32 ||
                         from.sampleType == SampleType::int16 ||
                         from.sampleType == SampleType::int32;
  if (!knownType || from.channels == 0 || !(from.sampleRate > 0)) return nullptr;
  if (to.sampleType != SampleType::float32 || to.channels != 1 || !(to.sampleRate > 0))
    return nullptr;
  auto resampler = Resampler::make(from.sampleRate, to.sampleRate);
  if (!resampler) return nullptr;
  return std::unique_ptr<AudioConverter>(new AudioConverter(from, to, std::move(resampler)));
}

ConverterOutputStatus AudioConverter::convert(PcmBuffer& output, uint32_t capacity,
                                              std::string& error, const InputBlock& input) {
  // Resetting the length first leaves the output empty on every error return.
  output.setFrameLength(0);
  if (!(output.format() == to_)) {
    error = "output buffer format differs from the converter's target";
    return ConverterOutputStatus::error;
  }
  std::vector<float>& converted = converted_;
  converted.clear();
  // The caller's capacity is clamped to the buffer's frameCapacity, and each process call is given
  // only the room left, capacity minus the frames already converted.
  capacity = std::min(capacity, output.frameCapacity());
  for (;;) {
    ConverterInputStatus status = ConverterInputStatus::noDataNow;
    const PcmBuffer* buffer = input(status);
    // status starts as noDataNow, so a callback that leaves it unset ends the loop; a null buffer
    // ends it too, even with haveData.
    if (status != ConverterInputStatus::haveData || buffer == nullptr) break;
    if (!(buffer->format() == from_)) {
      error = "input buffer format differs from the converter's source";
      return ConverterOutputStatus::error;
    }
    downmixToMono(*buffer, mono_);
    if (!resampler_->process(mono_, capacity - converted.size(), converted)) {
      error = "resampling failed";
      return ConverterOutputStatus::error;
    }
  }
  // inputRanDry only when no frame came out; frames already produced are returned as haveData even
  // though the input stopped.
  if (converted.empty()) return ConverterOutputStatus::inputRanDry;
  std::memcpy(output.floatChannelData(0), converted.data(), converted.size() * sizeof(float));
  output.setFrameLength(static_cast<uint32_t>(converted.size()));
  return ConverterOutputStatus::haveData;
}

}  // namespace pendrel
