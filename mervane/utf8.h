// UTF-8 decoding and encoding with the rules of Go's unicode/utf8, which the envelope codec and
// goQuote share: Go's encoders and decoders replace invalid input one byte at a time, so "invalid"
// must mean exactly what it means to utf8.DecodeRune. Header-only, pure, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mervane::utf8 {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t rune;  // kReplacement for an invalid byte
  size_t width;   // bytes consumed: 1 for an invalid byte (and for ASCII), else 2 to 4
  bool valid;     // false when rune is kReplacement because the input was invalid
};

// Go's utf8.DecodeRune on s[i..]: rejects stray continuation bytes, C0, C1, F5-FF, overlong
// forms (E0 80-9F, F0 80-8F), surrogates (ED A0-BF), runes above U+10FFFF (F4 90-BF) and
// truncated sequences; each such case consumes exactly one byte. Requires i < s.size().
inline Decoded decodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  if (s.size() - i < need) return {kReplacement, 1, false};
  for (size_t k = 1; k < need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {kReplacement, 1, false};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need, true};
}

// Go's utf8.AppendRune: surrogates and values above U+10FFFF are written as U+FFFD.
inline void appendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace mervane::utf8
