/*
 * Builds each log line in one string and hands it to a single writeAll on fd 2; the prefix is read
 * from an atomic pointer.
 */
#include "sidecar/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "sidecar/fd_write.h"
#include "sidecar/host_text.h"

namespace sidecar {
namespace {

std::atomic<const char*> gPrefix{""};

}  // namespace

void setLogPrefix(const char* prefix) {
  gPrefix.store(prefix);
}

void writeStderr(std::string_view text) {
  writeAll(2, text);
}

void logErr(std::string_view text) {
  std::string line = gPrefix.load();
  line.append(escapeControls(text));
  line += '\n';
  writeAll(2, line);
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // A null buffer only measures the length. The copy is used because args cannot be reused once
  // consumed. When n is 0 or negative (empty or failed formatting), only the prefix and newline
  // are written.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
  }
  va_end(args);
  logErr(text);
}

}  // namespace sidecar
