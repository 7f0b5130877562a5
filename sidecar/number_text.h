// Decimal texts of doubles for log lines.
#pragma once

#include <string>

namespace sidecar {

// The shortest digits that read back as exactly v, written "0.0", "0.5", "32767.0", "0.0001",
// "9e-05", "1.5199999809265137", "3.0517578125e-05": exponent form when |v| < 1e-4 or
// |v| > 2^53 (sign and at least two exponent digits), decimal form with at least one digit after
// the point otherwise. Non-finite values are written "inf", "-inf" and "nan".
std::string shortestDecimalText(double v);

}  // namespace sidecar
