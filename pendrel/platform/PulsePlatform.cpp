// The real backends, as linked into `pendrel`.
#include "platform/Platform.h"

namespace pendrel {

std::unique_ptr<Platform> makePulsePlatform() {
  auto platform = std::make_unique<Platform>();
  return platform;
}

}  // namespace pendrel
