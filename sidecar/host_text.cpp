/*
 * Checks host text for NUL bytes and escapes NUL or control bytes for messages and log lines. Each
 * escaper walks the bytes once into a string reserved at the input's size.
 */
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

std::string escapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      const auto next = static_cast<unsigned char>(text[++i]);
      shown += "\\u00";
      shown += kHex[next >> 4];
      shown += kHex[next & 0xf];
      continue;
    }
    // Bytes 0x80 and above pass here too, so other UTF-8 and invalid bytes are copied unchanged.
    if (c >= 0x20 && c != 0x7f) {
      shown += static_cast<char>(c);
      continue;
    }
    shown += '\\';
    // Controls without a letter take \xHH, so ESC (0x1b) becomes \x1b and NUL becomes \x00.
    if (c >= '\a' && c <= '\r') {
      shown += "abtnvfr"[c - '\a'];  // \a \b \t \n \v \f \r are 7 to 13
    } else {
      shown += 'x';
      shown += kHex[c >> 4];
      shown += kHex[c & 0xf];
    }
  }
  return shown;
}

}  // namespace sidecar
