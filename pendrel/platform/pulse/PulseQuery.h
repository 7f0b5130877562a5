// Reading a Snapshot from the server through a connection's context.
#pragma once

#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseSnapshot.h"

namespace pendrel::pulse {

// Fills *out with the server's clients, streams, sources, sinks and defaults, asked for all at
// once and waited for. Returns 0, or the negated PulseAudio error when the context is not ready
// or fails meanwhile. Requires the connection's lock; not from the loop thread.
AudioStatus takeSnapshot(PulseConnection& conn, Snapshot* out);

}  // namespace pendrel::pulse
