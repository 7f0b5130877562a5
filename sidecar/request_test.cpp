/*
 * Tests parseRequest with a table of lines that must parse or be refused, plus one test of the
 * values handed out. The table probes the nesting limit at and past kMaxNesting, brackets and
 * escaped quotes inside strings, raw versus escaped NUL bytes, and the envelope's shape rules.
 */
#include "sidecar/request.h"

#include <string>

#include <gtest/gtest.h>

namespace sidecar {
namespace {

using nlohmann::json;

// A request whose params hold arrays nested so that the line is `levels` deep.
std::string nested(size_t levels) {
  // The outer object is level 1 and params is level 2, so k arrays make the line `levels` deep;
  // nested(10000) holds 9998 arrays. levels must be at least 2 because k is unsigned.
  const size_t k = levels - 2;
  return R"({"id":"n","method":"m","params":{"x":)" + std::string(k, '[') + std::string(k, ']') +
         "}}";
}

TEST(ParseRequest, TakesWellFormedLinesAndRefusesTheRest) {
  // kMaxNesting + 1 open brackets sit inside the id string, so the depth count must skip them for
  // the line to pass.
  const std::string deepInString =
      R"({"id":")" + std::string(kMaxNesting + 1, '[') + R"(","method":"m"})";
  const struct {
    const char* name;
    std::string line;
    bool ok;
    json params;  // when ok
  } cases[] = {
      {"no params", R"({"id":"a","method":"status"})", true, json::object()},
      {"params object", R"({"id":"a","method":"m","params":{"x":[1]}})", true, {{"x", {1}}}},
      {"params not an object", R"({"id":"a","method":"m","params":[1]})", true, json::object()},
      {"at the nesting limit", nested(kMaxNesting), true, nullptr},
      {"one level past it", nested(kMaxNesting + 1), false, nullptr},
      {"far past it", nested(100002), false, nullptr},
      {"a deep array alone", std::string(100000, '['), false, nullptr},
      {"brackets inside a string", deepInString, true, json::object()},
      {"after an escaped quote", R"({"id":"\"[[","method":"m","params":{}})", true, json::object()},
      {"NUL after the object", std::string(R"({"id":"a","method":"m"})") + '\0' + "junk", false,
       nullptr},
      {"NUL at the end", std::string(R"({"id":"a","method":"m"})") + '\0', false, nullptr},
      {"NUL inside a string", std::string(R"({"id":"a)") + '\0' + R"(","method":"m"})", false,
       nullptr},
      {"escaped NUL", R"({"id":"a\u0000","method":"m"})", true, json::object()},
      {"numeric id", R"({"id":7,"method":"m"})", false, nullptr},
      {"no method", R"({"id":"a"})", false, nullptr},
      {"not an object", R"(["a"])", false, nullptr},
      {"something after it", R"({"id":"a","method":"m"} x)", false, nullptr},
      {"invalid UTF-8", "{\"id\":\"a\xff\",\"method\":\"m\"}", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = parseRequest(c.line);
    ASSERT_EQ(request.has_value(), c.ok);
    if (!request) continue;
    EXPECT_TRUE(request->id.is_string());
    EXPECT_TRUE(request->params.is_object());
    // A null params column means the case checks only that params is an object.
    if (!c.params.is_null()) {
      EXPECT_EQ(request->params, c.params);
    }
  }
}

TEST(ParseRequest, HandsOutTheMembers) {
  // The escaped "\/" in the line comes out as "/" in params.
  auto request = parseRequest(R"({"id":"7","method":"start","params":{"outDir":"\/tmp"}})");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->id, "7");
  EXPECT_EQ(request->method, "start");
  EXPECT_EQ(request->params, json({{"outDir", "/tmp"}}));
}

}  // namespace
}  // namespace sidecar
