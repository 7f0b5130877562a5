// mervane: the chat bridge. Start-up, the signal task and the request loop; one JSON request per
// line on stdin, one reply line per request on stdout, diagnostics on stderr.
//
// The process hosts the Go runtime (the chat library's adapter), whose threads may sit in our
// callbacks at any time, so every exit goes through _exit once the orderly work is done: running
// static destructors under those threads would crash.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bridge.h"
#include "envelope.h"
#include "go_chat_library.h"
#include "log.h"
#include "seams.h"
#include "writer.h"

namespace mervane {
namespace {

// Reads "\n"-terminated lines from a file descriptor, without a length limit.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Outcome { Line, End, Error };
  // On Line, line holds the next line with its "\n". On Error, error() is errno.
  Outcome next(std::string& line) {
    for (;;) {
      size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(buffer_, 0, nl + 1);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return Outcome::Line;
      }
      scanned_ = buffer_.size();
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return Outcome::Error;
      }
      if (n == 0) return Outcome::End;  // bytes after the last "\n" are dropped
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  int error() const { return error_; }

 private:
  const int fd_;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n"
  int error_ = 0;
};

[[noreturn]] void run() {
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
    writeStderr("bridge init failed: " + created.message() + "\n");
    ::_exit(1);
  }
  Bridge& bridge = *created.value().release();

  if (Status s = bridge.RestoreAccounts(); !s.ok())
    logf("RestoreAccounts: %s", s.message().c_str());

  ReplyWriter writer(1);
  LineReader reader(0);

  // Only from here on are SIGINT and SIGTERM handled; before, the inherited action applies.
  subscribeSignals();
  std::thread([] {
    waitSignal();
    logf("signal received, shutting down");
    rootCancel();
    ::_exit(0);
  }).detach();

  std::string line;
  for (;;) {
    LineReader::Outcome outcome = reader.next(line);
    if (outcome == LineReader::Outcome::End) {
      logf("stdin closed, exiting");
      break;
    }
    if (outcome == LineReader::Outcome::Error) {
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
