// A scripted speech engine for tests. Answers come from `script`, keyed by variant (creation) and
// audio path (transcription, detection); every call is recorded. Unscripted paths fail with an
// EngineError naming the path.
//
// Threading: the transcriber calls it from one worker thread at a time and waits for the call to
// end before reading anything back, so the fields need no lock. Pipelines keep a pointer to their
// engine: the engine must outlive them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Engine.h"

namespace lotisk {

class FakeEngine : public Engine {
 public:
  struct Transcription {
    std::vector<EngineResult> results;
    std::string error;  // non-empty: the call throws EngineError(error)
    int delayMs = 0;    // how long the call takes
  };
  struct LanguageDetection {
    Detection detection;
    std::string error;
  };
  struct Script {
    std::map<std::string, std::string> createErrors;      // variant -> creation error text
    std::string createStdout;                             // written to fd 1 by each creation
    std::map<std::string, Transcription> transcriptions;  // audio path -> answer
    std::map<std::string, LanguageDetection> detections;  // audio path -> answer
  };
  struct TranscribeCall {
    std::string variant, audioPath;
    DecodingSettings settings;
  };
  struct DetectCall {
    std::string variant, audioPath;
  };

  std::shared_ptr<Pipeline> createPipeline(const PipelineConfig& config) override;

  Script script;
  // Runs before every engine call; the file-driven build reloads `script` here.
  std::function<void(FakeEngine&)> beforeCall;
  // Runs after a call is recorded, with "create", "transcribe", "detect" or "destroy": the newest
  // entry of the matching list below.
  std::function<void(FakeEngine&, std::string_view call)> recorded;

  std::vector<PipelineConfig> configs;  // one per createPipeline call, failed ones included
  std::vector<TranscribeCall> transcribeCalls;
  std::vector<DetectCall> detectCalls;
  std::vector<std::string> destroyed;  // variants of destroyed pipelines, in order
};

}  // namespace lotisk
