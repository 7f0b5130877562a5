// pendrel: the audio recorder. Start-up, the request loop and the end of input; one JSON request
// per line on stdin, one reply line per request on stdout, event lines in between, diagnostics on
// stderr. The program takes no arguments and reads no environment, file or preference.
//
// The process hosts audio and display client threads, so it leaves through _exit once the orderly
// work is done: static destruction under those threads could crash and change the exit status.
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>

#include "Recorder.h"
#include "Request.h"
#include "SerialQueue.h"
#include "platform/Platform.h"
#include "sidecar/line_reader.h"
#include "sidecar/log.h"
#include "sidecar/seams.h"

namespace pendrel {
namespace {

// End of input: an active recording is stopped exactly as by "stop", so its file is finalised
// and the stop is logged, but nothing is replied; then the process ends with status 0 whatever
// happened.
[[noreturn]] void shutdown(RecorderManager& manager) {
  if (std::optional<int64_t> id = manager.activeRecording()) {
    try {
      manager.stop(*id);
    } catch (...) {
    }
  }
  ::_exit(0);
}

// The request loop: one line at a time, its reply written before the next line is read.
[[noreturn]] void serve(RecorderManager& manager) {
  sidecar::LineReader reader(0, sidecar::LineReader::Framing::kTextLines);
  std::string line;
  while (reader.next(line) == sidecar::LineReader::Outcome::Line) {
    if (line.empty()) continue;  // also a line of just "\r\n"
    handle(line, manager);
  }
  shutdown(manager);  // end of input or a read error
}

[[noreturn]] void run() {
  // First: with SIGPIPE ignored, a host that closes its end of stdout early makes writes fail
  // instead of killing the process before an active recording's file is finalised.
  ::signal(SIGPIPE, SIG_IGN);

  // These live until _exit; main never returns.
  std::unique_ptr<Platform> platform;
  try {
    platform = makePlatform();
  } catch (const std::exception& e) {
    // Only the test build's backends can fail here (a bad script); the real ones never do.
    sidecar::logErr(std::string("pendrel: ") + e.what());
    ::_exit(1);
  }
  sidecar::SystemClock clock;
  RecorderManager manager(*platform, clock);
  manager.startAudioProcessMonitoring();  // from here on event lines may be written

  SerialQueue readerQueue("tirvo.recorder.stdin");
  readerQueue.async([&manager] { serve(manager); });

  // The main thread only stays alive; the reader ends the process.
  for (;;) ::pause();
}

}  // namespace
}  // namespace pendrel

int main() {
  pendrel::run();
}
