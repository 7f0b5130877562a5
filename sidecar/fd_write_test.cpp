#include "sidecar/fd_write.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace sidecar {
namespace {

void setNonBlocking(int fd) {
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// Much more than a pipe holds, written to a non-blocking end whose reader starts late: the writer
// waits for room instead of giving up on EAGAIN, and every byte arrives in order.
TEST(WriteAll, NonBlockingDescriptorGetsTheWholeText) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  setNonBlocking(fds[1]);
  std::string text;
  for (int i = 0; text.size() < (4 << 20); ++i) text += std::to_string(i) + "\n";
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(n));
  });
  EXPECT_TRUE(writeAll(fds[1], text));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes";
}

// A reader that is gone still fails the write, non-blocking or not, rather than a wait forever.
TEST(WriteAll, ClosedReaderFailsTheWrite) {
  ::signal(SIGPIPE, SIG_IGN);
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    if (nonBlocking) setNonBlocking(fds[1]);
    std::thread reader([&] {
      char chunk[1000];
      [[maybe_unused]] ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      ::close(fds[0]);
    });
    EXPECT_FALSE(writeAll(fds[1], std::string(1 << 20, 'x')));
    EXPECT_EQ(errno, EPIPE);
    reader.join();
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace sidecar
