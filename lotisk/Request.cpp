/*
 * Turns one request line into one reply. sidecar::parseRequest splits the line into id, method and
 * params. dispatch checks that the method has the params it needs and calls the manager. handle
 * then writes the result, or the error text, under the request's id. Exceptions from dispatch or
 * the engine are caught in handle, so they become error replies instead of escaping to the reader
 * loop.
 */
#include "Request.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "sidecar/log.h"
#include "sidecar/reply.h"
#include "sidecar/request.h"

namespace lotisk {
namespace {

using nlohmann::json;

// The member `name` of `params` when it is a string.
std::optional<std::string> stringParam(const json& params, const char* name) {
  auto it = params.find(name);
  // A member that is present but not a string, such as a number or null, counts as missing, so
  // "model": 5 fails the same check as no "model" at all.
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Runs one well-formed request; throws TranscriberError for a bad one, and passes the engine's
// errors through.
json dispatch(const std::string& method, const json& params, TranscriberManager& manager) {
  if (method == "transcribe") {
    const auto audioPath = stringParam(params, "audioPath");
    const auto model = stringParam(params, "model");
    if (!audioPath || !model) {
      throw TranscriberError::badRequest("transcribe needs audioPath + model");
    }
    // "language" is optional, and a non-string value is treated as absent: the manager logs it as
    // "(auto)" and the engine detects the language.
    return manager.transcribeSync(*audioPath, *model, stringParam(params, "language"));
  }
  if (method == "detectLanguage") {
    const auto audioPath = stringParam(params, "audioPath");
    const auto model = stringParam(params, "model");
    if (!audioPath || !model) {
      throw TranscriberError::badRequest("detectLanguage needs audioPath + model");
    }
    return manager.detectLanguageSync(*audioPath, *model);
  }
  if (method == "release") {
    manager.release();
    // release has no result, so the reply carries an empty object.
    return json::object();
  }
  throw TranscriberError::badRequest("unknown method: " + method);
}

}  // namespace

void handle(const std::string& line, TranscriberManager& manager) {
  const std::optional<sidecar::Request> request = sidecar::parseRequest(line);
  if (!request) {
    sidecar::logErr("lotisk: malformed request: " + line);
    return;
  }
  try {
    sidecar::writeResponse(request->id, dispatch(request->method, request->params, manager));
  } catch (const std::exception& e) {
    // e.what() is sent as is, so an EngineError's text and a TranscriberError's "bad request: ..."
    // reach the host unchanged.
    sidecar::writeResponse(request->id, std::nullopt, std::string(e.what()));
  } catch (...) {
    sidecar::writeResponse(request->id, std::nullopt, std::string("unknown error"));
  }
}

}  // namespace lotisk
