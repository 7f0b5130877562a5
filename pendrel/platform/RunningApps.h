// RunningApps: the running applications as the recorder's listings see them, looked up by
// process id. One derivation serves every listing (audio processes and windows alike), so the
// host can join windows to audio processes by name and identifier.
//
// Threading: may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pendrel {

struct RunningApplication {
  int32_t pid = 0;
  // The application's display name; nullopt when it has none.
  std::optional<std::string> localizedName;
  // Its identifier; "" when it has none.
  std::string bundleIdentifier;
};

class RunningApps {
 public:
  virtual ~RunningApps() = default;

  // The application running with this process id, or nullopt when pid is below 1 or no such
  // process runs.
  virtual std::optional<RunningApplication> runningApplication(int32_t pid) = 0;
};

}  // namespace pendrel
