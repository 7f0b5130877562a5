// Writing whole buffers to a file descriptor, and waiting for one, in blocking or non-blocking
// mode.
#pragma once

#include <string_view>

namespace sidecar {

// Writes all of text to fd with ::write, retrying short writes and EINTR. A descriptor in
// non-blocking mode (the host may share its pipe ends with an event loop) is waited on with poll
// until it takes more, so the text is written whole in either mode, as a blocking write would.
// Returns false when a write fails for any other reason (errno tells why); the rest of the text
// is then abandoned. Safe from any thread; callers that need whole lines across threads serialise
// themselves.
bool writeAll(int fd, std::string_view text);

// Waits with poll, however long it takes, until fd is ready for events (POLLIN or POLLOUT) or
// reports an end or an error, which the next read or write then tells. Used after EAGAIN on a
// non-blocking descriptor. Returns false (errno set) when the wait itself fails or fd is not open.
bool awaitReady(int fd, short events);

}  // namespace sidecar
