// The two sources of a recording: the system audio from the capture stream of the first display,
// and at most one microphone from an input procedure of an input device. Both deliver on the
// audio queue; every buffer is converted to 48 kHz mono float, metered into the manager's levels
// and handed to the recording's writer (system audio through appendSystem, the file's clock;
// microphone audio through appendMic, into its queue).
//
// The operations are members of RecorderManager (Recorder.h), defined in Capture.cpp:
// startSystemCapture / stopSystemCapture and startMicCapture on the request thread, the two
// stream callbacks and each microphone's procedure on the audio queue.
#pragma once

#include <memory>
#include <string>

#include "platform/AudioHal.h"

namespace pendrel {

class FormatConverter;

// One running microphone. Its procedure feeds file channel `channel` through its own converter,
// which the procedure's block shares, so that a block still running after the record is dropped
// keeps it alive.
struct MicCapture {
  AudioObjectId deviceID = kAudioObjectUnknown;
  AudioDeviceIOProcId procID = 0;
  std::string uid;   // the device's UID, "?" when unreadable or empty
  std::string name;  // the device's name, "unknown" when unreadable or empty
  int channel = 1;
  std::shared_ptr<FormatConverter> converter;
};

}  // namespace pendrel
