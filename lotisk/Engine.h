// The speech engine as the transcriber sees it: create a pipeline for a model variant (download
// when missing, then load), then transcribe audio files and detect their language with it. Two
// implementations: WhisperEngine over whisper.cpp (engine/WhisperEngine.h) and a scripted fake for
// tests.
//
// Threading: the transcriber runs one request at a time; an engine and its pipelines are called
// from one thread at a time (any thread). Every failure is thrown as EngineError, whose what() is
// the engine's own text naming what failed and why; it reaches the host unchanged.
//
// Ownership: createPipeline returns a ready pipeline; it holds the loaded model until its last
// reference goes.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lotisk {

// An engine failure in the engine's own words.
struct EngineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct PipelineConfig {  // the engine configuration a pipeline is created with
  std::string variant;
  std::optional<std::filesystem::path> downloadFolder;  // nullopt: the engine's default location
  bool verbose = false;  // fixed by the transcriber; fields kept so a fake can assert them
  enum class LogLevel { Debug, Info, Error, None } logLevel = LogLevel::Error;
  bool downloadMissing = true;
  bool backgroundDownload = false;
  // repository, token, endpoint, present-model folder, tokenizer folder, compute and audio options,
  // replacement components, prewarm, load: none / not set, so no fields
};

struct DecodingSettings {  // settings of a transcription; fractional values single precision
  std::optional<std::string> language;  // as received ("" included); nullopt: detect
  bool translate = false;               // task: transcribe
  float temperature = 0.0f;
  int fallbacks = 5;
  float fallbackStep = 0.2f;
  int maxSampledTokens = 224;
  int topK = 5;
  bool prefillPrompt = true, dropSpecialTokens = true, timestamps = true, wordTimestamps = false;
  bool autoDetectLanguage() const { return !language; }
  std::optional<float> maxInitialTimestamp;  // none
  std::optional<int> maxWindowSeek;          // none
  std::vector<float> clipTimes;              // empty
  float windowClipSeconds = 1.0f;
  bool suppressBlank = false;  // prompt/prefix tokens none; suppressed tokens: engine default
  float compressionRatioMax = 2.4f, avgLogProbMin = -1.0f, firstTokenLogProbMin = -1.5f,
        noSpeechMin = 0.6f;
  std::optional<int> workers;  // none: engine default
  bool chunkByVoiceActivity = true;
};

struct EngineSegment {
  std::string text;
  float start, end;  // seconds
};
struct EngineResult {
  std::string language;
  std::vector<EngineSegment> segments;
};
struct Detection {
  std::string language;
  std::map<std::string, float> logProb;
};

class Pipeline {  // ready on return from createPipeline
 public:
  virtual ~Pipeline() = default;  // frees everything the engine holds for it
  virtual std::vector<EngineResult> transcribe(const std::string& audioPath,
                                               const DecodingSettings&) = 0;
  virtual Detection detectLanguage(const std::string& audioPath) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Downloads the variant's model file when missing, then loads it.
  virtual std::shared_ptr<Pipeline> createPipeline(const PipelineConfig&) = 0;
};

}  // namespace lotisk
