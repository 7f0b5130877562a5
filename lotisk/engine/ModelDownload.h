// Fetches one model file over HTTP(S) with libcurl into its final place, never leaving a partial
// or unusable file there: the body goes to "<folder>/.<file>.part.<pid>", is checked (status 200
// after redirects, size under a ceiling, length against the server's Content-Length, SHA-1 when
// one is expected, and the model check that runs before loading, ModelCheck.h), synced, and only
// then renamed to the final name. On any failure the part file is removed. Part files that a
// process left behind when it ended mid-download are removed at the next download into the
// folder; those of running processes are kept.
//
// Blocking; call from one thread per destination. Redirects are followed (HTTP and HTTPS only).
// There is no limit on the total time: a slow transfer goes on for as long as it moves, and ends
// only when it stalls (DownloadLimits). The environment's proxy settings apply as libcurl reads
// them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/status.h"

namespace lotisk {

struct DownloadLimits {
  // Larger than any Whisper model: the largest the hub serves (large-v1/v2/v3 in f16) are about
  // 3.1 GB, and no variant has more weights than those.
  uint64_t maxBytes = uint64_t{4} << 30;
  // A transfer that moves fewer than stallBytesPerSecond over stallSeconds has stalled.
  long stallBytesPerSecond = 1024;
  long stallSeconds = 60;
  long connectTimeoutSeconds = 30;
};

// Downloads url to dest (whose folder must exist). expectedSha1: lower-case hex, or nullopt.
// Errors name the URL and the cause: the HTTP status, a stall, a body past the ceiling,
// libcurl's text, a short body, a digest mismatch, what the model check found wrong, or the file
// system's error. The limits are fixed for the program; tests lower them.
sidecar::Status downloadFile(const std::string& url, const std::filesystem::path& dest,
                             std::optional<std::string_view> expectedSha1,
                             const DownloadLimits& limits = {});

// The file name percent-escaped for a URL path ("a b.bin" -> "a%20b.bin").
std::string escapeUrlPart(std::string_view text);

}  // namespace lotisk
