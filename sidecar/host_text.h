// Texts from the host that end up in system calls, error messages or log lines.
//
// The system takes a path as a C string, which ends at the first NUL byte: a path holding one
// would name another file than the host's. Both programs refuse such a path before any file is
// touched, with the same message. A message that quotes a host's text shows each NUL byte
// escaped, since messages pass through C strings too and would be cut off there.
#pragma once

#include <string>
#include <string_view>

#include "sidecar/status.h"

namespace sidecar {

// Fails with "<what> contains a NUL byte" when text holds one; succeeds otherwise.
Status refuseNul(std::string_view what, std::string_view text);

// text with each NUL byte written as \u0000, the way the host's JSON writes it.
std::string escapeNul(std::string_view text);

// text with its control characters escaped, so that a log line quoting a path, an id or a name
// stays one line that the program wrote, with no terminal escape in it: \a \b \t \n \v \f \r
// for those controls, \xHH for the other C0 controls and DEL, \u0080 to \u009f for the C1
// controls (as UTF-8). Everything else, backslashes and invalid UTF-8 included, stays as it is.
std::string escapeControls(std::string_view text);

}  // namespace sidecar
