// The transcriber's manager: maps request model names to engine variants, keeps one ready engine
// pipeline per variant until "release", and runs transcription and language detection, shaping
// the engine's answers into reply results.
//
// Threading: one request at a time. transcribeSync and detectLanguageSync are called on the reader
// thread and block it while the engine work runs on a worker thread; release is called on the
// reader thread between requests. So the pipeline cache is never touched by two threads at once
// and has no lock; callers must keep that one-request-in-flight rule.
//
// Errors: a bad request is a TranscriberError (thrown by the request handler only); engine
// failures pass through as the engine's own exceptions (EngineError), unchanged.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Engine.h"

namespace lotisk {

// The transcriber's own error; what() is "bad request: " followed by the text.
class TranscriberError : public std::runtime_error {
 public:
  static TranscriberError badRequest(std::string_view text) { return TranscriberError(text); }

 private:
  explicit TranscriberError(std::string_view text)
      : std::runtime_error("bad request: " + std::string(text)) {}
};

// The subfolder of TIRVO_DATA_DIR that holds the model files.
inline constexpr std::string_view kModelSubfolder = "models";

// The engine variant for a request's model name: "large-v3-turbo" is "large-v3-v20240930_turbo",
// every other name (also "" and names differing only in case or blanks) is its own variant.
std::string modelVariant(std::string_view model);

// The download folder for a given TIRVO_DATA_DIR value: nullptr (unset) gives none, so the engine
// uses its default location; any other value, "" included, is a path from the current directory
// with kModelSubfolder appended. Neither created nor tested.
std::optional<std::filesystem::path> modelFolder(const char* dataDir);

class TranscriberManager {
 public:
  // `engine` must outlive the manager.
  explicit TranscriberManager(Engine& engine) : engine_(engine) {}
  TranscriberManager(const TranscriberManager&) = delete;
  TranscriberManager& operator=(const TranscriberManager&) = delete;

  // Transcribes the audio file (path passed to the engine unchanged) with the model's pipeline.
  // Returns {"segments": [{"start", "end", "text"}...]} plus "language" when one is known. Blocks
  // until the engine is done, without a time limit; throws what the engine or pipeline creation
  // throws.
  nlohmann::json transcribeSync(const std::string& audioPath, const std::string& model,
                                const std::optional<std::string>& language);

  // Detects the spoken language: {"language"} plus "language_probability" when the engine's table
  // has the detected language. Blocks and throws like transcribeSync.
  nlohmann::json detectLanguageSync(const std::string& audioPath, const std::string& model);

  // Drops every cached pipeline at once (each is destroyed as its last reference goes). No engine
  // call; model files stay on disk.
  void release() { pipelines_.clear(); }

  // The ready pipeline for `variant`, from the cache or newly created (logging "loading model" and
  // "ready"); a creation failure propagates and leaves the cache as it was.
  std::shared_ptr<Pipeline> pipeline(const std::string& variant);

  size_t cachedPipelines() const { return pipelines_.size(); }

 private:
  nlohmann::json transcribe(const std::string& audioPath, const std::string& model,
                            const std::optional<std::string>& language);
  nlohmann::json detectLanguage(const std::string& audioPath, const std::string& model);

  Engine& engine_;
  // Variant name -> ready pipeline. Used by the request in flight and by release(), never at once.
  std::map<std::string, std::shared_ptr<Pipeline>> pipelines_;
};

}  // namespace lotisk
