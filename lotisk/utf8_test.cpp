#include "utf8.h"

#include <gtest/gtest.h>

namespace lotisk {
namespace {

TEST(RepairUtf8, MaximalSubparts) {
  const std::string R = "\uFFFD";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\u00e9\u20ac\U0001F600\U0010FFFF", "\u00e9\u20ac\U0001F600\U0010FFFF"},
      {"\xff", R},
      {"ok\xC3", "ok" + R},      // cut two-byte sequence
      {"\xE2\x80 x", R + " x"},  // cut three-byte sequence: one U+FFFD
      {"\xF0\x9F\x98", R},       // cut four-byte sequence
      {std::string("\xF0\x9F\x98") + "a", R + "a"},
      {"\x80\x80", R + R},                  // stray continuation bytes
      {"\xC0\xAF", R + R},                  // overlong "/"
      {"\xE0\x80\x80", R + R + R},          // overlong NUL
      {"\xED\xA0\x80", R + R + R},          // surrogate U+D800
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xE2\x28\xA1", R + "(" + R},
      {"\xC3\xC3\xA9", R + "\u00e9"},  // misfit starts the next sequence
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(repairUtf8(in), out);
  }
}

}  // namespace
}  // namespace lotisk
