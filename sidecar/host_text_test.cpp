#include "sidecar/host_text.h"

#include <string>

#include <gtest/gtest.h>

namespace sidecar {
namespace {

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

}  // namespace
}  // namespace sidecar
