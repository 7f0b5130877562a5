#include "sidecar/host_text.h"

namespace sidecar {

Status refuseNul(std::string_view what, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return Status::Ok();
  return Status::Error(std::string(what) + " contains a NUL byte");
}

std::string escapeNul(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      shown += "\\u0000";
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace sidecar
