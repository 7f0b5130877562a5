#include "sidecar/line_reader.h"

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "sidecar/fd_write.h"

namespace sidecar {

LineReader::Outcome LineReader::take(size_t end, size_t next, std::string& line) {
  // "\r" counts as part of the line end only before a "\n".
  size_t content = end;
  if (framing_ == Framing::kTextLines && end < next && content > 0 && buffer_[content - 1] == '\r')
    --content;
  // Move-assigning a fresh string frees whatever large line the caller still held.
  line = buffer_.substr(0, content);
  buffer_.erase(0, next);
  scanned_ = 0;
  if (line.size() > kLargeLine) {
    std::string(buffer_).swap(buffer_);  // drop the capacity the large line needed
    trimPending_ = true;
  }
  return Outcome::Line;
}

LineReader::Outcome LineReader::next(std::string& line) {
  if (trimPending_) {
    trimPending_ = false;
    ::malloc_trim(0);
  }
  for (;;) {
    size_t nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos)
      return take(framing_ == Framing::kKeepNewline ? nl + 1 : nl, nl + 1, line);
    scanned_ = buffer_.size();
    if (ended_) {
      if (framing_ == Framing::kTextLines && !buffer_.empty())
        return take(buffer_.size(), buffer_.size(), line);
      buffer_.clear();
      return Outcome::End;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A non-blocking descriptor with nothing in it yet is not the end of input.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitReady(fd_, POLLIN)) continue;
      error_ = errno;
      return Outcome::Error;
    }
    if (n == 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace sidecar
