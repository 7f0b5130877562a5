// MicPermission: whether the recorder may use a microphone, and the request for it.
//
// Threading: may be called from any thread. The completion of requestAccess runs on a thread of
// the backend's choosing and must not block.
#pragma once

#include <functional>

namespace pendrel {

enum class MicAuthorization { authorized, notDetermined, denied, restricted };

class MicPermission {
 public:
  virtual ~MicPermission() = default;

  virtual MicAuthorization authorizationStatus() = 0;

  // Asks for access. completion is called exactly once, with true (granted) or false (refused),
  // once the answer is known; there is no time limit.
  virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

}  // namespace pendrel
