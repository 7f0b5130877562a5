// Writing whole buffers to a file descriptor.
#pragma once

#include <string_view>

namespace sidecar {

// Writes all of text to fd with ::write, retrying short writes and EINTR. Returns false when a
// write fails for any other reason (errno tells why); the rest of the text is then abandoned.
// Safe from any thread; callers that need whole lines across threads serialise themselves.
bool writeAll(int fd, std::string_view text);

}  // namespace sidecar
