/*
 * Copies a range of frames out of a capture sample buffer's borrowed bytes into a caller's buffer
 * list. It checks the range, the description's layout, the data size and every destination's room
 * before it writes anything, so a failure leaves the list untouched.
 */
#include "platform/AudioCaptureStream.h"

#include <cstring>

namespace pendrel {

AudioStatus CaptureSampleBuffer::copyPcmDataIntoAudioBufferList(int64_t firstFrame, int64_t count,
                                                                const AudioBufferList& list) const {
  if (!description_ || !isValid() || firstFrame < 0 || count < 0 || firstFrame + count > frames_)
    return kAudioErrBadSize;
  const std::optional<AudioFormat> format = AudioFormat::fromStreamDescription(*description_);
  if (!format || list.buffers.size() != format->bufferCount()) return kAudioErrBadSize;
  const size_t frameBytes = format->bytesPerFrame();
  const size_t planeBytes = frameBytes * static_cast<size_t>(frames_);
  // Planar data lies plane after plane, each frames_ × frameBytes long: 100 frames of planar float
  // stereo give 400-byte planes and need 800 bytes.
  if (data_.size() < planeBytes * format->bufferCount()) return kAudioErrBadSize;
  const size_t bytes = frameBytes * static_cast<size_t>(count);
  for (size_t b = 0; b < list.buffers.size(); ++b) {
    const AudioBuffer& out = list.buffers[b];
    if (out.data == nullptr || out.dataByteSize < bytes) return kAudioErrBadSize;
  }
  // Plane b starts at b × planeBytes, and interleaved audio has only plane 0; the earlier loop
  // already proved every destination has room.
  for (size_t b = 0; b < list.buffers.size(); ++b) {
    std::memcpy(list.buffers[b].data,
                data_.data() + b * planeBytes + frameBytes * static_cast<size_t>(firstFrame),
                bytes);
  }
  return kAudioStatusOk;
}

}  // namespace pendrel
