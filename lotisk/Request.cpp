#include "Request.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "sidecar/log.h"
#include "sidecar/reply.h"

namespace lotisk {
namespace {

using nlohmann::json;

// The member `name` of `params` when it is a string.
std::optional<std::string> stringParam(const json& params, const char* name) {
  auto it = params.find(name);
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
    return json::object();
  }
  throw TranscriberError::badRequest("unknown method: " + method);
}

}  // namespace

void handle(const std::string& line, TranscriberManager& manager) {
  const json request = json::parse(line, nullptr, /*allow_exceptions=*/false);
  const auto member = [&](const char* name) -> const json* {
    auto it = request.find(name);
    return it != request.end() && it->is_string() ? &*it : nullptr;
  };
  const json* id = request.is_object() ? member("id") : nullptr;
  const json* method = id ? member("method") : nullptr;
  if (!method) {
    sidecar::logErr("lotisk: malformed request: " + line);
    return;
  }
  const auto params = request.find("params");
  const json& paramsObject =
      params != request.end() && params->is_object() ? *params : json::object();

  try {
    sidecar::writeResponse(*id, dispatch(method->get<std::string>(), paramsObject, manager));
  } catch (const std::exception& e) {
    sidecar::writeResponse(*id, std::nullopt, std::string(e.what()));
  } catch (...) {
    sidecar::writeResponse(*id, std::nullopt, std::string("unknown error"));
  }
}

}  // namespace lotisk
