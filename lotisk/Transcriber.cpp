#include "Transcriber.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <semaphore>
#include <thread>

#include "segment_text.h"
#include "sidecar/log.h"
#include "utf8.h"

namespace lotisk {

namespace {

constexpr std::string_view kTurboModel = "large-v3-turbo";
constexpr std::string_view kTurboVariant = "large-v3-v20240930_turbo";

// Runs `work` on a worker thread and waits for it without a time limit: the worker fills the
// result or the error slot, then signals once; the slots are read only after the wait returns.
nlohmann::json runAndWait(const std::function<nlohmann::json()>& work) {
  std::binary_semaphore done{0};
  nlohmann::json result;
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      result = work();
    } catch (...) {
      error = std::current_exception();
    }
    done.release();
  });
  done.acquire();
  worker.join();
  if (error) std::rethrow_exception(error);
  return result;
}

}  // namespace

std::string modelVariant(std::string_view model) {
  return std::string(model == kTurboModel ? kTurboVariant : model);
}

std::optional<std::filesystem::path> modelFolder(const char* dataDir) {
  if (dataDir == nullptr) return std::nullopt;
  std::filesystem::path base(dataDir);
  // A relative value counts from the current directory; should that be unreadable (removed), the
  // relative path is the best answer left.
  std::error_code ec;
  std::filesystem::path absolute =
      base.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(base, ec);
  if (!ec) base = absolute;
  return base / kModelSubfolder;
}

std::shared_ptr<Pipeline> TranscriberManager::pipeline(const std::string& variant) {
  if (auto it = pipelines_.find(variant); it != pipelines_.end()) return it->second;

  PipelineConfig config;
  config.variant = variant;
  // Read on each miss, never cached: a set but empty value still names a folder.
  config.downloadFolder = modelFolder(std::getenv("TIRVO_DATA_DIR"));

  sidecar::logErr("lotisk: loading model " + variant);
  std::shared_ptr<Pipeline> created = engine_.createPipeline(config);
  sidecar::logErr("lotisk: model " + variant + " ready");
  pipelines_[variant] = created;
  return created;
}

nlohmann::json TranscriberManager::transcribeSync(const std::string& audioPath,
                                                  const std::string& model,
                                                  const std::optional<std::string>& language) {
  return runAndWait([&] { return transcribe(audioPath, model, language); });
}

nlohmann::json TranscriberManager::detectLanguageSync(const std::string& audioPath,
                                                      const std::string& model) {
  return runAndWait([&] { return detectLanguage(audioPath, model); });
}

nlohmann::json TranscriberManager::transcribe(const std::string& audioPath,
                                              const std::string& model,
                                              const std::optional<std::string>& language) {
  const std::string variant = modelVariant(model);
  const std::shared_ptr<Pipeline> pipe = pipeline(variant);
  const std::string file = logFileName(audioPath);
  sidecar::logErr("lotisk: transcribe start " + file + " [" + variant + "]" +
                  (language ? " lang=" + *language : std::string(" (auto)")));

  DecodingSettings settings;
  settings.language = language;
  const std::vector<EngineResult> results = pipe->transcribe(audioPath, settings);

  // Engine texts are repaired before use: a token boundary can split a UTF-8 sequence, and a reply
  // holding invalid UTF-8 could not be written, leaving the host waiting for it.
  std::optional<std::string> found;
  nlohmann::json segments = nlohmann::json::array();
  for (const EngineResult& result : results) {
    if (!found && !result.language.empty()) found = repairUtf8(result.language);
    for (const EngineSegment& segment : result.segments) {
      std::string text = cleanSegmentText(repairUtf8(segment.text));
      if (text.empty()) continue;
      segments.push_back({{"start", static_cast<double>(segment.start)},
                          {"end", static_cast<double>(segment.end)},
                          {"text", std::move(text)}});
    }
  }

  sidecar::logErr("lotisk: transcribe done " + file + ": " + std::to_string(segments.size()) +
                  " segments" + (found ? ", lang=" + *found : std::string()));
  nlohmann::json out = {{"segments", std::move(segments)}};
  // A language found is kept even when every segment was dropped.
  if (found) out["language"] = *found;
  return out;
}

nlohmann::json TranscriberManager::detectLanguage(const std::string& audioPath,
                                                  const std::string& model) {
  const std::string variant = modelVariant(model);
  const std::shared_ptr<Pipeline> pipe = pipeline(variant);
  sidecar::logErr("lotisk: detect language " + logFileName(audioPath) + " [" + variant + "]");

  const Detection detection = pipe->detectLanguage(audioPath);
  const std::string language = repairUtf8(detection.language);
  nlohmann::json out = {{"language", language}};
  if (auto it = detection.logProb.find(detection.language); it != detection.logProb.end()) {
    out["language_probability"] = static_cast<double>(std::exp(it->second));  // float exp
  }
  sidecar::logErr("lotisk: detected language " + language);
  return out;
}

}  // namespace lotisk
