/*
 * Table-driven tests of the segment text helpers: each case feeds one input to cleanSegmentText or
 * logFileName and compares the whole result, with SCOPED_TRACE naming the case so a failure shows
 * which one.
 */
#include "segment_text.h"

#include <gtest/gtest.h>

namespace lotisk {
namespace {

TEST(SegmentText, Clean) {
  struct Case {
    const char* name;
    std::string text;
    std::string kept;  // "" when the segment is dropped
  };
  // The token cases pin one detail: after "<|" only the first later "|" is tried, so "<|a|b|>"
  // stays whole because "|b" does not close it, and the scan never steps back over removed text.
  const Case cases[] = {
      {"end-of-text only", "<|endoftext|>", ""},
      {"tokens and blanks only", "  <|0.00|> \n", ""},
      {"empty", "", ""},
      {"tokens around words", "<|0.00|> Hello  world <|1.00|>", "Hello  world"},
      {"empty token", "<||>x", "x"},
      {"bar inside is no token", "<|a|b|>", "<|a|b|>"},
      {"no rescan after a removal", "<<|x|>|y|>", "<|y|>"},
      {"token across a line break", "<|a\nb|>ok", "ok"},
      {"unclosed token", "<|abc", "<|abc"},
      {"token at the very end, cut short", "ok <|", "ok <|"},
      {"ideographic and no-break spaces", "\u3000こんにちは\u00a0", "こんにちは"},
      {"every space kind",
       "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x"
       "\u2005\u3000\u0085",
       "x"},
      {"zero-width space and BOM stay", "\u200bx\ufeff", "\u200bx\ufeff"},
      {"inner spaces stay", " a \u3000 b ", "a \u3000 b"},
      {"look-alike bytes are not spaces", "x\u2030", "x\u2030"},  // E2 80 B0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanSegmentText(c.text), c.kept);
  }
}

TEST(SegmentText, LogFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/c.wav", "c.wav"}, {"/a/b/c.wav", "c.wav"},
      {"c.wav", "c.wav"},     {"dir/sub/", "sub"},
      {"sub///", "sub"},      {"/", "/"},
      {"///", "/"},           {"", ""},
      {"a//b.wav", "b.wav"},  {"/tmp/x y.mp3", "x y.mp3"},
  };
  // All-slash paths give "/"; otherwise trailing slashes go first, so "sub///" ends at "sub", and
  // the last remaining "/" splits off the name.
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(logFileName(path), name);
  }
}

}  // namespace
}  // namespace lotisk
