// mervane: the chat bridge. Start-up, the signal task and the request loop; one JSON request per
// line on stdin, one reply line per request on stdout, diagnostics on stderr.
//
// The process hosts the Go runtime (the chat library's adapter), whose threads may sit in our
// callbacks at any time, so every exit goes through _exit once the orderly work is done: running
// static destructors under those threads would crash.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bridge.h"
#include "envelope.h"
#include "go_chat_library.h"
#include "shared.h"
#include "sidecar/host_text.h"
#include "sidecar/line_reader.h"
#include "writer.h"

namespace mervane {
namespace {

[[noreturn]] void run() {
  // Every file the bridge or the chat library creates (the buffer, device stores with the linked
  // devices' keys, SQLite's journal and WAL files) is the user's alone, whatever umask the host
  // passed on.
  ::umask(077);
  sidecar::setLogPrefix("[mervane] ");
  installSignalLogger();
  logf("mervane starting (pid=%d)", static_cast<int>(::getpid()));

  const char* dataDir = std::getenv("TIRVO_DATA_DIR");
  if (dataDir == nullptr || *dataDir == '\0') {
    writeStderr("TIRVO_DATA_DIR not set; refusing to start\n");
    ::_exit(2);
  }
  rootInit();

  // These live until _exit; nothing destroys them.
  auto* lib = new GoChatLibrary();
  auto* clock = new SystemClock();
  auto* random = new UrandomSource();

  auto created = Bridge::NewBridge(*lib, *clock, *random, dataDir);
  if (!created.ok()) {
    // The failure may quote the data directory, which is the host's text.
    writeStderr("bridge init failed: " + sidecar::escapeControls(created.message()) + "\n");
    ::_exit(1);
  }
  Bridge& bridge = *created.value().release();

  if (Status s = bridge.RestoreAccounts(); !s.ok())
    logf("RestoreAccounts: %s", s.message().c_str());

  ReplyWriter writer(1);
  sidecar::LineReader reader(0, sidecar::LineReader::Framing::kKeepNewline);

  // Only from here on are SIGINT and SIGTERM handled; before, the inherited action applies.
  subscribeSignals();
  std::thread([] {
    waitSignal();
    logf("signal received, shutting down");
    rootCancel();
    ::_exit(0);
  }).detach();

  for (;;) {
    std::string line;
    sidecar::LineReader::Outcome outcome = reader.next(line);
    if (outcome == sidecar::LineReader::Outcome::End) {
      logf("stdin closed, exiting");
      break;
    }
    if (outcome == sidecar::LineReader::Outcome::Error) {
      logf("read error: %s", std::strerror(reader.error()));
      break;
    }
    auto request = decodeRequest(line);
    if (!request.ok()) {
      logf("invalid json: %s", request.message().c_str());
      continue;
    }
    MethodResult result = bridge.Dispatch(request->method, request->params);
    if (!result.ok())
      writer.replyErr(request->id, result.message());
    else
      writer.reply(request->id, *result);
  }
  bridge.Close();
  rootCancel();
  ::_exit(0);
}

}  // namespace
}  // namespace mervane

int main() {
  mervane::run();
}
