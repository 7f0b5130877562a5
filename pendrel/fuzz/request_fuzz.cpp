// Fuzz target for the recorder's request handling: any line goes through parsing, validation and
// the method table over the simulated backends. "start" is left out: it would create files in
// whatever directory the input names.
#include <fcntl.h>

#include <cstdint>
#include <string>

#include "Recorder.h"
#include "Request.h"
#include "platform/Platform.h"
#include "sidecar/reply.h"
#include "sidecar/request.h"
#include "sidecar/seams.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sidecar::setReplyFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pendrel::RecorderManager& manager = *[] {
    static sidecar::SystemClock clock;
    return new pendrel::RecorderManager(*pendrel::makeSimulatedPlatform().release(), clock);
  }();
  const std::string line(reinterpret_cast<const char*>(data), size);
  if (line.empty()) return 0;
  if (auto request = sidecar::parseRequest(line); request && request->method == "start") return 0;
  pendrel::handle(line, manager);
  return 0;
}
