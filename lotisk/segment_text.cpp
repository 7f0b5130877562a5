#include "segment_text.h"

namespace lotisk {

namespace {

// Length in bytes of the white-space character that starts at s[i], or 0 when s[i] starts none.
// Every multi-byte white-space character begins with a lead byte, so a match found by looking
// back from the end of valid UTF-8 always starts on a character boundary.
size_t spaceLengthAt(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char b0 = at(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (left >= 2 && b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (left < 3) return 0;
  const unsigned char b1 = at(1), b2 = at(2);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80) {
    // U+2000-200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
  for (;;) {
    if (text.empty()) return text;
    const size_t n = spaceLengthAt(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    size_t n = 0;
    for (size_t len = 1; len <= 3 && len <= text.size() && n == 0; ++len) {
      if (spaceLengthAt(text, text.size() - len) == len) n = len;
    }
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string cleanSegmentText(std::string_view text) {
  // A byte scan matches the pattern exactly: "|" (0x7C) never occurs inside a multi-byte sequence.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '|') {
      const size_t bar = text.find('|', i + 2);
      if (bar != std::string_view::npos && bar + 1 < text.size() && text[bar + 1] == '>') {
        i = bar + 2;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return std::string(trimUnicodeSpace(out));
}

std::string logFileName(std::string_view path) {
  if (path.empty()) return "";
  const size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  path = path.substr(0, end + 1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace lotisk
