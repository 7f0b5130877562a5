// The simulated backends, as linked into `pendrel_sim` and the unit tests.
#include "platform/Platform.h"
#include "platform/simulated/SimulatedApps.h"
#include "platform/simulated/SimulatedAudioCapture.h"
#include "platform/simulated/SimulatedAudioHal.h"
#include "platform/simulated/SimulatedAudioScript.h"
#include "platform/simulated/SimulatedWindows.h"

namespace pendrel {

std::unique_ptr<Platform> makeSimulatedPlatform() {
  auto platform = std::make_unique<Platform>();
  // The list, capture and encoder share one script object, so all three see the same windows.
  auto windows = std::make_shared<WindowScript>(windowScriptFromEnvironment());
  platform->windowList = std::make_unique<SimulatedWindowList>(windows);
  platform->screenCapture = std::make_unique<SimulatedScreenCapture>(windows);
  platform->pngEncoder = std::make_unique<SimulatedPngEncoder>(windows);
  auto audio = std::make_unique<SimulatedAudioHal>();
  auto apps = std::make_unique<SimulatedRunningApps>();
  // Every pid the window script gives a bundle id for becomes a running application without a
  // name. This lets windows be joined to applications.
  for (const auto& [pid, bundleId] : windows->bundleIds) apps->set({pid, std::nullopt, bundleId});
  auto permission = std::make_unique<SimulatedMicPermission>();
  // The audio script is applied only when the environment gives a non-null one. It runs while
  // audio, apps and permission are still their simulated types, before they are moved into the
  // platform.
  if (nlohmann::json script = audioScriptFromEnvironment(); !script.is_null())
    applyAudioScript(script, *audio, *apps, *permission);
  platform->audio = std::move(audio);
  platform->runningApps = std::move(apps);
  platform->micPermission = std::move(permission);
  auto capture = std::make_unique<SimulatedAudioCapture>();
  // The capture takes its own script from the environment, separately from the audio script.
  capture->setScript(SimulatedAudioCapture::Script::fromEnvironment());
  platform->audioCapture = std::move(capture);
  return platform;
}

}  // namespace pendrel
