// The syntax check of Go's encoding/json (scanner.go, as json.Unmarshal runs it before binding
// anything), ported byte for byte so that the envelope codec accepts exactly what the Go original
// accepted and fails with Go's own texts ("invalid character 'x' after top-level value",
// "unexpected end of JSON input", "invalid character '[' exceeded max depth").
//
// Nesting is tracked in a heap vector bounded by kMaxJsonDepth, never on the call stack, so a line
// of a million '[' fails quickly instead of overflowing. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mervane {

// Go's maxNestingDepth: 10000 nested arrays or objects pass, the 10001st open bracket fails.
constexpr size_t kMaxJsonDepth = 10000;

// Returns nullopt when text holds exactly one JSON value (RFC 8259 grammar, literals lower case,
// no raw bytes below 0x20 in strings) with only space, tab, CR and LF around it; otherwise Go's
// message for the first offending byte. Bytes of invalid UTF-8 inside strings are accepted.
std::optional<std::string> checkJsonSyntax(std::string_view text);

// JSON white space as Go's scanner knows it: space, tab, CR, LF (not FF, VT, NBSP or a BOM).
inline bool isJsonSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace mervane
