// One input procedure of PulseAudioHal: a record stream on the capture connection (PulseInput.cpp).
#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/pulse/PulseAudioHal.h"

namespace pendrel::pulse {

// Guarded by the capture connection's lock.
struct PulseAudioHal::Proc {
  AudioObjectId device = 0;
  std::string sourceName;
  pa_sample_spec spec{};
  AudioDeviceIOBlock block;
  pa_stream* stream = nullptr;  // while started
  // Bytes of an incomplete frame held over to the next chunk (chunks have always been whole
  // frames, but nothing promises it).
  std::vector<std::byte> partial;
};

}  // namespace pendrel::pulse
