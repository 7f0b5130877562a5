/*
 * Table-driven tests for the bridge envelope: each test fills an array of Case records, loops over
 * it under SCOPED_TRACE so a failure names its case, and compares exact strings. Decoding runs
 * through decodeRequest for whole lines and through unmarshalParams, via the FetchLike record, for
 * params text. Encoding runs through appendJsonString, appendJsonValue, encodeReply and
 * encodeErrorReply, and one test decodes an id and re-encodes it. Separate tests feed nesting far
 * past the depth bound, in both directions, and a seeded mutation loop feeds broken lines to both
 * decoders, checking only that nothing crashes and that accepted ids re-encode without escaped
 * replacement runes.
 */
#include "envelope.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

// Expected decoder texts are Go 1.26 encoding/json's, with "Go struct field T.x" shortened to
// "field x" and "Go value of type main.T" to "value of type T"; a Go program decoding and encoding
// the same inputs agreed.

namespace mervane {
namespace {

using nlohmann::json;

// Builds n back-to-back copies of s, reserving the full size first; the tests use it for deep
// bracket runs and repeated U+FFFD bytes.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Every line here must decode; params is compared as raw text, so "Params":5 binds the
// one-character text "5", and an absent member stays nullopt while "params":null keeps the text
// "null".
TEST(DecodeRequestTest, AcceptsAndBinds) {
  struct Case {
    const char* name;
    std::string line;
    std::string id, method;
    std::optional<std::string> params;
  };
  const Case cases[] = {
      {"ping", "{\"id\":\"1\",\"method\":\"ping\"}\n", "1", "ping", std::nullopt},
      {"names any case, params kept raw", R"({"ID":"7","METHOD":"ping","Params":5})", "7", "ping",
       "5"},
      {"CRLF", "{\"id\":\"1\",\"method\":\"ping\"}\r\n", "1", "ping", std::nullopt},
      {"white space around and inside", " \t{ \"id\" : \"1\" ,\"method\":\"x\" } \r\n", "1", "x",
       std::nullopt},
      {"null line", "null\n", "", "", std::nullopt},
      {"empty object", "{}", "", "", std::nullopt},
      {"later duplicate wins", R"({"id":"a","id":"b"})", "b", "", std::nullopt},
      {"case-variant duplicate wins", R"({"id":"a","Id":"b"})", "b", "", std::nullopt},
      {"null keeps earlier value", R"({"id":"a","ID":null})", "a", "", std::nullopt},
      {"null id", R"({"id":null,"method":null})", "", "", std::nullopt},
      {"escaped name", R"({"\u0069d":"x"})", "x", "", std::nullopt},
      {"escaped method", R"({"method":"p\u0069ng"})", "", "ping", std::nullopt},
      {"long s folds to s", "{\"param\xC5\xBF\":1}", "", "", "1"},  // "paramſ"
      {"dotted I does not fold", "{\"\xC4\xB0\x64\":\"x\"}", "", "", std::nullopt},
      {"unknown members ignored", R"({"x":{"y":[1,2,{"z":null}]},"id":"1","q":1e999})", "1", "",
       std::nullopt},
      {"params null kept", R"({"params":null})", "", "", "null"},
      {"params raw text exact", "{\"params\" :  {\"a\" : [ 1 , \"\\u00e9\xFF\" ] }  }", "", "",
       "{\"a\" : [ 1 , \"\\u00e9\xFF\" ] }"},
      {"params last duplicate", R"({"params":"x","PARAMS":[1]})", "", "", "[1]"},
      {"huge numbers pass syntax", R"({"params":123456789012345678901234567890e999})", "", "",
       "123456789012345678901234567890e999"},
      {"escapes", R"({"id":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t", "", std::nullopt},
      {"surrogate pair", R"({"id":"\ud83d\ude00"})", "\xF0\x9F\x98\x80", "", std::nullopt},
      {"lone high surrogate", R"({"id":"\ud800"})", "\xEF\xBF\xBD", "", std::nullopt},
      {"high surrogate then A", R"({"id":"\ud800\u0041"})",
       "\xEF\xBF\xBD"
       "A",
       "", std::nullopt},
      {"low then high surrogate", R"({"id":"\udc00\ud800"})", "\xEF\xBF\xBD\xEF\xBF\xBD", "",
       std::nullopt},
      {"high, high, low", R"({"id":"\ud800\ud800\udc00"})", "\xEF\xBF\xBD\xF0\x90\x80\x80", "",
       std::nullopt},
      {"escaped NUL", R"({"id":"a\u0000b"})", std::string("a\0b", 3), "", std::nullopt},
      {"invalid byte", "{\"id\":\"a\xFF\"}", "a\xEF\xBF\xBD", "", std::nullopt},
      {"truncated sequence", "{\"id\":\"\xE2\x82\"}", "\xEF\xBF\xBD\xEF\xBF\xBD", "", std::nullopt},
      {"surrogate bytes", "{\"id\":\"\xED\xA0\x80\"}", repeat("\xEF\xBF\xBD", 3), "", std::nullopt},
      {"DEL and high bytes raw", "{\"id\":\"\x7F\xC3\xA9\"}", "\x7F\xC3\xA9", "", std::nullopt},
      {"depth 10000", "{\"x\":" + repeat("[", 9999) + repeat("]", 9999) + ",\"id\":\"d\"}", "d", "",
       std::nullopt},
  };
  // ASSERT_TRUE returns from the whole test function, so one failing case stops the rest of the
  // table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RpcRequest> r = decodeRequest(c.line);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->params, c.params);
  }
}

// Syntax errors come from checkJsonSyntax before any binding; a well-formed non-object top level
// fails with the record name "rpcRequest". Where the input ends inside a number or literal, the
// expected text names the character ' '.
TEST(DecodeRequestTest, RejectsWithGoMessages) {
  struct Case {
    const char* name;
    std::string line;
    std::string message;
  };
  // In the BOM and NBSP cases the offending byte is quoted as the character with that byte's
  // value, so it shows up in its two-byte UTF-8 form; form feed is rejected because only space,
  // tab, CR and LF count as white space.
  const Case cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"blank line", "\n", "unexpected end of JSON input"},
      {"BOM", "\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"NBSP", "\xC2\xA0{}", "invalid character '\xC3\x82' looking for beginning of value"},
      {"form feed", "\f{}", "invalid character '\\f' looking for beginning of value"},
      {"two objects", "{}{}", "invalid character '{' after top-level value"},
      {"trailing garbage", R"({"id":"a"} x)", "invalid character 'x' after top-level value"},
      {"raw control in string", "{\"id\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {"raw NUL in string", std::string("{\"id\":\"\0\"}", 9),
       "invalid character '\\x00' in string literal"},
      {"array", "[]", "json: cannot unmarshal array into value of type rpcRequest"},
      {"number", "5", "json: cannot unmarshal number into value of type rpcRequest"},
      {"string", "\"x\"", "json: cannot unmarshal string into value of type rpcRequest"},
      {"bool", "true", "json: cannot unmarshal bool into value of type rpcRequest"},
      {"numeric id", R"({"id":7,"method":"ping"})",
       "json: cannot unmarshal number into field id of type string"},
      {"bool id", R"({"id":true})", "json: cannot unmarshal bool into field id of type string"},
      {"array id", R"({"id":[1]})", "json: cannot unmarshal array into field id of type string"},
      {"object method", R"({"method":{}})",
       "json: cannot unmarshal object into field method of type string"},
      {"leading zero", "01", "invalid character '1' after top-level value"},
      {"plus sign", "+1", "invalid character '+' looking for beginning of value"},
      {"leading dot", ".5", "invalid character '.' looking for beginning of value"},
      {"trailing dot", "1.", "invalid character ' ' after decimal point in numeric literal"},
      {"empty exponent", "1e+", "invalid character ' ' in exponent of numeric literal"},
      {"NaN", "NaN", "invalid character 'N' looking for beginning of value"},
      {"bare minus", "-x", "invalid character 'x' in numeric literal"},
      {"cut literal", "tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"upper-case literal", "Null", "invalid character 'N' looking for beginning of value"},
      {"bad escape", R"("\x")", "invalid character 'x' in string escape code"},
      {"bad hex escape", R"("\u12g4")",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"trailing comma", R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"missing comma", "[1 2]", "invalid character '2' after array element"},
      {"non-string key", "{1:2}",
       "invalid character '1' looking for beginning of object key string"},
      {"unterminated", R"({"id":"a)", "unexpected end of JSON input"},
      {"depth 10001", repeat("[", 10001) + repeat("]", 10001),
       "invalid character '[' exceeded max depth"},
      {"objects depth 10001", repeat("{\"a\":", 10001), "invalid character '{' exceeded max depth"},
  };
  // A failed decode must still carry the message; ASSERT_FALSE stops the test if a bad line is
  // accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RpcRequest> r = decodeRequest(c.line);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
}

// The depth limit stops the scan at the 10001st bracket, so a million of them fail quickly with
// the same message as the small case, without recursion.
TEST(DecodeRequestTest, MillionOpenBracketsFailWithoutRecursion) {
  const std::string line = repeat("[", 1000000) + "\n";
  Result<RpcRequest> r = decodeRequest(line);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "invalid character '[' exceeded max depth");
  // unmarshalParams runs the same syntax check first, so even a single bound field sees the
  // failure; the std::string converts to the optional parameter.
  std::string x;
  const FieldBinding one[] = {{"x", &x}};
  EXPECT_FALSE(unmarshalParams(line, one).ok());
}

// The record of "fetch_messages" plus the list of "resolve_lids".
struct FetchLike {
  // Default members make the empty initializer {} mean "nothing bound", which is what absent, null
  // and empty inputs must leave.
  std::string identifier, chatJid;
  bool syncAll = false;
  int64_t limit = 0;
  std::vector<std::string> lids;
  // The defaulted comparison lets EXPECT_EQ check every field, lids included, in one assertion.
  bool operator==(const FetchLike&) const = default;
};

// Binds each member by its JSON name through pointers into p, so the bindings are only valid while
// p lives; the array converts to the span parameter.
Status unmarshalFetchLike(const std::optional<std::string>& text, FetchLike& p) {
  const FieldBinding fields[] = {{"identifier", &p.identifier},
                                 {"chat_jid", &p.chatJid},
                                 {"sync_all", &p.syncAll},
                                 {"limit", &p.limit},
                                 {"lids", &p.lids}};
  return unmarshalParams(text, fields);
}

// Each case decodes into a fresh FetchLike and must succeed with exactly the wanted record.
TEST(UnmarshalParamsTest, Binds) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    FetchLike want;
  };
  const int64_t kMin = INT64_MIN;
  // "lids null element keeps earlier element" traces the list rule: the first member leaves
  // {"a","b"}; the second, [null], counts one element whose slot already holds "a", so null keeps
  // it, and resize(1) drops "b". On an empty list, [null,"a"] appends "" and then "a". "negative
  // zero" relies on from_chars reading "-0" as 0.
  const Case cases[] = {
      {"absent", std::nullopt, {}},
      {"empty text counts as absent", "", {}},
      {"null", "null", {}},
      {"empty object", "{}", {}},
      {"all fields",
       R"({"identifier":"+1","chat_jid":"c@g.us","sync_all":true,"limit":50})",
       {"+1", "c@g.us", true, 50, {}}},
      {"case-insensitive names",
       R"({"IDENTIFIER":"+1","Chat_Jid":"c","SYNC_ALL":true})",
       {"+1", "c", true, 0, {}}},
      {"long s in sync_all", "{\"\xC5\xBFync_all\":true}", {"", "", true, 0, {}}},
      {"escaped long s", R"({"\u017fync_all":true})", {"", "", true, 0, {}}},
      {"later case variant wins",
       R"({"Identifier":"a","identifier":"b"})",
       {"b", "", false, 0, {}}},
      {"later duplicate wins", R"({"identifier":"b","Identifier":"a"})", {"a", "", false, 0, {}}},
      {"null leaves fields",
       R"({"identifier":"a","limit":5,"sync_all":true,"identifier":null,)"
       R"("limit":null,"sync_all":null})",
       {"a", "", true, 5, {}}},
      {"unknown members of any type",
       R"({"identifier":"+1","x":{"limit":"x"},"y":[true]})",
       {"+1", "", false, 0, {}}},
      {"negative zero", R"({"limit":-0})", {"", "", false, 0, {}}},
      {"int64 max", R"({"limit":9223372036854775807})", {"", "", false, INT64_MAX, {}}},
      {"int64 min", R"({"limit":-9223372036854775808})", {"", "", false, kMin, {}}},
      {"false", R"({"sync_all":false})", {}},
      {"lids", R"({"lids":["a","b"]})", {"", "", false, 0, {"a", "b"}}},
      {"lids null element", R"({"lids":[null,"a"]})", {"", "", false, 0, {"", "a"}}},
      {"lids empty", R"({"lids":[]})", {}},
      {"lids null", R"({"lids":["a"],"LIDS":null})", {}},
      {"lids replaced by later", R"({"lids":["a","b"],"lids":["c"]})", {"", "", false, 0, {"c"}}},
      {"lids null element keeps earlier element",
       R"({"lids":["a","b"],"lids":[null]})",
       {"", "", false, 0, {"a"}}},
      {"escapes in values",
       R"({"identifier":"\u003c\ud800"})",
       {"<\xEF\xBF\xBD", "", false, 0, {}}},
  };
  // A new record per case keeps values from leaking between cases, which matters for the "null
  // leaves fields" expectations.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchLike got;
    Status st = unmarshalFetchLike(c.text, got);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(got, c.want);
  }
}

// Each text must fail with the exact Go-style message; int64 mismatches quote the number's raw
// text, other kinds only its kind name.
TEST(UnmarshalParamsTest, RejectsTypeAndShape) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // "zero fraction" fails because from_chars stops at the '.', leaving ptr short of the end;
  // "above int64" fails with result_out_of_range. Members are bound in order and the first failure
  // returns, so a later valid "limit" cannot rescue an earlier 2.5, and a syntax error wins over
  // any type mismatch.
  const Case cases[] = {
      {"array", "[]", "json: cannot unmarshal array into value of type params"},
      {"number", "5", "json: cannot unmarshal number into value of type params"},
      {"string", "\"x\"", "json: cannot unmarshal string into value of type params"},
      {"bool", "true", "json: cannot unmarshal bool into value of type params"},
      {"fraction", R"({"limit":2.5})",
       "json: cannot unmarshal number 2.5 into field limit of type int64"},
      {"exponent", R"({"limit":1e2})",
       "json: cannot unmarshal number 1e2 into field limit of type int64"},
      {"zero fraction", R"({"limit":100.0})",
       "json: cannot unmarshal number 100.0 into field limit of type int64"},
      {"quoted number", R"({"limit":"5"})",
       "json: cannot unmarshal string into field limit of type int64"},
      {"above int64", R"({"limit":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field limit of type int64"},
      {"below int64", R"({"limit":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field limit of type int64"},
      {"bool limit", R"({"limit":true})",
       "json: cannot unmarshal bool into field limit of type int64"},
      {"number identifier", R"({"identifier":1})",
       "json: cannot unmarshal number into field identifier of type string"},
      {"object chat_jid", R"({"chat_jid":{"a":1}})",
       "json: cannot unmarshal object into field chat_jid of type string"},
      {"number sync_all", R"({"sync_all":1})",
       "json: cannot unmarshal number into field sync_all of type bool"},
      {"string sync_all", R"({"sync_all":"true"})",
       "json: cannot unmarshal string into field sync_all of type bool"},
      {"lids string", R"({"lids":"x"})",
       "json: cannot unmarshal string into field lids of type []string"},
      {"lids object", R"({"lids":{}})",
       "json: cannot unmarshal object into field lids of type []string"},
      {"lids number element", R"({"lids":[1]})",
       "json: cannot unmarshal number into field lids of type string"},
      {"first mismatch reported", R"({"identifier":1,"limit":2.5})",
       "json: cannot unmarshal number into field identifier of type string"},
      {"mismatch fails despite later fix", R"({"limit":2.5,"limit":3})",
       "json: cannot unmarshal number 2.5 into field limit of type int64"},
      {"syntax first", R"({"limit":2.5,})",
       "invalid character '}' looking for beginning of object key string"},
  };
  // ASSERT_FALSE guards the message check, since a passing Status would carry no useful text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchLike got;
    Status st = unmarshalFetchLike(c.text, got);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.message);
  }
}

// U+212A KELVIN SIGN folds to "k", as U+017F does to "s"; U+0130 and U+0131 fold to no ASCII
// letter.
TEST(UnmarshalParamsTest, FoldsNonAsciiRunesLikeGo) {
  // Only foldForAsciiName's two non-ASCII runes can reach an ASCII name; other runes are compared
  // unchanged and never equal an ASCII letter.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"Kelvin sign", "{\"\xE2\x84\xAAind\":\"x\"}", "x"},
      {"escaped Kelvin sign", R"({"\u212aIND":"x"})", "x"},
      {"dotted capital I", "{\"k\xC4\xB0nd\":\"x\"}", ""},
      {"dotless small i", "{\"k\xC4\xB1nd\":\"x\"}", ""},
  };
  // kind is declared inside the loop so each case starts from "" and the no-match cases can expect
  // it unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string kind;
    const FieldBinding fields[] = {{"kind", &kind}};
    Status st = unmarshalParams(c.text, fields);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(kind, c.want);
  }
}

// selectSlot finds no slot for "limit", so skipValue steps over its string value and no type check
// runs.
TEST(UnmarshalParamsTest, OnlyBoundFieldsAreChecked) {
  // list_chats binds only "identifier": a mistyped "limit" is an unknown member there.
  std::string identifier;
  const FieldBinding fields[] = {{"identifier", &identifier}};
  Status st = unmarshalParams(std::string(R"({"identifier":"+1","limit":"x"})"), fields);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(identifier, "+1");
}

TEST(AppendJsonStringTest, EscapesPerTable) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls lower-case", std::string("\0\x01\x1f\x0b", 4),
       R"("\u0000\u0001\u001f\u000b")"},
      {"html", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
      {"slash and DEL raw", "a/b\x7F", "\"a/b\x7F\""},
      {"valid non-ASCII raw", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},
      {"U+FFFD raw", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"FF", "\xFF", R"("\ufffd")"},
      {"overlong NUL", "\xC0\x80", R"("\ufffd\ufffd")"},
      {"truncated", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"truncated then ASCII", "\xE2\x82z", R"("\ufffd\ufffdz")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong E0", "\xE0\x9F\xBF", R"("\ufffd\ufffd\ufffd")"},
      {"overlong F0", "\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"stray continuation",
       "a\x80"
       "b",
       R"("a\ufffdb")"},
      {"C1 lead", "\xC1\xBF", R"("\ufffd\ufffd")"},
      {"F5", "\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"cut four-byte", "\xF0\x90\x80", R"("\ufffd\ufffd\ufffd")"},
      {"edge runes valid", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendJsonString(out, c.input);
    EXPECT_EQ(out, c.want);
  }
}

// Objects come out in ascending byte order because nlohmann::json keeps members in a std::map by
// default: 'B' (0x42) before '_' (0x5F) before lower case, and a key with a lead byte of 0xC3
// last.
TEST(AppendJsonValueTest, Compact) {
  struct Case {
    const char* name;
    json value;
    std::string want;
  };
  // Float cases trace appendFloat: 1.5e-7 prints as "1.5e-07" and loses the exponent's leading
  // zero; 1e21 stays "1e+21" because its exponent has no leading zero; 1e20 is fixed but at least
  // 1e16, so it is rebuilt from the digit "1" and exponent 20 as "1" plus twenty zeros; 0.000001
  // is not below 1e-6 and stays fixed; -0.0 has magnitude 0 and prints "-0".
  const Case cases[] = {
      {"null", nullptr, "null"},
      {"bools", json::array({true, false}), "[true,false]"},
      {"signed", json(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {"unsigned", json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"empty containers", json::array({json::array(), json::object()}), "[[],{}]"},
      {"members in byte order", json{{"b", 1}, {"a", 2}, {"B", 3}, {"\xC3\xA9", 4}, {"_", 5}},
       "{\"B\":3,\"_\":5,\"a\":2,\"b\":1,\"\xC3\xA9\":4}"},
      {"nested", json{{"pong", "ok"}, {"list", {1, "x", nullptr, {{"k", "<"}}}}},
       R"({"list":[1,"x",null,{"k":"\u003c"}],"pong":"ok"})"},
      {"keys escaped", json{{"a<b", "&"}}, R"({"a\u003cb":"\u0026"})"},
      {"float", json(2.5), "2.5"},
      {"float integral", json(100.0), "100"},
      {"float small", json(0.000001), "0.000001"},
      {"float tiny", json(1.5e-7), "1.5e-7"},
      {"float large", json(1e21), "1e+21"},
      {"float below 1e21", json(1e20), "100000000000000000000"},
      {"negative zero", json(-0.0), "-0"},
  };
  // out starts empty per case, so the whole output must equal want.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendJsonValue(out, c.value);
    EXPECT_EQ(out, c.want);
  }
}

// Wraps an empty array 100000 times, giving 100001 nested arrays; the explicit stack in
// appendJsonValue must walk them all.
TEST(AppendJsonValueTest, DeepValueDoesNotRecurse) {
  json v = json::array();
  for (int i = 0; i < 100000; ++i) {
    json outer = json::array();
    // Moving the chain into the new outer array avoids a deep copy on each of the 100000 steps.
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  std::string out;
  appendJsonValue(out, v);
  EXPECT_EQ(out, repeat("[", 100001) + repeat("]", 100001));
}

// Replies are built while the table is constructed; an absent result leaves the member out, while
// json(nullptr) writes "result":null.
TEST(EncodeReplyTest, Envelopes) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"ping", encodeReply("1", json{{"pong", "ok"}}),
       "{\"id\":\"1\",\"result\":{\"pong\":\"ok\"}}\n"},
      {"no result", encodeReply("3", std::nullopt), "{\"id\":\"3\"}\n"},
      {"null result", encodeReply("4", json(nullptr)), "{\"id\":\"4\",\"result\":null}\n"},
      {"empty list", encodeReply("5", json::array()), "{\"id\":\"5\",\"result\":[]}\n"},
      {"empty object", encodeReply("6", json::object()), "{\"id\":\"6\",\"result\":{}}\n"},
      {"empty id", encodeReply("", std::nullopt), "{\"id\":\"\"}\n"},
      {"error", encodeErrorReply("", "unknown method: "),
       "{\"id\":\"\",\"error\":{\"message\":\"unknown method: \"}}\n"},
      {"error escapes", encodeErrorReply("2", "unknown method: <PING>\n"),
       "{\"id\":\"2\",\"error\":{\"message\":\"unknown method: \\u003cPING\\u003e\\n\"}}\n"},
      {"id escapes", encodeReply("<a&b>", std::nullopt), "{\"id\":\"\\u003ca\\u0026b\\u003e\"}\n"},
      {"id with NUL", encodeReply(std::string_view("a\0b", 3), std::nullopt),
       "{\"id\":\"a\\u0000b\"}\n"},
  };
  // Only the comparison is left to do here, since every got value was computed above.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Echoes are value-level: the id is decoded, then encoded afresh.
TEST(EncodeReplyTest, EchoesDecodedId) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"escaped slash", R"({"id":"a\/b"})", "{\"id\":\"a/b\"}\n"},
      {"escaped e acute", R"({"id":"\u00e9"})", "{\"id\":\"\xC3\xA9\"}\n"},
      {"lone surrogate", R"({"id":"\ud800"})", "{\"id\":\"\xEF\xBF\xBD\"}\n"},
      {"invalid byte", "{\"id\":\"\xFF\"}", "{\"id\":\"\xEF\xBF\xBD\"}\n"},
      {"less-than", R"({"id":"<"})", "{\"id\":\"\\u003c\"}\n"},
      {"escaped less-than", R"({"id":"\u003c"})", "{\"id\":\"\\u003c\"}\n"},
      {"escaped controls", R"({"id":"\u0008\u000c\u001f"})", "{\"id\":\"\\b\\f\\u001f\"}\n"},
      {"escaped separator", R"({"id":"\u2028"})", "{\"id\":\"\\u2028\"}\n"},
      {"later duplicate", R"({"id":"1","id":"2"})", "{\"id\":\"2\"}\n"},
  };
  // The decode must succeed before the id is re-encoded with no result member.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RpcRequest> r = decodeRequest(c.line);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(encodeReply(r->id, std::nullopt), c.want);
  }
}

// Mutated lines never crash the decoder, and what it accepts re-encodes as valid UTF-8 ids.
TEST(DecodeRequestTest, SurvivesMutatedLines) {
  // Two seeds cover a full fetch request and a line with escapes, case variants and nested params.
  const std::string seeds[] = {
      R"({"id":"1","method":"fetch_messages","params":{"identifier":"+1","limit":5,"lids":[]}})",
      R"({"ID":"\ud83d\ude00","Method":"p\u0069ng","params":[1,2.5e-3,{"x":[true,false,null]}]})",
  };
  // A fixed seed makes every run mutate the same way, so a failing line can be reproduced.
  std::mt19937 rng(20240611);
  // Inserted bytes are drawn from JSON punctuation, space, a control byte, DEL, two high bytes and
  // characters of numbers and literals.
  const std::string alphabet =
      "{}[]\",:\\ \x01\x7f\x80\xff"
      "0e.-+tnu";
  // Rounds alternate between the two seeds.
  for (int round = 0; round < 20000; ++round) {
    std::string line = seeds[round % 2];
    // One to four mutations per round; with at most four deletions from a long seed the line never
    // empties, so the modulo below never divides by zero.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) {
      const size_t at = rng() % line.size();
      // Each mutation deletes a byte, inserts one from the alphabet or overwrites one with any
      // byte value.
      switch (rng() % 3) {
        case 0:
          line.erase(at, 1);
          break;
        case 1:
          line.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          line[at] = static_cast<char>(rng() % 256);
      }
    }
    // The decode may fail or succeed; only an accepted line is checked further.
    Result<RpcRequest> r = decodeRequest(line);
    if (r.ok()) {
      const std::string reply = encodeReply(r->id, std::nullopt);
      EXPECT_EQ(reply.find("\\ufffd"), std::string::npos) << line;  // decoded ids are valid UTF-8
    }
    // The same record absorbs both unmarshal calls; their results are ignored because only
    // surviving the input matters.
    FetchLike p;
    (void)unmarshalFetchLike(line, p);
    // When the line decoded with a params member, its raw text is fed to the params decoder as
    // well.
    if (r.ok() && r->params) (void)unmarshalFetchLike(r->params, p);
  }
}

}  // namespace
}  // namespace mervane
