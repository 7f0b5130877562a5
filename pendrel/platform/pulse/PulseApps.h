// The running applications and the microphone permission on this platform.
//
// An application record exists for every running process (pid >= 1 with a /proc entry). Its name
// is what the process calls itself on the sound server (application.name of its first client),
// else its command name; its identifier is the file name of its executable, else "". Reading the
// executable of another user's process needs root.
//
// There is no microphone permission on this platform: access is always authorized.
#pragma once

#include "platform/MicPermission.h"
#include "platform/RunningApps.h"
#include "platform/pulse/PulseAudioHal.h"

namespace pendrel::pulse {

class PulseRunningApps final : public RunningApps {
 public:
  explicit PulseRunningApps(PulseAudioHal& hal) : hal_(hal) {}
  std::optional<RunningApplication> runningApplication(int32_t pid) override;

 private:
  PulseAudioHal& hal_;
};

class PulseMicPermission final : public MicPermission {
 public:
  MicAuthorization authorizationStatus() override { return MicAuthorization::authorized; }
  // Answers at once, on the calling thread: granted.
  void requestAccess(std::function<void(bool granted)> completion) override { completion(true); }
};

}  // namespace pendrel::pulse
