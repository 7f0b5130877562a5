// lotisk, the transcriber: reads one JSON request per line on standard input, answers each with one
// reply line on standard output, and logs to standard error. Requests are served one at a time, in
// arrival order, on the reader thread; the main thread only waits.
//
// Standard output carries nothing but reply lines: at start-up the replies get a private duplicate
// of fd 1, and fd 1 itself is pointed at standard error, so whatever a library prints to standard
// output lands among the log lines instead of corrupting the reply stream.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "Request.h"
#include "Transcriber.h"
#include "engine_factory.h"
#include "sidecar/line_reader.h"
#include "sidecar/log.h"
#include "sidecar/reply.h"
#include "utf8.h"

namespace lotisk {

namespace {

// Blocks of 1 MiB or more are mapped on their own and given back when freed. glibc's default
// threshold rises with every large block freed, and then the engine's large buffers, whose sizes
// vary from one stretch of speech to the next, are carved from the heap, which grows with them:
// 13 MB more after ten minutes of speech than after one, against 4 MB with the threshold fixed.
constexpr int kOwnMappingBytes = 1 << 20;

// The reader's name; a Linux thread name holds only its first 15 characters.
constexpr std::string_view kReaderQueueLabel = "tirvo.transcriber.stdin";

// Moves the reply stream off fd 1 (see the top of this file). Should fd 2 be closed, fd 1 goes to
// /dev/null instead, so that it still never reaches the host.
void reserveStdoutForReplies() {
  sidecar::setReplyFd(fcntl(1, F_DUPFD_CLOEXEC, 3));  // -1 when fd 1 is closed: replies are lost
  if (dup2(2, 1) < 0) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && null != 1) {
      dup2(null, 1);
      close(null);
    }
  }
}

// The reader loop. End of input, or a failed read, ends the process at once with status 0: no
// reply, no log line, no unloading of cached models.
[[noreturn]] void readRequests(TranscriberManager& manager) {
  sidecar::LineReader reader(0, sidecar::LineReader::Framing::kTextLines);
  std::string raw;
  while (reader.next(raw) == sidecar::LineReader::Outcome::Line) {
    if (raw.empty()) continue;
    handle(repairUtf8(raw), manager);
  }
  _exit(0);
}

}  // namespace

}  // namespace lotisk

int main() {
  mallopt(M_MMAP_THRESHOLD, lotisk::kOwnMappingBytes);
  lotisk::reserveStdoutForReplies();
  const std::unique_ptr<lotisk::Engine> engine = lotisk::makeEngine();
  lotisk::TranscriberManager manager(*engine);

  std::thread reader([&manager] { lotisk::readRequests(manager); });
  const std::string threadName(lotisk::kReaderQueueLabel.substr(0, 15));
  pthread_setname_np(reader.native_handle(), threadName.c_str());
  // The reader ends the process; main never returns, so `engine` and `manager` outlive it.
  reader.detach();
  for (;;) pause();
}
