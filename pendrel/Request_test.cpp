/*
 * Checks the request layer's contracts with table-driven gtest cases, each tagged by SCOPED_TRACE
 * so that a failing entry names itself. intParam is fed JSON values parsed from text: accepted
 * integers, truncated fractions, booleans, signed digit strings, and the int64 edges on both
 * sides. RecorderError texts are compared through both description() and what(), since those texts
 * become reply messages. A RecorderManager is built on a simulated platform, a FakeClock and a
 * VirtualQueueClock. It is then used to show the idle state and how dispatch turns unknown methods
 * and operation errors into the error text.
 */
#include "Request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "Recorder.h"
#include "platform/Platform.h"
#include "sidecar/testing/fakes.h"

namespace pendrel {
namespace {

using nlohmann::json;

// These are the exact int64 edges. Each is read both as a JSON number and as a digit string, and
// the cases one step beyond each edge must give nullopt.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Values are given as JSON text, so the reader's own number kinds are what intParam sees.
TEST(IntParam, ReadsIntegersNumbersBooleansAndSignedDigitStrings) {
  struct Case {
    const char* value;  // JSON text of the member; nullptr: absent
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {"12", 12},
      {"-12", -12},
      {"0", 0},
      {"\"12\"", 12},
      {"\"+7\"", 7},
      {"\"-3\"", -3},
      {"\"007\"", 7},
      {"\"-0\"", 0},
      {"42.9", 42},
      {"-3.7", -3},
      {"12.0", 12},
      {"-0.5", 0},
      {"1e3", 1000},
      {"true", 1},
      {"false", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"\"9223372036854775807\"", kMax},
      {"\"-9223372036854775808\"", kMin},
      {"\"+9223372036854775807\"", kMax},
      // No value.
      {nullptr, std::nullopt},
      {"null", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"4x\"", std::nullopt},
      {"\"1.5\"", std::nullopt},
      {"\" 12\"", std::nullopt},
      {"\"12 \"", std::nullopt},
      {"\"+\"", std::nullopt},
      {"\"-\"", std::nullopt},
      {"\"+-1\"", std::nullopt},
      {"\"--1\"", std::nullopt},
      {"\"0x10\"", std::nullopt},
      {"\"１２\"", std::nullopt},  // full-width digits are not ASCII digits
      {"[]", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
      // Outside int64: no value, and no undefined conversion on the way (run under UBSan).
      {"\"9223372036854775808\"", std::nullopt},
      {"\"-9223372036854775809\"", std::nullopt},
      {"\"99999999999999999999999\"", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"9.3e18", std::nullopt},
      {"-9.3e18", std::nullopt},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    // A fresh object per case keeps an absent member truly absent, not left over from an earlier
    // case.
    json params = json::object();
    // json::parse chooses the number kind, so every branch of intParam is reached. "12" parses as
    // an integer, "12.0" and "1e3" as floats, and "18446744073709551615" as an unsigned integer.
    if (c.value) params["recordingId"] = json::parse(c.value);
    EXPECT_EQ(intParam(params, "recordingId"), c.expected);
  }
  // A params value that is not an object has no members to find, so the lookup gives nullopt.
  EXPECT_EQ(intParam(json::array(), "recordingId"), std::nullopt);  // params not an object
}

TEST(RecorderError, DescriptionsAreTheRepliesMessages) {
  struct Case {
    RecorderError error;
    const char* description;
  };
  const Case cases[] = {
      {RecorderError::badRequest("stop needs recordingId"), "stop needs recordingId"},
      {RecorderError::notRecording(-5), "recording -5 is not active"},
      {RecorderError::alreadyRecording(7), "recording 7 already active"},
      {RecorderError::micUnavailable("cannot open /x/capture.wav for writing"),
       "microphone unavailable: cannot open /x/capture.wav for writing"},
      {RecorderError::micPermissionDenied(), "microphone permission denied"},
      {RecorderError::screenPermissionDenied(), "screen-recording permission denied"},
      {RecorderError::noDisplay(), "no display available to capture system audio"},
      {RecorderError::noWindow(), "no capturable window found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.description(), c.description);
    EXPECT_STREQ(c.error.what(), c.description);
  }
}

// With no recording started, every id must look idle.
TEST(RecorderManager, FreshManagerIsIdle) {
  auto platform = makeSimulatedPlatform();
  sidecar::testing::FakeClock clock;
  VirtualQueueClock queueClock;
  RecorderManager manager(*platform, clock, queueClock);

  EXPECT_EQ(manager.activeRecording(), std::nullopt);
  // kMin shows that any id is accepted, and that the message prints the most negative value in
  // full through std::to_string.
  for (int64_t id : {int64_t{0}, int64_t{7}, kMin}) {
    SCOPED_TRACE(id);
    json status = manager.status(id);
    EXPECT_EQ(status, json::parse(R"({"elapsedMs":0,"levelMic":0,"levelSystem":0,
                                      "micStalledMs":0})"));
    // JSON equality compares numbers by value, so 0 and 0.0 compare equal. These checks pin down
    // which fields are integers and which are floats.
    EXPECT_TRUE(status["elapsedMs"].is_number_integer());
    EXPECT_TRUE(status["micStalledMs"].is_number_integer());
    EXPECT_TRUE(status["levelMic"].is_number_float());
    EXPECT_TRUE(status["levelSystem"].is_number_float());

    // Stopping an id that is not active is an error, while cancelling one at 178 succeeds with an
    // empty object.
    Reply stop = dispatch(manager, "stop", {{"recordingId", id}});
    EXPECT_EQ(stop.error, "recording " + std::to_string(id) + " is not active");
    EXPECT_FALSE(stop.result);

    Reply cancel = dispatch(manager, "cancel", {{"recordingId", id}});
    EXPECT_EQ(cancel.result, json::object());
    EXPECT_FALSE(cancel.error);
  }
}

TEST(Dispatch, UnknownMethodsAndOperationErrorsBecomeTheMessage) {
  auto platform = makeSimulatedPlatform();
  sidecar::testing::FakeClock clock;
  VirtualQueueClock queueClock;
  RecorderManager manager(*platform, clock, queueClock);
  struct Case {
    const char* method;
    json params;
    const char* error;
  };
  const Case cases[] = {
      {"Start", json::object(), "unknown method: Start"},
      {"", json::object(), "unknown method: "},
      {"status ", json::object(), "unknown method: status "},
      {"stop", {{"recordingId", "12"}}, "recording 12 is not active"},
      {"setInputDevice", {{"recordingId", 3}, {"deviceUID", "x"}}, "recording 3 is not active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Reply reply = dispatch(manager, c.method, c.params);
    EXPECT_EQ(reply.error, c.error);
    EXPECT_FALSE(reply.result);
  }
}

}  // namespace
}  // namespace pendrel
