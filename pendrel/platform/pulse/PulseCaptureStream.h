// PulseAudioCapture: the system-audio capture over PulseAudio. A stream records the monitor of the
// default sink (everything the machine plays) as 32-bit float at the configured rate and channel
// count, on the capture connection C, whose loop thread also runs every input procedure: system
// and microphone deliveries are therefore serial, as on one audio queue.
//
// - Record streams are connected with DONT_MOVE: without it the server silently moves a stream
//   whose device goes away to the default source, and the system channel would carry the
//   microphone.
// - The stream follows the default sink. When the default sink changes, or the recorded sink goes
//   away, it connects to the new default sink's monitor and, once that delivers, drops the old
//   stream; the CaptureStream stays the same object throughout. With no sink left it stops and
//   tells its delegate "Entity killed"; when the server goes away, "Connection terminated".
// - The content filter's display does not matter to the audio, and excludesCurrentProcessAudio
//   cannot be honoured (a monitor carries every stream of its sink; the recorder plays nothing).
//
// Threading: as AudioCapture. Deliveries and the delegate run on C's loop thread with C's lock
// held; stopCapture and the destructor take that lock, so no delivery runs after they return.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/AudioCaptureStream.h"
#include "platform/pulse/PulseConnection.h"

namespace pendrel::pulse {

class PulseAudioCapture final : public AudioCapture {
 public:
  // capture must outlive this object. Subscribes C to server and sink events.
  explicit PulseAudioCapture(PulseConnection& capture);
  ~PulseAudioCapture() override;
  PulseAudioCapture(const PulseAudioCapture&) = delete;
  PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                            const StreamConfiguration& configuration,
                                            StreamDelegate& delegate) override;

 private:
  class Stream;

  // On C's loop thread, lock held: a server or sink event.
  void serverEvent(pa_subscription_event_type_t type);

  PulseConnection& conn_;
  // Guarded by C's lock:
  std::vector<Stream*> running_;  // streams between a successful start and their stop
  uint64_t nextIdentity_ = 1;
};

}  // namespace pendrel::pulse
