/*
 * Turns one request line into one response. handle parses the line, calls beginRequest on the
 * manager, and passes the method name and params to dispatch. dispatch looks the name up in
 * kMethods and runs the matching function against the RecorderManager. Each method function pulls
 * typed values out of params with intParam, stringParam and member, throws
 * RecorderError::badRequest when a required one is missing, and otherwise returns the manager's
 * result as JSON. dispatch turns any exception or unknown name into an error text, so each parsed
 * request gets one response holding either a result or an error.
 */
#include "Request.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <vector>

#include "Recorder.h"
#include "sidecar/host_text.h"
#include "sidecar/log.h"
#include "sidecar/reply.h"
#include "sidecar/request.h"

namespace pendrel {

using nlohmann::json;

namespace {

// The member `name` of params, or nullptr when params is not an object or has no such member.
const json* member(const json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(std::string(name));
  return it == params.end() ? nullptr : &*it;
}

// Accepts an optional sign followed by one or more ASCII digits and nothing else, so spaces, dots
// and exponents give no value. For example, "+42" gives 42, "-7" gives -7, "12a" and "+" give
// none, and a digit string past the int64 range gives none through from_chars.
std::optional<int64_t> digitsValue(const std::string& text) {
  size_t start = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) start = 1;
  if (start == text.size()) return std::nullopt;  // "", "+", "-"
  for (size_t i = start; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  // from_chars takes a "-" but no "+"; it reports values outside int64 as out of range.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  int64_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

// Only a JSON string counts; a number or null under that name is treated as absent.
std::optional<std::string> stringParam(const json& params, std::string_view name) {
  const json* v = member(params, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Request methods: each reads its parameters, calls the manager and returns the result object.
// A failed parameter check throws RecorderError::badRequest with the method's text.

json runStart(RecorderManager& m, const json& p) {
  std::optional<int64_t> id = intParam(p, "recordingId");
  std::optional<std::string> outDir = stringParam(p, "outDir");
  if (!id || !outDir) throw RecorderError::badRequest("start needs recordingId + outDir");
  // outDir is checked with refuseNul before use, and a failing status is reported as a bad request
  // carrying that status's message.
  if (sidecar::Status path = sidecar::refuseNul("outDir", *outDir); !path.ok())
    throw RecorderError::badRequest(path.message());
  std::optional<std::string> deviceUID = stringParam(p, "deviceUID");
  std::vector<std::string> deviceUIDs;
  // A missing or non-array deviceUIDs leaves the list empty, and non-string entries are skipped
  // silently. deviceUID stays optional and is passed on unset when absent.
  if (const json* list = member(p, "deviceUIDs"); list != nullptr && list->is_array()) {
    for (const json& uid : *list)
      if (uid.is_string()) deviceUIDs.push_back(uid.get<std::string>());
  }
  m.start(*id, *outDir, deviceUIDs, deviceUID);
  return json::object();
}

json runStop(RecorderManager& m, const json& p) {
  std::optional<int64_t> id = intParam(p, "recordingId");
  if (!id) throw RecorderError::badRequest("stop needs recordingId");
  return m.stop(*id);
}

json runCancel(RecorderManager& m, const json& p) {
  std::optional<int64_t> id = intParam(p, "recordingId");
  if (!id) throw RecorderError::badRequest("cancel needs recordingId");
  m.cancel(*id);
  return json::object();
}

json runStatus(RecorderManager& m, const json& p) {
  std::optional<int64_t> id = intParam(p, "recordingId");
  if (!id) throw RecorderError::badRequest("status needs recordingId");
  return m.status(*id);
}

json runAudioProcesses(RecorderManager& m, const json&) {
  return {{"processes", m.enumerateAudioProcesses()}};
}

json runInputDevices(RecorderManager& m, const json&) {
  return {{"devices", m.enumerateInputDevices()}};
}

json runCallMicDevices(RecorderManager& m, const json&) {
  return m.callMicDevices();
}

json runWindowList(RecorderManager& m, const json&) {
  return m.windowList();
}

json runScreenshot(RecorderManager& m, const json& p) {
  // Only a JSON boolean counts; the numbers 0 and 1 do not.
  const json* flag = member(p, "fullScreen");
  bool fullScreen = flag != nullptr && flag->is_boolean() && flag->get<bool>();
  // Only this check can fail here, so an unsupported system gets this error whatever fullScreen
  // holds.
  if (!m.screenshotSupported())
    throw RecorderError::badRequest("screenshot needs macOS 14 or later");
  return m.screenshot(fullScreen);
}

json runSetInputDevice(RecorderManager& m, const json& p) {
  std::optional<int64_t> id = intParam(p, "recordingId");
  std::optional<std::string> deviceUID = stringParam(p, "deviceUID");
  if (!id || !deviceUID)
    throw RecorderError::badRequest("setInputDevice needs recordingId + deviceUID");
  m.setInputDevice(*id, *deviceUID);
  return json::object();
}

// One table entry: the exact method name and the function that handles it. Every function takes
// the manager and the raw params.
struct Method {
  std::string_view name;
  json (*run)(RecorderManager&, const json& params);
};

// Matched in this order, by exact name.
constexpr Method kMethods[] = {
    {"start", runStart},
    {"stop", runStop},
    {"cancel", runCancel},
    {"status", runStatus},
    {"audioProcesses", runAudioProcesses},
    {"inputDevices", runInputDevices},
    {"callMicDevices", runCallMicDevices},
    {"windowList", runWindowList},
    {"screenshot", runScreenshot},
    {"setInputDevice", runSetInputDevice},
};

}  // namespace

// Reads a parameter as int64 from several JSON types, giving no value when it is absent or can't
// be represented. Floats are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2. true gives 1
// and false gives 0, and strings go through digitsValue.
std::optional<int64_t> intParam(const json& params, std::string_view name) {
  const json* v = member(params, name);
  if (v == nullptr) return std::nullopt;
  switch (v->type()) {
    case json::value_t::number_integer:
      return v->get<int64_t>();
    case json::value_t::number_unsigned: {
      // The reader keeps non-negative integers unsigned, up to 2^64 - 1.
      uint64_t u = v->get<uint64_t>();
      // Unsigned values above 2^63 - 1, such as 2^63, give no value rather than wrapping to a
      // negative number.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case json::value_t::number_float: {
      // Converting a double outside [-2^63, 2^63) to int64 is undefined; such a number (like any
      // integer too large for the reader's integers, which it reads as a double) has no value.
      double d = v->get<double>();
      // Written as a negated range test so that NaN, which fails every comparison, also gives no
      // value.
      if (!(d >= -0x1p63 && d < 0x1p63)) return std::nullopt;
      return static_cast<int64_t>(std::trunc(d));
    }
    case json::value_t::boolean:
      return v->get<bool>() ? 1 : 0;
    case json::value_t::string:
      return digitsValue(v->get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

Reply dispatch(RecorderManager& manager, const std::string& method, const json& params) {
  Reply reply;
  try {
    // A linear scan that needs identical case and spelling; the first match returns at once with
    // the result set.
    for (const Method& m : kMethods) {
      if (m.name == method) {
        reply.result = m.run(manager, params);
        return reply;
      }
    }
    reply.error = "unknown method: " + method;
  } catch (const RecorderError& e) {
    reply.error = e.description();
  } catch (const std::exception& e) {
    reply.error = e.what();
  } catch (...) {
    reply.error = "unknown error";
  }
  // Every path reaching here is a failure, so any result is cleared and the reply carries only the
  // error.
  reply.result.reset();
  return reply;
}

void handle(std::string_view line, RecorderManager& manager) {
  const std::optional<sidecar::Request> request = sidecar::parseRequest(line);
  // A line that does not parse is logged to the error stream and gets no response, as there is no
  // parsed id to answer to.
  if (!request) {
    sidecar::logErr("pendrel: malformed request: " + std::string(line));
    return;
  }
  // beginRequest runs for every parsed request before the method name is checked, so an unknown
  // method still reaches it.
  manager.beginRequest();
  Reply reply = dispatch(manager, request->method, request->params);
  sidecar::writeResponse(request->id, reply.result, reply.error);
}

}  // namespace pendrel
