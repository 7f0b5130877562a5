// The simulated backends, as linked into `pendrel_sim` and the unit tests.
#include "platform/Platform.h"

namespace pendrel {

std::unique_ptr<Platform> makeSimulatedPlatform() {
  auto platform = std::make_unique<Platform>();
  return platform;
}

}  // namespace pendrel
