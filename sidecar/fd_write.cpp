#include "sidecar/fd_write.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace sidecar {

bool awaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n > 0) {
      if (p.revents & POLLNVAL) {
        errno = EBADF;
        return false;
      }
      // Ready, or POLLHUP/POLLERR: a pipe whose reader is gone then fails the write with EPIPE,
      // one whose writer is gone reads as the end, as on a blocking descriptor.
      return true;
    }
    if (n < 0 && errno != EINTR) return false;
  }
}

bool writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitReady(fd, POLLOUT)) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace sidecar
