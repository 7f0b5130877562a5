// Fetches one model file over HTTP(S) with libcurl into its final place, never leaving a partial
// file there: the body goes to "<folder>/.<file>.part.<pid>", is checked (length against the
// server's Content-Length, SHA-1 when one is expected), synced, and only then renamed to the final
// name. On any failure the part file is removed.
//
// Blocking; call from one thread per destination. Redirects are followed (HTTP and HTTPS only);
// there is no time limit. The environment's proxy settings apply as libcurl reads them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/status.h"

namespace lotisk {

// Downloads url to dest (whose folder must exist). expectedSha1: lower-case hex, or nullopt.
// Errors name the URL and the cause: the HTTP status, libcurl's text, a short body, a digest
// mismatch or the file system's error.
sidecar::Status downloadFile(const std::string& url, const std::filesystem::path& dest,
                             std::optional<std::string_view> expectedSha1);

// The file name percent-escaped for a URL path ("a b.bin" -> "a%20b.bin").
std::string escapeUrlPart(std::string_view text);

}  // namespace lotisk
