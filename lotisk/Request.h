// One request line of the transcriber: parsing, validation and the method table.
#pragma once

#include <string>

#include "Transcriber.h"

namespace lotisk {

// Serves one non-empty line of valid UTF-8 on the calling thread: writes one reply line, or for a
// malformed request (sidecar/request.h) only the log line "lotisk: malformed request: <line>".
// Never throws.
void handle(const std::string& line, TranscriberManager& manager);

}  // namespace lotisk
