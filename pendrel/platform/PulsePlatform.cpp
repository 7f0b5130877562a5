// The real backends, as linked into `pendrel`.
#include "platform/Platform.h"
#include "platform/png/LibPngEncoder.h"
#include "platform/pulse/PulseApps.h"
#include "platform/pulse/PulseAudioHal.h"
#include "platform/pulse/PulseCaptureStream.h"
#include "platform/x11/X11ScreenCapture.h"
#include "platform/x11/X11WindowList.h"

namespace pendrel {

std::unique_ptr<Platform> makePulsePlatform() {
  auto platform = std::make_unique<Platform>();
  // One X connection for the window list and the capture, so the capture's Composite redirect
  // lasts as long as the process.
  auto x = std::make_shared<x11::XConnection>();
  platform->windowList = std::make_unique<x11::X11WindowList>(x);
  platform->screenCapture = std::make_unique<x11::X11ScreenCapture>(x);
  platform->pngEncoder = std::make_unique<LibPngEncoder>();
  auto audio = std::make_unique<pulse::PulseAudioHal>();
  platform->runningApps = std::make_unique<pulse::PulseRunningApps>(*audio);
  platform->audioCapture = std::make_unique<pulse::PulseAudioCapture>(audio->captureConnection());
  platform->audio = std::move(audio);
  platform->micPermission = std::make_unique<pulse::PulseMicPermission>();
  return platform;
}

}  // namespace pendrel
