// Scripted running applications and microphone permission for tests.
//
// Threading: every member may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/MicPermission.h"
#include "platform/RunningApps.h"

namespace pendrel {

class SimulatedRunningApps final : public RunningApps {
 public:
  std::optional<RunningApplication> runningApplication(int32_t pid) override;

  void set(const RunningApplication& app);  // keyed by app.pid
  void remove(int32_t pid);

 private:
  std::mutex mu_;  // guards apps_
  std::map<int32_t, RunningApplication> apps_;
};

// Starts authorized. Requests are answered at once with the preset answer, or, when there is
// none, wait until answer() is called.
class SimulatedMicPermission final : public MicPermission {
 public:
  MicAuthorization authorizationStatus() override;
  // Calls completion on the calling thread when an answer is preset, else on the thread that
  // calls answer().
  void requestAccess(std::function<void(bool granted)> completion) override;

  void setStatus(MicAuthorization status);
  void setAnswer(std::optional<bool> granted);
  // Answers every waiting request.
  void answer(bool granted);
  size_t waitingRequests() const;

 private:
  mutable std::mutex mu_;  // guards the fields below
  MicAuthorization status_ = MicAuthorization::authorized;
  std::optional<bool> answer_;
  std::vector<std::function<void(bool)>> waiting_;
};

}  // namespace pendrel
