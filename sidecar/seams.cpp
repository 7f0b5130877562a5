/*
 * Real implementations of the clock and random seams: the steady clock and a thread sleep for
 * timing, the system clock for Unix-epoch nanoseconds, and a fresh open of /dev/urandom for each
 * read8.
 */
#include "sidecar/seams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace sidecar {

std::chrono::steady_clock::time_point SystemClock::now() {
  return std::chrono::steady_clock::now();
}

void SystemClock::sleepFor(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

int64_t SystemClock::unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::array<uint8_t, 8>> UrandomSource::read8() {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<uint8_t, 8> bytes{};
  ssize_t n;
  // Retries a read cut short by a signal; a short read or any other error gives nullopt below.
  do {
    n = ::read(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) return std::nullopt;
  return bytes;
}

}  // namespace sidecar
