// The shared pieces the bridge uses (errors as values, the clock and random seams, stderr lines),
// named in its own namespace.
#pragma once

#include "sidecar/log.h"
#include "sidecar/seams.h"
#include "sidecar/status.h"

namespace mervane {

using sidecar::Clock;
using sidecar::logf;
using sidecar::RandomSource;
using sidecar::Result;
using sidecar::Status;
using sidecar::SystemClock;
using sidecar::UrandomSource;
using sidecar::writeStderr;

}  // namespace mervane
