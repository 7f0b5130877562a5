// Texts from the host that end up in system calls or error messages.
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

}  // namespace sidecar
