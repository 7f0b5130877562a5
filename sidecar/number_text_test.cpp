/*
 * Checks shortestDecimalText against a table of doubles and their expected texts. The table covers
 * zero, plain decimals, the 1e-4 boundary, widened floats, both sides of 2^53, and infinity.
 */
#include "sidecar/number_text.h"

#include <limits>

#include <gtest/gtest.h>

namespace sidecar {
namespace {

TEST(ShortestDecimalText, Table) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.0"},
      {0.5, "0.5"},
      {0.25, "0.25"},
      {1.0, "1.0"},
      {32767.0, "32767.0"},
      {0.0001, "0.0001"},
      {0.00009, "9e-05"},
      {1e-05, "1e-05"},
      {static_cast<double>(1.52f), "1.5199999809265137"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {static_cast<double>(1.0f / 32768), "3.0517578125e-05"},
      {-0.5, "-0.5"},
      {123.25, "123.25"},
      {9007199254740992.0, "9007199254740992.0"},
      {9007199254740994.0, "9.007199254740994e+15"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const Case& c : cases) {
    // Labels any failure with its expected text, so the failing row can be found.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shortestDecimalText(c.v), c.text);
  }
}

}  // namespace
}  // namespace sidecar
