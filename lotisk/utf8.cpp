#include "utf8.h"

namespace lotisk {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct LeadByte {
  int continuations;        // -1: not a lead byte
  unsigned char low, high;  // allowed range of the first continuation byte
};

// Well-formed sequences by their first byte.
LeadByte leadByte(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};  // no overlong forms
  if (b == 0xED) return {2, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};  // no overlong forms
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
  return {-1, 0, 0};
}

}  // namespace

std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const LeadByte lead = leadByte(b);
    if (lead.continuations < 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a misfit ends the subpart, which becomes one U+FFFD,
    // and scanning resumes at the misfit.
    size_t j = i + 1;
    unsigned char low = lead.low, high = lead.high;
    int taken = 0;
    while (taken < lead.continuations && j < bytes.size()) {
      const unsigned char c = static_cast<unsigned char>(bytes[j]);
      if (c < low || c > high) break;
      low = 0x80;
      high = 0xBF;
      ++j;
      ++taken;
    }
    if (taken == lead.continuations) {
      out.append(bytes.substr(i, j - i));
    } else {
      out.append(kReplacement);
    }
    i = j;
  }
  return out;
}

}  // namespace lotisk
