// The system-audio capture: a capture stream of one display of which only the audio is taken. It
// delivers sample buffers to its outputs on the queue each output names, and tells its delegate
// when it stops on its own.
//
// Implementations: PulseAudio (pulse/PulseCaptureStream.h), which records the monitor of the
// default sink and follows the default sink when it changes, and the scripted one
// (simulated/SimulatedAudioCapture.h).
//
// Threading: makeStream, addStreamOutput, startCapture and stopCapture may be called from any
// thread except the stream's delivery thread; start and stop return at once and report through
// their completion, on a thread of the backend's choosing. Outputs run one delivery at a time on
// their queue (the PulseAudio backend delivers on its capture thread, which plays the audio
// queue's part for every input). The delegate runs on a thread of the backend's choosing and must
// not block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/AudioFormat.h"
#include "platform/AudioHal.h"
#include "platform/WindowsCapture.h"
#include "sidecar/status.h"

namespace pendrel {

class SerialQueue;
class CaptureStream;

// One delivery of a capture stream: a block of audio frames in its stream description, read in
// place from the backend's memory. Valid only during the output's call.
class CaptureSampleBuffer {
 public:
  CaptureSampleBuffer() = default;  // not valid: no data
  // frames whole frames of description at data (planar audio: one plane after the other).
  CaptureSampleBuffer(std::optional<AudioStreamDescription> description, int64_t frames,
                      std::span<const std::byte> data)
      : description_(description), frames_(frames), data_(data) {}

  bool isValid() const { return data_.data() != nullptr; }
  // The stream description, or nullopt when the buffer carries none.
  const std::optional<AudioStreamDescription>& formatDescription() const { return description_; }
  int64_t numSamples() const { return frames_; }  // frames

  // Copies count frames from firstFrame into list, whose buffers must have the description's
  // layout (one buffer, or one per channel when planar) and room for count frames. Returns 0, or
  // kAudioErrBadSize when the list or the range does not fit, or when there is no description.
  AudioStatus copyPcmDataIntoAudioBufferList(int64_t firstFrame, int64_t count,
                                             const AudioBufferList& list) const;

 private:
  std::optional<AudioStreamDescription> description_;
  int64_t frames_ = 0;
  std::span<const std::byte> data_;
};

enum class StreamOutputType { screen, audio };

// The stream's settings. The audio backends honour capturesAudio, sampleRate and channelCount;
// width and height concern video, which they do not produce; excludesCurrentProcessAudio cannot
// be honoured by the PulseAudio backend (a sink monitor carries every stream of the sink, this
// process's own included; the recorder plays nothing, so nothing of its own is recorded).
struct StreamConfiguration {
  bool capturesAudio = false;
  bool excludesCurrentProcessAudio = false;
  int64_t sampleRate = 48000;
  int64_t channelCount = 2;
  int64_t width = 0;
  int64_t height = 0;
};

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // One sample buffer of the given type from stream, on the output's queue.
  virtual void streamDidOutputSampleBuffer(CaptureStream& stream,
                                           const CaptureSampleBuffer& sampleBuffer,
                                           StreamOutputType type) = 0;
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // The stream stopped on its own (not through stopCapture); description is the error's text.
  virtual void streamDidStopWithError(CaptureStream& stream, const std::string& description) = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;

  // A number unique among the streams of its backend, never 0. Deliveries carry the stream, so a
  // receiver can tell an old stream's late buffers from the current stream's.
  uint64_t identity() const { return identity_; }

  // Adds output for buffers of type, run on sampleHandlerQueue. Error: the backend's text.
  virtual sidecar::Status addStreamOutput(StreamOutput& output, StreamOutputType type,
                                          SerialQueue& sampleHandlerQueue) = 0;
  // Starts capturing; completion runs once: success once buffers can flow, or the error's text.
  virtual void startCapture(std::function<void(sidecar::Status)> completion) = 0;
  // Stops capturing; no buffer is delivered after completion. completion runs once (possibly
  // never, when the backend hangs: callers bound their wait).
  virtual void stopCapture(std::function<void(sidecar::Status)> completion) = 0;

 protected:
  explicit CaptureStream(uint64_t identity) : identity_(identity) {}

 private:
  const uint64_t identity_;
};

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;

  // A stream over filter's display with configuration, reporting to delegate (which must outlive
  // the stream). nullptr when no stream can be made and the backend gives no reason.
  virtual std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    StreamDelegate& delegate) = 0;
};

}  // namespace pendrel
