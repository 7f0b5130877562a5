/*
 * Builds the text from the shortest round-trip digits that std::to_chars writes in scientific
 * form. It splits off the sign, collects the digit string and the decimal exponent, then lays the
 * digits out as d.ddde±XX or as a plain decimal with the point placed by the exponent.
 */
#include "sidecar/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace sidecar {

std::string shortestDecimalText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Both zeros compare equal to 0, so signbit is what tells -0.0 apart.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";

  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));  // [-]d[.ddd]e±X
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int point = exp10 + 1;  // digits d1..dn stand for 0.d1..dn × 10^point
  int n = static_cast<int>(digits.size());

  // point < -3 means |v| < 1e-4. For example, 0.00009 gives digits "9", point -4 and exponent -5,
  // so the text is "9e-05".
  if (point < -3 || std::fabs(v) > 9007199254740992.0) {
    std::string out = sign + digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    int x = point - 1;
    out += x < 0 ? "e-" : "e+";
    std::string xs = std::to_string(std::abs(x));
    if (xs.size() < 2) xs = "0" + xs;
    return out + xs;
  }
  if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  if (point < n)
    return sign + digits.substr(0, static_cast<size_t>(point)) + "." +
           digits.substr(static_cast<size_t>(point));
  // 32767.0 gives digits "32767" and point 5, so no zeros are padded before ".0".
  return sign + digits + std::string(static_cast<size_t>(point - n), '0') + ".0";
}

}  // namespace sidecar
