/*
 * Writes diagnostic lines to file descriptor 2. logf formats its arguments into one prefixed,
 * newline-terminated string, and writeStderr loops over write until every byte is out.
 */
#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace mervane {

void writeStderr(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Measuring the length consumes the copy, which leaves args intact for the real formatting.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line = "[mervane] ";
  if (n > 0) {
    size_t start = line.size();
    line.resize(start + static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data() + start, static_cast<size_t>(n) + 1, format, args);
    line.resize(start + static_cast<size_t>(n));
  }
  va_end(args);
  line += '\n';
  writeStderr(line);
}

}  // namespace mervane
