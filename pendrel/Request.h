// One request line of the recorder: parsing, parameter checks, the method table and the reply.
//
// A request is one JSON object {"id": string, "method": string, "params": object} on one line.
// handle() runs on the request thread, one line at a time; the reply is written before it
// returns, so replies come in request order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pendrel {

class RecorderManager;

// Reads the integer parameter `name` of params (an object):
// - a JSON integer within int64: its value;
// - any other JSON number: truncated toward zero, when that lies within int64 (so 42.9 gives 42,
//   -3.7 gives -3); true gives 1, false gives 0;
// - a string of an optional "+" or "-" and one or more ASCII digits, nothing else, whose value
//   lies within int64: that value ("007" gives 7);
// - anything else (absent, null, "", "4x", "1.5", " 12", an array, a number or digit string out of
//   range): nullopt.
std::optional<int64_t> intParam(const nlohmann::json& params, std::string_view name);

// The outcome of one well-formed request: a result object, or an error message.
struct Reply {
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;
};

// Runs method (matched exactly, case-sensitively) with params against manager. A parameter check
// that fails, an unknown method and any error an operation throws become the error message: a
// RecorderError's description, or another error's own text. Never throws.
Reply dispatch(RecorderManager& manager, const std::string& method, const nlohmann::json& params);

// Serves one line (without its line end). A malformed line (not UTF-8 JSON, not an object, "id"
// or "method" missing or not a string, a NUL byte or too deep a nesting: sidecar/request.h) gets
// no reply, only the log line "pendrel: malformed request: <line>"; "params" that is absent or not
// an object counts as {}.
// Every other line gets exactly one reply line. Never throws.
void handle(std::string_view line, RecorderManager& manager);

}  // namespace pendrel
