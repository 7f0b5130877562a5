// The bridge's own diagnostics: "[mervane] " + message + "\n" to standard error in one write(2).
// No level, no time stamp, no lock: any thread may call logf, and because each line is a single
// write, lines from different threads never mix.
#pragma once

#include <string_view>

namespace mervane {

// printf-style; an error is passed as %s with its text.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes text exactly as given to fd 2 in one write loop (retrying EINTR and short writes).
void writeStderr(std::string_view text);

}  // namespace mervane
