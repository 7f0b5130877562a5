// The request envelope of the recorder and the transcriber: one line, one JSON object
// {"id": string, "method": string, "params": object}.
//
// A line is malformed when it is not exactly one JSON value (UTF-8, nothing but white space after
// it), when the value is not an object, or when "id" or "method" is missing or not a string. Two
// more rules are checked on the raw bytes, before the JSON reader builds anything:
// - a NUL byte anywhere makes the line malformed: JSON allows none, yet the reader would take one
//   as the end of the text and serve what came before it;
// - so does nesting of arrays and objects deeper than kMaxNesting levels (the outermost value
//   being level 1; the chat bridge's JSON reader stops at the same depth). Copying or writing out
//   a value recurses once per level, and a deep enough value exhausts the thread's stack.
//
// Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sidecar {

inline constexpr size_t kMaxNesting = 10000;

struct Request {
  nlohmann::json id;  // a string, echoed unchanged in the reply
  std::string method;
  nlohmann::json params;  // an object: {} when "params" is absent or not an object
};

// The request of a line (without its line end), or nullopt when the line is malformed. The
// members are moved out of the parsed line, never copied.
std::optional<Request> parseRequest(std::string_view line);

}  // namespace sidecar
