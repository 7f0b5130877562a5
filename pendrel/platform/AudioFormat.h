// Audio formats and PCM buffers of the audio layer: what an input procedure delivers, what a
// capture stream's sample buffers hold and what the recorder's converters read and write.
//
// A format is a layout: sample rate, channel count, sample type and interleaving. Interleaved
// audio is one buffer whose frames hold one sample per channel in turn; non-interleaved (planar)
// audio is one buffer per channel. Two formats are equal when all four agree.
//
// AudioStreamDescription is the same layout as a fixed 40-byte record, the form in which the
// layer's property reads ('sfmt') and sample buffers hand it out.
//
// Threading: plain values; a PcmBuffer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pendrel {

enum class SampleType : uint32_t {
  other = 0,  // a sample type the recorder cannot read
  float32 = 1,
  int16 = 2,
  int32 = 3,
};

// Bytes of one sample of the type; 0 for `other`.
size_t bytesPerSample(SampleType type);

// A format as a 40-byte record. bytesPerFrame counts the bytes of one frame in one buffer
// (all channels when interleaved, one channel when planar).
struct AudioStreamDescription {
  double sampleRate = 0;  // frames per second
  uint32_t channelsPerFrame = 0;
  SampleType sampleType = SampleType::other;
  uint32_t interleaved = 1;  // 1: interleaved, 0: planar
  uint32_t bitsPerChannel = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t reserved[3] = {};  // 0

  bool operator==(const AudioStreamDescription&) const = default;
};
static_assert(sizeof(AudioStreamDescription) == 40);

struct AudioFormat {
  double sampleRate = 0;  // frames per second
  uint32_t channels = 0;
  SampleType sampleType = SampleType::other;
  bool interleaved = true;

  // The recorder's format made from settings: 32-bit float, planar.
  static AudioFormat floatPlanar(double sampleRate, uint32_t channels) {
    return {sampleRate, channels, SampleType::float32, false};
  }

  // The format a description stands for, or nullopt when it is not usable: a rate that is not a
  // finite number above 0, no channels or more than kMaxChannels, sample type `other`, or sample
  // and frame sizes that do not fit the type and layout.
  static std::optional<AudioFormat> fromStreamDescription(const AudioStreamDescription& d);
  AudioStreamDescription streamDescription() const;

  size_t bytesPerSample() const { return pendrel::bytesPerSample(sampleType); }
  // Bytes of one frame in one buffer.
  size_t bytesPerFrame() const {
    return interleaved ? bytesPerSample() * channels : bytesPerSample();
  }
  uint32_t bufferCount() const { return interleaved ? 1 : channels; }
  // True for a layout a PcmBuffer can hold: a rate above 0, 1 to kMaxChannels channels and a
  // known sample type.
  bool usable() const;

  bool operator==(const AudioFormat&) const = default;

  static constexpr uint32_t kMaxChannels = 64;
};

// One buffer of a buffer list: dataByteSize bytes at data, numberChannels samples per frame.
struct AudioBuffer {
  uint32_t numberChannels = 0;
  uint32_t dataByteSize = 0;
  void* data = nullptr;
};

// The buffers of one block of audio: one for interleaved audio, one per channel for planar audio.
// It does not own the buffers or the memory they point at.
struct AudioBufferList {
  std::span<AudioBuffer> buffers;
};

// A block of PCM audio of one format, with a capacity (in frames) and a frame length (the frames
// that hold audio, at most the capacity). It either owns its memory (made with a capacity) or
// reads a caller's buffer list in place (wrapping(), no copy): then it is valid only as long as
// that memory is. Movable, not copyable.
class PcmBuffer {
 public:
  // An owned, zero-filled buffer with room for frameCapacity frames; frame length 0. A format that
  // is not usable() gives a buffer of capacity 0.
  PcmBuffer(const AudioFormat& format, uint32_t frameCapacity);

  // As the constructor, but nullopt when the format is not usable, the capacity is 0 or the
  // buffer would exceed kMaxBytes.
  static std::optional<PcmBuffer> make(const AudioFormat& format, uint32_t frameCapacity);

  // A buffer over list, without copying: its frame length and capacity are the frames the list
  // holds. nullopt when the format is not usable or the list does not fit it (buffer count,
  // channels per buffer, a null pointer, sizes that differ or are not whole frames).
  static std::optional<PcmBuffer> wrapping(const AudioFormat& format, const AudioBufferList& list);

  PcmBuffer(PcmBuffer&&) = default;
  PcmBuffer& operator=(PcmBuffer&&) = default;
  PcmBuffer(const PcmBuffer&) = delete;
  PcmBuffer& operator=(const PcmBuffer&) = delete;

  const AudioFormat& format() const { return format_; }
  uint32_t frameCapacity() const { return frameCapacity_; }
  uint32_t frameLength() const { return frameLength_; }
  // Sets the frame length; false (and no change) when n exceeds the capacity.
  bool setFrameLength(uint32_t n);

  // Distance in samples from one frame of a channel to the next: the channel count when
  // interleaved, 1 when planar.
  size_t stride() const { return format_.interleaved ? format_.channels : 1; }
  // The first sample of channel c (nullptr for a channel that does not exist).
  std::byte* channelData(uint32_t c);
  const std::byte* channelData(uint32_t c) const;
  // The same as floats: nullptr when the buffer is not 32-bit float.
  float* floatChannelData(uint32_t c);
  const float* floatChannelData(uint32_t c) const;

  // The buffer list over this buffer's memory, sized to its frame length: what a copy into the
  // buffer (CopyPcmData of a sample buffer) fills.
  AudioBufferList audioBufferList();

  static constexpr size_t kMaxBytes = size_t{1} << 30;

 private:
  PcmBuffer(const AudioFormat& format) : format_(format) {}

  AudioFormat format_;
  uint32_t frameCapacity_ = 0;
  uint32_t frameLength_ = 0;
  std::vector<std::byte> storage_;  // owned samples; empty when wrapping
  std::vector<std::byte*> planes_;  // the start of each buffer
  std::vector<AudioBuffer> list_;   // backing of audioBufferList()
};

}  // namespace pendrel
