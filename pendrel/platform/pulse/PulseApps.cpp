/*
 * Builds a RunningApplication for a live pid, checking that the process exists both before and
 * after the lookups.
 */
#include "platform/pulse/PulseApps.h"

#include "platform/pulse/ProcFs.h"

namespace pendrel::pulse {

std::optional<RunningApplication> PulseRunningApps::runningApplication(int32_t pid) {
  if (!processExists(pid)) return std::nullopt;
  RunningApplication app;
  app.pid = pid;
  app.localizedName = hal_.applicationName(pid);
  if (!app.localizedName) app.localizedName = commandName(pid);
  // An executable that cannot be read leaves the identifier empty.
  app.bundleIdentifier = executableName(pid).value_or("");
  if (!processExists(pid)) return std::nullopt;  // it ended while we looked
  return app;
}

}  // namespace pendrel::pulse
