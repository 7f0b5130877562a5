/*
 * Implements the format rules and PCM buffers: sizes of sample types, the usable check, and
 * conversion between a format and its 40-byte description. The buffers either own zero-filled
 * planes or point at a caller's buffer list. Both kinds keep one pointer per plane in planes_,
 * which channelData and audioBufferList read, so the rest of the class works the same for owned
 * and borrowed memory.
 */
#include "platform/AudioFormat.h"

#include <cmath>

namespace pendrel {

size_t bytesPerSample(SampleType type) {
  switch (type) {
    case SampleType::float32:
    case SampleType::int32:
      return 4;
    case SampleType::int16:
      return 2;
    case SampleType::other:
      break;
  }
  // Any value with no case falls through to 0 as well, which usable() treats as an unknown type.
  return 0;
}

bool AudioFormat::usable() const {
  // isfinite rejects infinity, which would otherwise pass the > 0 test.
  return std::isfinite(sampleRate) && sampleRate > 0 && channels >= 1 && channels <= kMaxChannels &&
         bytesPerSample() > 0;
}

std::optional<AudioFormat> AudioFormat::fromStreamDescription(const AudioStreamDescription& d) {
  // Refused before conversion because turning the flag into a bool would make every nonzero value
  // mean interleaved.
  if (d.interleaved > 1) return std::nullopt;
  AudioFormat f{d.sampleRate, d.channelsPerFrame, d.sampleType, d.interleaved == 1};
  if (!f.usable()) return std::nullopt;
  // The size fields must match the type and layout: float32 stereo interleaved needs 32 bits and 8
  // bytes per frame, while planar needs 4.
  if (d.bitsPerChannel != 8 * f.bytesPerSample() || d.bytesPerFrame != f.bytesPerFrame())
    return std::nullopt;
  return f;
}

AudioStreamDescription AudioFormat::streamDescription() const {
  AudioStreamDescription d;
  d.sampleRate = sampleRate;
  d.channelsPerFrame = channels;
  d.sampleType = sampleType;
  d.interleaved = interleaved ? 1 : 0;
  d.bitsPerChannel = static_cast<uint32_t>(8 * bytesPerSample());
  d.bytesPerFrame = static_cast<uint32_t>(bytesPerFrame());
  return d;
}

PcmBuffer::PcmBuffer(const AudioFormat& format, uint32_t frameCapacity) : format_(format) {
  // An unusable or oversized format leaves capacity 0 and no storage, which make() turns into
  // nullopt.
  if (!format.usable() || format.bytesPerFrame() * format.bufferCount() * frameCapacity > kMaxBytes)
    return;
  const size_t planeBytes = format.bytesPerFrame() * frameCapacity;
  storage_.assign(planeBytes * format.bufferCount(), std::byte{0});
  for (uint32_t b = 0; b < format.bufferCount(); ++b)
    planes_.push_back(storage_.data() + b * planeBytes);
  frameCapacity_ = frameCapacity;
}

std::optional<PcmBuffer> PcmBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
  PcmBuffer b(format, frameCapacity);
  if (b.frameCapacity() == 0) return std::nullopt;
  return b;
}

std::optional<PcmBuffer> PcmBuffer::wrapping(const AudioFormat& format,
                                             const AudioBufferList& list) {
  if (!format.usable() || list.buffers.size() != format.bufferCount()) return std::nullopt;
  // An interleaved buffer carries every channel, a planar one only one.
  const uint32_t perBuffer = format.interleaved ? format.channels : 1;
  const size_t frameBytes = format.bytesPerFrame();
  // usable() guarantees at least one channel, so buffers[0] exists. Every buffer must match its
  // size: 24 bytes of stereo float are 3 frames.
  const uint32_t bytes = list.buffers[0].dataByteSize;
  if (bytes % frameBytes != 0) return std::nullopt;
  PcmBuffer b(format);
  for (const AudioBuffer& buffer : list.buffers) {
    if (buffer.numberChannels != perBuffer || buffer.dataByteSize != bytes) return std::nullopt;
    // A null pointer is accepted only for an empty buffer.
    if (buffer.data == nullptr && bytes > 0) return std::nullopt;
    b.planes_.push_back(static_cast<std::byte*>(buffer.data));
  }
  // Capacity equals length, so a wrapped buffer cannot be lengthened.
  b.frameCapacity_ = b.frameLength_ = static_cast<uint32_t>(bytes / frameBytes);
  return b;
}

bool PcmBuffer::setFrameLength(uint32_t n) {
  if (n > frameCapacity_) return false;
  frameLength_ = n;
  return true;
}

std::byte* PcmBuffer::channelData(uint32_t c) {
  if (c >= format_.channels || planes_.empty()) return nullptr;
  // Interleaved channel c begins c samples into the single plane; stride() then steps between its
  // frames.
  if (format_.interleaved) return planes_[0] + c * format_.bytesPerSample();
  return planes_[c];
}

const std::byte* PcmBuffer::channelData(uint32_t c) const {
  // Shares the lookup with the non-const overload and hands the pointer back as const.
  return const_cast<PcmBuffer*>(this)->channelData(c);
}

float* PcmBuffer::floatChannelData(uint32_t c) {
  if (format_.sampleType != SampleType::float32) return nullptr;
  return reinterpret_cast<float*>(channelData(c));
}

const float* PcmBuffer::floatChannelData(uint32_t c) const {
  return const_cast<PcmBuffer*>(this)->floatChannelData(c);
}

AudioBufferList PcmBuffer::audioBufferList() {
  // A list from an earlier call points into list_, which this call rebuilds.
  list_.clear();
  const uint32_t perBuffer = format_.interleaved ? format_.channels : 1;
  for (std::byte* plane : planes_) {
    list_.push_back(
        {perBuffer, static_cast<uint32_t>(frameLength_ * format_.bytesPerFrame()), plane});
  }
  return {list_};
}

}  // namespace pendrel
