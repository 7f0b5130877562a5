/*
 * Checks JSON syntax one byte at a time. Scanner::check passes each byte to the current step
 * function, which validates it and installs the step for the next byte, while parseState_ records
 * which objects and arrays are open. A finished value always goes through endValue, which reads
 * the top of that stack to decide whether ':', ',' or a closing bracket may follow. Once the
 * outermost value closes, endTop_ is set. The first error turns the step into a no-op and fills
 * err_, and check returns at once. Numbers and literals have no closing byte, so check feeds a
 * final space to end them.
 */
#include "json_syntax.h"

#include <cstdint>
#include <vector>

#include "go_quote.h"
#include "utf8.h"

namespace mervane {
namespace {

bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Go's quoteChar: the byte as a rune (0xEF is U+00EF) in single quotes, strconv.Quote-escaped.
std::string quoteChar(unsigned char c) {
  // The two quote characters are written out directly: the apostrophe is escaped because the
  // result is wrapped in single quotes, and the double quote is left bare.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  // The byte is taken as the code point of the same value, so bytes 0x80..0xFF are encoded as
  // two-byte UTF-8 sequences rather than as lone invalid bytes.
  utf8::appendRune(rune, c);
  const std::string q = goQuote(rune);
  // goQuote's text comes wrapped in double quotes; substr strips them so that single quotes can
  // surround the escaped body.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Go's scanner: one step per byte through a state function, as in scanner.go, with the object and
// array nesting in parseState_.
class Scanner {
 public:
  // The syntax error of data, or nullopt when data holds exactly one JSON value with only
  // space, tab, CR and LF around it.
  static std::optional<std::string> check(std::string_view data) {
    Scanner s;
    for (unsigned char c : data) {
      // step_ is a plain function pointer taking the scanner, so whichever step runs may replace
      // s.step_ for the next byte.
      s.step_(s, c);
      if (s.err_) return s.err_;
    }
    // The value closed inside the loop (a bracket or a string), and endTop rejected any non-space
    // byte after it, so nothing is left to check.
    if (s.endTop_) return std::nullopt;
    s.step_(s, ' ');  // ends a number or a literal at the very end ("tru" fails here, as in Go)
    if (s.err_) return s.err_;
    if (s.endTop_) return std::nullopt;
    // Reached for empty or all-space input, or when the data stops inside a string, an escape, an
    // object or an array.
    return "unexpected end of JSON input";
  }

 private:
  // ObjectKey waits for ':' after a key, ObjectValue for ',' or '}' after a value, and ArrayValue
  // for ',' or ']' after an element.
  enum class Parse : uint8_t { ObjectKey, ObjectValue, ArrayValue };
  using Step = void (*)(Scanner&, unsigned char);

  void error(unsigned char c, std::string_view context) {
    // Once the no-op step is installed, every later byte is ignored, so the first error is the one
    // reported.
    step_ = [](Scanner&, unsigned char) {};
    err_ = "invalid character " + quoteChar(c) + " " + std::string(context);
  }
  void push(unsigned char c, Parse p) {
    parseState_.push_back(p);
    // The push comes before the depth test, so the error fires on the bracket that would make the
    // depth kMaxJsonDepth + 1.
    if (parseState_.size() > kMaxJsonDepth) error(c, "exceeded max depth");
  }

  static void beginValueOrEmpty(Scanner& s, unsigned char c) {
    if (isJsonSpace(c)) return;
    // A ']' right after '[' closes an empty array. After a ',' the step is beginValue instead, so
    // "[1,]" fails.
    if (c == ']') return endValue(s, c);
    beginValue(s, c);
  }

  static void beginValue(Scanner& s, unsigned char c) {
    if (isJsonSpace(c)) return;
    switch (c) {
      case '{':
        s.step_ = beginStringOrEmpty;
        return s.push(c, Parse::ObjectKey);
      case '[':
        s.step_ = beginValueOrEmpty;
        return s.push(c, Parse::ArrayValue);
      case '"':
        s.step_ = inString;
        return;
      case '-':
        s.step_ = neg;
        return;
      case '0':
        s.step_ = zero;
        return;
      case 't':
        return s.beginLiteral("true");
      case 'f':
        return s.beginLiteral("false");
      case 'n':
        return s.beginLiteral("null");
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      s.step_ = oneToNine;
      return;
    }
    s.error(c, "looking for beginning of value");
  }

  static void beginStringOrEmpty(Scanner& s, unsigned char c) {
    if (isJsonSpace(c)) return;
    if (c == '}') {
      // Switching the top to ObjectValue lets endValue accept '}' and pop; under ObjectKey it
      // would demand ':'.
      s.parseState_.back() = Parse::ObjectValue;
      return endValue(s, c);
    }
    beginString(s, c);
  }

  static void beginString(Scanner& s, unsigned char c) {
    if (isJsonSpace(c)) return;
    if (c == '"') {
      s.step_ = inString;
      return;
    }
    s.error(c, "looking for beginning of object key string");
  }

  static void endValue(Scanner& s, unsigned char c) {
    // An empty stack means the value just finished was the top-level one. The byte that ended it
    // (a number's terminator, or whatever follows a string) is then judged by endTop.
    if (s.parseState_.empty()) {
      s.step_ = endTop;
      s.endTop_ = true;
      return endTop(s, c);
    }
    // Space between a value and its delimiter is skipped. step_ is set here because a number step
    // may have called endValue directly.
    if (isJsonSpace(c)) {
      s.step_ = endValue;
      return;
    }
    Parse& ps = s.parseState_.back();
    switch (ps) {
      case Parse::ObjectKey:
        if (c == ':') {
          ps = Parse::ObjectValue;
          s.step_ = beginValue;
          return;
        }
        return s.error(c, "after object key");
      case Parse::ObjectValue:
        if (c == ',') {
          ps = Parse::ObjectKey;
          s.step_ = beginString;
          return;
        }
        if (c == '}') return s.pop();
        return s.error(c, "after object key:value pair");
      case Parse::ArrayValue:
        if (c == ',') {
          s.step_ = beginValue;
          return;
        }
        if (c == ']') return s.pop();
        return s.error(c, "after array element");
    }
  }

  // After a close, either the whole document is done or the enclosing container holds a finished
  // value; endValue handles what comes next.
  void pop() {
    parseState_.pop_back();
    if (parseState_.empty()) {
      step_ = endTop;
      endTop_ = true;
    } else {
      step_ = endValue;
    }
  }

  static void endTop(Scanner& s, unsigned char c) {
    if (!isJsonSpace(c)) s.error(c, "after top-level value");
  }

  // Bytes 0x80 and above pass unchecked, which is why invalid UTF-8 inside strings is accepted;
  // only control bytes below 0x20 fail.
  static void inString(Scanner& s, unsigned char c) {
    if (c == '"') {
      s.step_ = endValue;
    } else if (c == '\\') {
      s.step_ = inStringEsc;
    } else if (c < 0x20) {
      s.error(c, "in string literal");
    }
  }

  static void inStringEsc(Scanner& s, unsigned char c) {
    switch (c) {
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case '\\':
      case '/':
      case '"':
        s.step_ = inString;
        return;
      case 'u':
        s.step_ = inStringEscU;
        // Exactly four hex digits must follow; inStringEscU counts them down.
        s.hexLeft_ = 4;
        return;
      default:
        s.error(c, "in string escape code");
    }
  }

  static void inStringEscU(Scanner& s, unsigned char c) {
    if (!isHex(c)) return s.error(c, "in \\u hexadecimal character escape");
    if (--s.hexLeft_ == 0) s.step_ = inString;
  }

  // A digit must follow '-', so a lone "-" or "-.5" fails here.
  static void neg(Scanner& s, unsigned char c) {
    if (c == '0') {
      s.step_ = zero;
    } else if (c >= '1' && c <= '9') {
      s.step_ = oneToNine;
    } else {
      s.error(c, "in numeric literal");
    }
  }

  // Digits extend the integer; any other byte is treated as if it followed a lone zero.
  static void oneToNine(Scanner& s, unsigned char c) {
    if (isDigit(c)) return;
    zero(s, c);
  }

  // A leading zero may be followed only by a fraction, an exponent or the end, so in "01" the '1'
  // fails in endValue or endTop.
  static void zero(Scanner& s, unsigned char c) {
    if (c == '.') {
      s.step_ = dot;
    } else if (c == 'e' || c == 'E') {
      s.step_ = exponent;
    } else {
      endValue(s, c);
    }
  }

  static void dot(Scanner& s, unsigned char c) {
    if (isDigit(c)) {
      s.step_ = dotDigits;
    } else {
      s.error(c, "after decimal point in numeric literal");
    }
  }

  static void dotDigits(Scanner& s, unsigned char c) {
    if (isDigit(c)) return;
    if (c == 'e' || c == 'E') {
      s.step_ = exponent;
    } else {
      endValue(s, c);
    }
  }

  // A sign is optional; without one, this byte is checked as the first exponent digit.
  static void exponent(Scanner& s, unsigned char c) {
    if (c == '+' || c == '-') {
      s.step_ = exponentSign;
      return;
    }
    exponentSign(s, c);
  }

  static void exponentSign(Scanner& s, unsigned char c) {
    if (isDigit(c)) {
      s.step_ = exponentDigits;
    } else {
      s.error(c, "in exponent of numeric literal");
    }
  }

  static void exponentDigits(Scanner& s, unsigned char c) {
    if (isDigit(c)) return;
    endValue(s, c);
  }

  // Position 1 because beginValue has already consumed the literal's first letter.
  void beginLiteral(std::string_view word) {
    literal_ = word;
    literalPos_ = 1;
    step_ = inLiteral;
  }

  // The rest of true, false or null after its first letter.
  static void inLiteral(Scanner& s, unsigned char c) {
    // For "trUe" the byte 'U' fails here with "(expecting 'u')".
    const char want = s.literal_[s.literalPos_];
    if (c != static_cast<unsigned char>(want)) {
      return s.error(c, "in literal " + std::string(s.literal_) + " (expecting '" + want + "')");
    }
    // After the last letter the literal is a finished value, so the next byte goes to endValue.
    if (++s.literalPos_ == s.literal_.size()) s.step_ = endValue;
  }

  // The input must open with a value, after optional space.
  Step step_ = beginValue;
  std::vector<Parse> parseState_;
  bool endTop_ = false;
  int hexLeft_ = 0;
  // Always views a string literal, so it never dangles.
  std::string_view literal_;
  size_t literalPos_ = 0;
  std::optional<std::string> err_;
};

}  // namespace

std::optional<std::string> checkJsonSyntax(std::string_view text) {
  return Scanner::check(text);
}

}  // namespace mervane
