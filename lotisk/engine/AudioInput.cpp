#include "engine/AudioInput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "sidecar/reply.h"

namespace lotisk {

namespace {

constexpr char kFlacMagic[] = "fLaC";
constexpr size_t kId3HeaderBytes = 10;

std::string errnoText() {
  return std::strerror(errno);
}

// The first `n` bytes of a pipe (fewer when the writer closes it first, or when they would not
// fit in it), left in the pipe: tee(2) copies them into a pipe of our own, where they are read.
std::string peekPipe(int fd, size_t n) {
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  if (capacity <= 0) return {};
  n = std::min(n, static_cast<size_t>(capacity));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  FileDescriptor in(p[0]), out(p[1]);
  std::string got;
  for (;;) {
    // Waits for data, or returns 0 at the end of an empty pipe.
    const ssize_t copied = ::tee(fd, out.get(), n, 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) return got;
    got.resize(static_cast<size_t>(copied));
    for (size_t at = 0; at < got.size();) {
      const ssize_t r = ::read(in.get(), got.data() + at, got.size() - at);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return {};
      at += static_cast<size_t>(r);
    }
    if (got.size() >= n) return got;
    // Fewer bytes than asked so far: wait for more unless the writer is gone.
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLHUP)) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The first `n` bytes of a regular file (fewer when it is shorter), without moving its offset.
std::string peekFile(int fd, size_t n) {
  std::string got(n, '\0');
  size_t at = 0;
  while (at < n) {
    const ssize_t r = ::pread(fd, got.data() + at, n - at, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    at += static_cast<size_t>(r);
  }
  got.resize(at);
  return got;
}

std::string peek(int fd, const struct stat& st, size_t n) {
  if (S_ISREG(st.st_mode)) return peekFile(fd, n);
  // What tee(2) can see of a pipe is what fits in it: a FLAC stream behind an ID3v2 tag longer
  // than that goes to libsndfile as any other file.
  if (S_ISFIFO(st.st_mode)) return peekPipe(fd, n);
  return {};  // a device or socket: not looked into
}

bool startsWithFlac(const std::string& bytes, size_t at) {
  return bytes.size() >= at + 4 && bytes.compare(at, 4, kFlacMagic) == 0;
}

bool isFlac(int fd, const struct stat& st) {
  const std::string head = peek(fd, st, kId3HeaderBytes);
  if (startsWithFlac(head, 0)) return true;
  if (head.size() < kId3HeaderBytes || head.compare(0, 3, "ID3") != 0) return false;
  // ID3v2: the tag's length after its header is a 28-bit number in four 7-bit bytes, and a
  // footer of 10 bytes follows when flag bit 4 is set.
  size_t body = 0;
  for (size_t i = 6; i < 10; ++i) body = body * 128 + (static_cast<unsigned char>(head[i]) & 0x7f);
  const bool footer = static_cast<unsigned char>(head[5]) & 0x10;
  const size_t tag = kId3HeaderBytes + body + (footer ? kId3HeaderBytes : 0);
  return startsWithFlac(peek(fd, st, tag + 4), tag);
}

// Which of the program's own standard streams `st` is, or nullptr: the replies' descriptor (fd 1
// at start, moved elsewhere by the program so that fd 1 can go to standard error), then 0, 2 and 1.
const char* ownStream(const struct stat& st) {
  const std::pair<int, const char*> streams[] = {
      {sidecar::replyFd(), "output"}, {0, "input"}, {2, "error"}, {1, "output"}};
  for (const auto& [fd, name] : streams) {
    struct stat own {};
    if (fd >= 0 && ::fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino) {
      return name;
    }
  }
  return nullptr;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

sidecar::Result<AudioInput> openAudioInput(const std::string& path) {
  using R = sidecar::Result<AudioInput>;
  const std::string what = "open audio " + path + ": ";
  // Without blocking: a named pipe opens at once even with no writer yet, so that it can be
  // checked before it is waited on.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return R::Error(what + errnoText());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return R::Error(what + errnoText());
  if (const char* own = ownStream(st)) {
    return R::Error(what + "this is the transcriber's own standard " + own + ", not an audio file");
  }
  if (S_ISFIFO(st.st_mode)) {
    // Waits for a writer as a blocking open would: a pipe opened without blocking shows neither
    // data nor a hang-up until a writer has come (and it shows both if the writer has already
    // written and gone).
    pollfd pfd{fd.get(), POLLIN, 0};
    int ready;
    while ((ready = ::poll(&pfd, 1, -1)) < 0 && errno == EINTR) {
    }
    if (ready < 0) return R::Error(what + errnoText());
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return R::Error(what + errnoText());
  }
  AudioInput input;
  input.flac = isFlac(fd.get(), st);
  input.fd = std::move(fd);
  return input;
}

}  // namespace lotisk
