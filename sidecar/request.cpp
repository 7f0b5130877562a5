#include "sidecar/request.h"

#include <exception>

namespace sidecar {

using nlohmann::json;

namespace {

// No NUL byte, and no deeper nesting than kMaxNesting. Brackets inside strings do not count; for
// a line that is valid JSON the count is exact, and any other line fails to parse anyway.
bool withinLimits(std::string_view line) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : line) {
    if (c == '\0') return false;
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxNesting) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::optional<Request> parseRequest(std::string_view line) {
  if (!withinLimits(line)) return std::nullopt;
  json document;
  try {
    // Refuses invalid UTF-8 (inside strings too), comments and anything after the value.
    document = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;  // also a failed parse (discarded)
  auto id = document.find("id");
  auto method = document.find("method");
  if (id == document.end() || !id->is_string() || method == document.end() ||
      !method->is_string()) {
    return std::nullopt;
  }
  Request request{std::move(*id), std::move(method->get_ref<std::string&>()), json::object()};
  if (auto params = document.find("params"); params != document.end() && params->is_object())
    request.params = std::move(*params);
  return request;
}

}  // namespace sidecar
