/*
 * Test doubles for the running-application lookup and the microphone permission, each guarding its
 * own state with its own mutex. Access requests complete at once from a preset answer, or queue
 * until answer() releases every queued completion together.
 */
#include "platform/simulated/SimulatedApps.h"

#include <utility>

namespace pendrel {

std::optional<RunningApplication> SimulatedRunningApps::runningApplication(int32_t pid) {
  std::lock_guard<std::mutex> guard(mu_);
  // Pids below 1 are never looked up, so an app stored by set() under pid 0 or a negative pid is
  // never returned here.
  if (pid < 1) return std::nullopt;
  auto it = apps_.find(pid);
  if (it == apps_.end()) return std::nullopt;
  return it->second;
}

void SimulatedRunningApps::set(const RunningApplication& app) {
  std::lock_guard<std::mutex> guard(mu_);
  apps_[app.pid] = app;
}

void SimulatedRunningApps::remove(int32_t pid) {
  std::lock_guard<std::mutex> guard(mu_);
  apps_.erase(pid);
}

MicAuthorization SimulatedMicPermission::authorizationStatus() {
  std::lock_guard<std::mutex> guard(mu_);
  return status_;
}

void SimulatedMicPermission::requestAccess(std::function<void(bool granted)> completion) {
  std::optional<bool> answer;
  {
    std::lock_guard<std::mutex> guard(mu_);
    answer = answer_;
    if (!answer) waiting_.push_back(std::move(completion));
  }
  // The completion runs after the lock is released, so a completion that calls back into this
  // object does not block on mu_.
  if (answer) completion(*answer);
}

void SimulatedMicPermission::setStatus(MicAuthorization status) {
  std::lock_guard<std::mutex> guard(mu_);
  status_ = status;
}

void SimulatedMicPermission::setAnswer(std::optional<bool> granted) {
  std::lock_guard<std::mutex> guard(mu_);
  answer_ = granted;
}

void SimulatedMicPermission::answer(bool granted) {
  std::vector<std::function<void(bool)>> waiting;
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Every queued completion is taken out under the lock and run outside it. Requests made while
    // the loop runs queue again and wait for the next answer(). The preset answer_ plays no part
    // here.
    waiting.swap(waiting_);
  }
  for (auto& completion : waiting) completion(granted);
}

size_t SimulatedMicPermission::waitingRequests() const {
  std::lock_guard<std::mutex> guard(mu_);
  return waiting_.size();
}

}  // namespace pendrel
