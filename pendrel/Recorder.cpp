/*
 * Builds each RecorderError by pairing its Kind with a fixed or composed text that later becomes a
 * reply's message. It also constructs the manager and reads the active recording's id under lock_.
 */
#include "Recorder.h"

#include "platform/Platform.h"

namespace pendrel {

RecorderError RecorderError::badRequest(std::string text) {
  return RecorderError(Kind::badRequest, std::move(text));
}

// The id goes through std::to_string, so a request for id -7 yields "recording -7 is not active".
RecorderError RecorderError::notRecording(int64_t recordingId) {
  return RecorderError(Kind::notRecording,
                       "recording " + std::to_string(recordingId) + " is not active");
}

RecorderError RecorderError::alreadyRecording(int64_t recordingId) {
  return RecorderError(Kind::alreadyRecording,
                       "recording " + std::to_string(recordingId) + " already active");
}

RecorderError RecorderError::micUnavailable(const std::string& text) {
  return RecorderError(Kind::micUnavailable, "microphone unavailable: " + text);
}

RecorderError RecorderError::micPermissionDenied() {
  return RecorderError(Kind::micPermissionDenied, "microphone permission denied");
}

RecorderError RecorderError::screenPermissionDenied() {
  return RecorderError(Kind::screenPermissionDenied, "screen-recording permission denied");
}

RecorderError RecorderError::noDisplay() {
  return RecorderError(Kind::noDisplay, "no display available to capture system audio");
}

RecorderError RecorderError::noWindow() {
  return RecorderError(Kind::noWindow, "no capturable window found");
}

// Members initialise in declaration order, so the two queues, declared last, are built after every
// other field and destroyed before them.
RecorderManager::RecorderManager(Platform& platform, sidecar::Clock& clock, QueueClock& queueClock)
    : platform_(platform),
      clock_(clock),
      audioQueue_("tirvo.recorder.audio", queueClock),
      monitorQueue_("tirvo.recorder.audiomon", queueClock) {}

RecorderManager::~RecorderManager() = default;

// Returns a copy taken under the lock; it may be out of date as soon as the guard is released.
std::optional<int64_t> RecorderManager::activeRecording() {
  std::lock_guard<std::mutex> guard(lock_);
  return activeId_;
}

}  // namespace pendrel
