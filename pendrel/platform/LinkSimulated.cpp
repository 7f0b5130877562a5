// Links `pendrel_sim` with the simulated backends.
#include "platform/Platform.h"

std::unique_ptr<pendrel::Platform> pendrel::makePlatform() {
  return makeSimulatedPlatform();
}
