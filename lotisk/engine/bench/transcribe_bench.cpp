// Benchmark (not a test): the same audio file transcribed through the transcriber's manager on the
// real engine, first with the model load, then from the cache, beside the bare engine call (one
// whisper_full over the same 16 kHz samples with the same settings, its model already loaded) in
// the same run. Reports the times, the real-time factors and the number of model loads.
//
//   transcribe_bench AUDIO DATA_DIR [MODEL [ROUNDS]]
//
// The cached request and the bare call alternate for ROUNDS rounds (default 3); the best and the
// median of each are reported, as other work on the machine can slow any single run, with the
// encoder passes each took (one per 30 s window decoded and one per language detection; the bare
// call's are whisper-cli's).
//
// DATA_DIR/models/ggml-<MODEL>.bin must be there (MODEL defaults to "base");
// scripts/lotisk-bench.sh prepares both and runs this.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <stdexcept>

#include "Transcriber.h"
#include "engine/AudioDecoder.h"
#include "engine/DecodingParams.h"
#include "engine/WhisperEngine.h"
#include "engine/WhisperModel.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Counts pipeline creations (model loads) of the engine it wraps.
class CountingEngine final : public lotisk::Engine {
 public:
  std::shared_ptr<lotisk::Pipeline> createPipeline(const lotisk::PipelineConfig& c) override {
    ++creations;
    return inner.createPipeline(c);
  }
  lotisk::WhisperEngine inner;
  int creations = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s AUDIO DATA_DIR [MODEL]\n", argv[0]);
    return 2;
  }
  const std::string audio = argv[1];
  const std::string model = argc > 3 ? argv[3] : "base";
  ::setenv("TIRVO_DATA_DIR", argv[2], 1);

  auto pcm = lotisk::decodeAudio(audio);
  if (!pcm.ok()) {
    std::fprintf(stderr, "%s\n", pcm.message().c_str());
    return 1;
  }
  const double seconds = static_cast<double>(pcm->size()) / lotisk::kEngineSampleRate;

  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

  CountingEngine engine;
  lotisk::TranscriberManager manager(engine);
  uint64_t passes = 0, barePasses = 0;
  auto request = [&](size_t* segments) {
    auto t = Clock::now();
    const uint64_t before = lotisk::whisperEncoderPasses();
    auto result = manager.transcribeSync(audio, model, std::nullopt);
    passes = lotisk::whisperEncoderPasses() - before;
    *segments = result["segments"].size();
    return since(t);
  };

  // The bare engine call: one whisper_full over all samples, language detected, the
  // transcriber's settings.
  std::string path = std::string(argv[2]) + "/models/ggml-" + model + ".bin";
  whisper_full_params params = lotisk::decodingParams(lotisk::DecodingSettings{}, nullptr);
  std::optional<lotisk::WhisperModel> bare;
  auto bareCall = [&](size_t* segments) {
    auto t = Clock::now();
    const uint64_t before = lotisk::whisperEncoderPasses();
    auto result = bare->transcribe(*pcm, params);
    double time = since(t);
    barePasses = lotisk::whisperEncoderPasses() - before;
    if (!result.ok()) throw std::runtime_error("bare transcribe: " + result.message());
    *segments = result->segments.size();
    return time;
  };

  double first = 0;
  size_t segments = 0, bareSegments = 0;
  std::vector<double> cached, bareTimes;
  try {
    first = request(&segments);
    auto loaded = lotisk::WhisperModel::load(path);
    if (!loaded.ok()) throw std::runtime_error("load " + path + ": " + loaded.message());
    bare.emplace(std::move(loaded).value());
    for (int i = 0; i < rounds; ++i) {
      cached.push_back(request(&segments));
      bareTimes.push_back(bareCall(&bareSegments));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  bare.reset();

  auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("audio             %.1f s, %d rounds\n", seconds, rounds);
  std::printf("first request     %.2f s (RTF %.3f, with the model load)\n", first, first / seconds);
  std::printf("cached request    best %.2f s (RTF %.3f), median %.2f s, %zu segments\n",
              best(cached), best(cached) / seconds, median(cached), segments);
  std::printf("bare engine call  best %.2f s (RTF %.3f), median %.2f s, %zu segments\n",
              best(bareTimes), best(bareTimes) / seconds, median(bareTimes), bareSegments);
  std::printf("cached / bare     best %.3f, median %.3f\n", best(cached) / best(bareTimes),
              median(cached) / median(bareTimes));
  std::printf("encoder passes    %llu (bare engine call %llu)\n",
              static_cast<unsigned long long>(passes), static_cast<unsigned long long>(barePasses));
  std::printf("model loads       %d\n", engine.creations);
  return engine.creations == 1 ? 0 : 1;
}
