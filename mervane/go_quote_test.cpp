/*
 * Checks goQuote against a table of inputs paired with the exact quoted text expected for each.
 * The table covers the escapes, printable and non-printable Unicode, and malformed UTF-8, and each
 * case is checked on its own.
 */
#include "go_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace mervane {
namespace {

// Expected texts are strconv.Quote's output under Go 1.26.
TEST(GoQuoteTest, MatchesStrconvQuote) {
  // name only labels failures. input is a std::string so embedded NUL bytes survive: the NUL case
  // passes a length of 1, which a plain C string would lose.
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Wants that keep raw UTF-8 bytes use ordinary literals, because a raw literal would keep \xC3
  // as four characters.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc", R"("abc")"},
      {"quote", "\"", R"("\"")"},
      {"backslash", "\\", R"("\\")"},
      {"apostrophe stays", "'", R"("'")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"NUL", std::string("\0", 1), R"("\x00")"},
      {"other control", "\x01\x1b", R"("\x01\x1b")"},
      {"DEL", "\x7f", R"("\x7f")"},
      {"html and slash raw", "/<>&", R"("/<>&")"},
      {"latin letter raw", "\xC3\xA9", "\"\xC3\xA9\""},
      {"CJK raw", "\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"combining mark raw", "\xCC\x81", "\"\xCC\x81\""},
      {"emoji raw", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"U+FFFD raw", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"C1 control", "\xC2\x85", R"("\u0085")"},
      {"no-break space", "\xC2\xA0", R"("\u00a0")"},
      {"soft hyphen", "\xC2\xAD", R"("\u00ad")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"paragraph separator", "\xE2\x80\xA9", R"("\u2029")"},
      {"ideographic space", "\xE3\x80\x80", R"("\u3000")"},
      {"zero width space", "\xE2\x80\x8B", R"("\u200b")"},
      {"byte order mark", "\xEF\xBB\xBF", R"("\ufeff")"},
      {"private use", "\xEE\x80\x80", R"("\ue000")"},
      {"unassigned", "\xCD\xB8", R"("\u0378")"},
      {"astral tag", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"last rune", "\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"invalid byte",
       "a\xFF"
       "b",
       R"("a\xffb")"},
      {"truncated", "\xE2\x82", R"("\xe2\x82")"},
      {"surrogate bytes", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"overlong NUL", "\xC0\x80", R"("\xc0\x80")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  // EXPECT_EQ does not stop the test, so every mismatching case gets reported in one run.
  for (const Case& c : cases) {
    // Tags any failure in this iteration with the case's name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(goQuote(c.input), c.want);
  }
}

}  // namespace
}  // namespace mervane
