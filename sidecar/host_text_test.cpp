/*
 * Table tests for refuseNul, escapeNul and escapeControls. Texts holding NUL are built with an
 * explicit length, since a literal alone would end at the first NUL.
 */
#include "sidecar/host_text.h"

#include <string>

#include <gtest/gtest.h>

namespace sidecar {
namespace {

// Each case checks both functions. Refusal, with the fixed message, must happen exactly when a NUL
// is present, wherever it sits, alone or repeated. Every case also checks its escaped form.
TEST(HostText, RefusesANulByteAndShowsItEscaped) {
  const struct {
    const char* name;
    std::string text;
    bool refused;
    std::string shown;
  } cases[] = {
      {"plain", "/home/user/out", false, "/home/user/out"},
      {"empty", "", false, ""},
      {"inside", std::string("/victim\0/x", 10), true, "/victim\\u0000/x"},
      {"only", std::string(1, '\0'), true, "\\u0000"},
      {"two", std::string("a\0\0", 3), true, "a\\u0000\\u0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status = refuseNul("outDir", c.text);
    EXPECT_EQ(status.ok(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(status.message(), "outDir contains a NUL byte");
    }
    EXPECT_EQ(escapeNul(c.text), c.shown);
  }
}

TEST(HostText, EscapesControlCharacters) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "/home/user/out.wav", "/home/user/out.wav"},
      {"line breaks", "a\nb\r\nc", "a\\nb\\r\\nc"},
      {"terminal escape", "x\x1b[2J\x1b]0;t\a", "x\\x1b[2J\\x1b]0;t\\a"},
      {"other controls", std::string("\0\x01\b\t\v\f\x7f", 7), "\\x00\\x01\\b\\t\\v\\f\\x7f"},
      {"C1 controls",
       "a\xc2\x85"
       "b\xc2\x9b",
       "a\\u0085b\\u009b"},
      {"other text stays", "\\n caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8 \xc2 \xff",
       "\\n caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8 \xc2 \xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeControls(c.text), c.shown);
  }
}

}  // namespace
}  // namespace sidecar
