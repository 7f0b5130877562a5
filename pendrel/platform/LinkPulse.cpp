// Links `pendrel` with the real backends.
#include "platform/Platform.h"

std::unique_ptr<pendrel::Platform> pendrel::makePlatform() {
  return makePulsePlatform();
}
