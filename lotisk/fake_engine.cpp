#include "fake_engine.h"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace lotisk {

namespace {

class FakePipeline : public Pipeline {
 public:
  FakePipeline(FakeEngine& engine, std::string variant)
      : engine_(engine), variant_(std::move(variant)) {}
  // The variant is logged on destruction, which is why the engine has to outlive every pipeline it
  // created.
  ~FakePipeline() override {
    engine_.destroyed.push_back(variant_);
    if (engine_.recorded) engine_.recorded(engine_, "destroy");
  }

  std::vector<EngineResult> transcribe(const std::string& audioPath,
                                       const DecodingSettings& settings) override {
    if (engine_.beforeCall) engine_.beforeCall(engine_);
    // The call is recorded before the lookup, so a call with no scripted answer, or one scripted
    // to fail, still appears in transcribeCalls.
    engine_.transcribeCalls.push_back({variant_, audioPath, settings});
    if (engine_.recorded) engine_.recorded(engine_, "transcribe");
    auto it = engine_.script.transcriptions.find(audioPath);
    if (it == engine_.script.transcriptions.end()) {
      throw EngineError("fake engine: no transcription scripted for " + audioPath);
    }
    // The answer is copied out of `script`, so the sleep and the return below use what was
    // scripted at lookup time.
    const FakeEngine::Transcription answer = it->second;
    // The delay comes before the error check, so a scripted failure also takes delayMs.
    if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
    if (!answer.error.empty()) throw EngineError(answer.error);
    return answer.results;
  }

  Detection detectLanguage(const std::string& audioPath) override {
    if (engine_.beforeCall) engine_.beforeCall(engine_);
    engine_.detectCalls.push_back({variant_, audioPath});
    if (engine_.recorded) engine_.recorded(engine_, "detect");
    auto it = engine_.script.detections.find(audioPath);
    if (it == engine_.script.detections.end()) {
      throw EngineError("fake engine: no detection scripted for " + audioPath);
    }
    if (!it->second.error.empty()) throw EngineError(it->second.error);
    return it->second.detection;
  }

 private:
  FakeEngine& engine_;
  const std::string variant_;
};

}  // namespace

std::shared_ptr<Pipeline> FakeEngine::createPipeline(const PipelineConfig& config) {
  if (beforeCall) beforeCall(*this);
  configs.push_back(config);
  if (recorded) recorded(*this, "create");
  if (!script.createStdout.empty()) {
    // Stands in for a library that prints to standard output.
    [[maybe_unused]] ssize_t n = ::write(1, script.createStdout.data(), script.createStdout.size());
  }
  // The creation error is checked only after recording and printing, so a failed creation still
  // appears in `configs`.
  if (auto it = script.createErrors.find(config.variant); it != script.createErrors.end()) {
    throw EngineError(it->second);
  }
  return std::make_shared<FakePipeline>(*this, config.variant);
}

}  // namespace lotisk
