// The facilities the recorder leans on (audio server, running applications, microphone
// permission, window list, screenshots), each behind its own small interface, gathered in one
// record that main.cpp creates once and hands to the manager. Two sets of backends exist: the real
// one (PulseAudio through libpulse, X11 through XCB, /proc) and a simulated one for tests.
//
// The Platform owns each facility; it is created before the manager and lives until the process
// ends. Each member is an interface declared in its own header in this folder; which thread may
// call it is stated there.
#pragma once

#include <memory>

#include "platform/AudioCaptureStream.h"
#include "platform/AudioHal.h"
#include "platform/MicPermission.h"
#include "platform/RunningApps.h"
#include "platform/Windows.h"
#include "platform/WindowsCapture.h"

namespace pendrel {

struct Platform {
  // Audio facilities: the audio objects and microphone input, the running applications, the
  // microphone permission.
  std::unique_ptr<AudioHal> audio;
  std::unique_ptr<RunningApps> runningApps;
  std::unique_ptr<MicPermission> micPermission;
  // The system-audio capture stream.
  std::unique_ptr<AudioCapture> audioCapture;

  // Window facilities (platform/Windows*.h).
  std::unique_ptr<WindowList> windowList;
  std::unique_ptr<ScreenCapture> screenCapture;
  std::unique_ptr<PngEncoder> pngEncoder;
};

// The real backends: PulseAudio, X11 and /proc. Never fails: a facility that cannot reach its
// server reports that through its own operations (empty lists, errors with the server's text).
std::unique_ptr<Platform> makePulsePlatform();

// Scripted stand-ins for tests; no server is contacted.
std::unique_ptr<Platform> makeSimulatedPlatform();

// The backends this program was linked with: makePulsePlatform() in `pendrel`,
// makeSimulatedPlatform() in `pendrel_sim`. Defined beside each of them.
std::unique_ptr<Platform> makePlatform();

}  // namespace pendrel
