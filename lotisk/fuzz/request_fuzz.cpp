// Fuzz target for the transcriber's request handling: any line, repaired to UTF-8 as the reader
// does, goes through parsing, validation and the method table, over a scripted engine that knows
// one model and one audio file.
#include <fcntl.h>

#include <cstdint>
#include <string>

#include "Request.h"
#include "fake_engine.h"
#include "sidecar/reply.h"
#include "utf8.h"

namespace {

lotisk::FakeEngine& engine() {
  static lotisk::FakeEngine* e = [] {
    auto* made = new lotisk::FakeEngine();
    made->script.createErrors["bad"] = "cannot load model bad";
    made->script.transcriptions["a.wav"].results = {
        {"en", {{"<|0.00|> Hello <|1.50|>", 0.0f, 1.5f}, {" \xC3", 1.5f, 2.0f}}}};
    made->script.detections["a.wav"].detection = {"de", {{"de", -0.1f}, {"en", -2.5f}}};
    return made;
  }();
  return *e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sidecar::setReplyFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static lotisk::TranscriberManager manager(engine());
  const std::string raw(reinterpret_cast<const char*>(data), size);
  if (!raw.empty()) lotisk::handle(lotisk::repairUtf8(raw), manager);
  return 0;
}
