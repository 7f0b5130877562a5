// pendrel: the audio recorder. Start-up, the request loop and the end of input; one JSON request
// per line on stdin, one reply line per request on stdout, event lines in between, diagnostics on
// stderr. The program takes no arguments and reads no environment, file or preference.
//
// SIGTERM, SIGINT and SIGHUP (a session's logout, a host's process manager giving up, Ctrl-C) end
// the process with its recording finalised, as end of input does, but without waiting for the
// request in progress: a host that gives up on its child has often stopped reading its stdout too,
// and a reply blocked on the full pipe, or a request waiting for a stopped sound server, must not
// hold the recording open. They are blocked in every thread and taken by sigwait on a thread of
// the program's own, so no work ever runs in a signal handler. That thread runs from the very
// start, before the platform connects to its servers (which waits as long as a stopped sound
// server does), so start-up ends on a signal as promptly as the rest.
//
// The process hosts audio and display client threads, so it leaves through _exit once the orderly
// work is done: static destruction under those threads could crash and change the exit status.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Recorder.h"
#include "Request.h"
#include "SerialQueue.h"
#include "platform/Platform.h"
#include "sidecar/line_reader.h"
#include "sidecar/log.h"
#include "sidecar/seams.h"

namespace pendrel {
namespace {

// End of input: an active recording is stopped exactly as by "stop", so its file is finalised and
// the stop is logged, but nothing is replied; then the process ends with status 0 whatever
// happened. Runs on the request thread, after the last request.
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

sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// The manager, handed to the signal thread once it exists. The signal thread takes the lock when
// a signal comes and keeps it until the process ends, so a manager that start-up would hand over
// after that never gets to serve anything: start-up waits on the lock until the process is gone.
struct ExitHandoff {
  std::mutex lock;
  RecorderManager* manager = nullptr;  // guarded by lock
};

// Waits for the first end signal, then finalises the recording and ends the process with status
// 0, whatever the request thread is doing: it may hold the stdout lock, blocked on a pipe nobody
// reads, or wait for the sound server without limit. So this path takes neither the stdout lock
// nor waits for the request; it finishes the writer under the writer's own lock, after which the
// audio thread's appends are no-ops, and a reply still in flight is lost with the process. Before
// the manager exists (start-up) there is no recording, and the process just ends.
[[noreturn]] void awaitEndSignal(const sigset_t& signals, ExitHandoff& handoff) {
  int received = 0;
  while (::sigwait(&signals, &received) != 0) {
  }
  handoff.lock.lock();  // held until _exit
  if (handoff.manager != nullptr) handoff.manager->finishForExit();
  ::_exit(0);
}

[[noreturn]] void run() {
  // First: with SIGPIPE ignored, a host that closes its end of stdout early makes writes fail
  // instead of killing the process before an active recording's file is finalised.
  ::signal(SIGPIPE, SIG_IGN);
  // Next, before any thread exists (the signal waiter, libpulse's loops, the queues): every
  // thread inherits the mask, so none of them can be interrupted or killed by an end signal; the
  // waiter takes them from the start.
  const sigset_t signals = endSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // These live until _exit; main never returns.
  ExitHandoff handoff;
  std::jthread signalWaiter([&signals, &handoff] { awaitEndSignal(signals, handoff); });
  pthread_setname_np(signalWaiter.native_handle(), "pendrel.signals");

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
  {
    std::lock_guard<std::mutex> guard(handoff.lock);
    handoff.manager = &manager;
  }
  manager.startAudioProcessMonitoring();  // from here on event lines may be written

  SerialQueue readerQueue("tirvo.recorder.stdin");
  readerQueue.async([&manager] { serve(manager); });

  // The main thread only stays alive; the reader or the signal waiter ends the process.
  for (;;) ::pause();
}

}  // namespace
}  // namespace pendrel

int main() {
  pendrel::run();
}
