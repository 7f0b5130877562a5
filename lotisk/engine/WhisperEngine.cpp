#include "engine/WhisperEngine.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/DecodingParams.h"
#include "engine/ModelCheck.h"
#include "engine/ModelDownload.h"
#include "engine/StreamTranscription.h"
#include "engine/VoiceDetector.h"
#include "engine/WhisperModel.h"
#include "sidecar/host_text.h"
#include "sidecar/log.h"

namespace lotisk {

namespace {

// Ids of whisper.cpp's vocabulary: a multilingual model of n_vocab tokens has
// n_vocab - kVocabLangBase - 1 language tokens.
constexpr int kVocabLangBase = 51765;

// whisper.cpp's log hook is process-wide, and so is its level: the one of the latest pipeline
// configuration (the transcriber always asks for errors only).
std::atomic<int> gMinLogLevel{GGML_LOG_LEVEL_ERROR};
// A continuation piece follows the line before it on the same thread.
thread_local bool tLastForwarded = false;

void forwardEngineLog(ggml_log_level level, const char* text, void*) {
  bool forward = level == GGML_LOG_LEVEL_CONT ? tLastForwarded : level >= gMinLogLevel.load();
  tLastForwarded = forward;
  if (!forward) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.empty()) sidecar::logErr("lotisk: whisper.cpp: " + std::string(line));
}

int logLevelFloor(PipelineConfig::LogLevel level) {
  switch (level) {
    case PipelineConfig::LogLevel::Debug:
      return GGML_LOG_LEVEL_DEBUG;
    case PipelineConfig::LogLevel::Info:
      return GGML_LOG_LEVEL_INFO;
    case PipelineConfig::LogLevel::Error:
      return GGML_LOG_LEVEL_ERROR;
    case PipelineConfig::LogLevel::None:
      break;
  }
  return GGML_LOG_LEVEL_CONT + 1;
}

void routeEngineLogsOnce() {
  static std::once_flag once;
  std::call_once(once, [] { setWhisperLog(forwardEngineLog, nullptr); });
}

// Refuses a path that a C string would cut short, before any file is touched.
void refuseNulPath(const std::string& audioPath) {
  if (auto path = sidecar::refuseNul("audio path", audioPath); !path.ok())
    throw EngineError(path.message());
}

class WhisperPipeline final : public Pipeline, private ChunkModel {
 public:
  WhisperPipeline(WhisperModel model, std::string name)
      : model_(std::move(model)), name_(std::move(name)) {
    multilingual_ = model_.multilingual();
    nLangs_ = multilingual_ ? model_.vocabularySize() - kVocabLangBase - 1 : 0;
  }

  std::vector<EngineResult> transcribe(const std::string& audioPath,
                                       const DecodingSettings& settings) override {
    std::optional<std::string> language = decodingLanguage(settings.language);
    refuseNulPath(audioPath);
    // "" and "auto" are detected, as no language is.
    if (language && (language->empty() || *language == "auto")) language.reset();
    params_ = decodingParams(settings, nullptr);
    audioPath_ = audioPath;
    SpeechDetector* speech = settings.chunkByVoiceActivity ? &detector(params_.n_threads) : nullptr;
    return transcribeFile(audioPath, *this, language, speech);
  }

  Detection detectLanguage(const std::string& audioPath) override {
    refuseNulPath(audioPath);
    audioPath_ = audioPath;
    // An English-only model has no language tokens to ask: its language is English (the file is
    // still read, so that an unreadable one is an error as for any model).
    std::vector<float> pcm =
        languageSamples(audioPath, detector(decodingParams(DecodingSettings{}, nullptr).n_threads));
    if (!multilingual_) return Detection{"en", {{"en", 0.0f}}};
    return detectSamples(pcm);
  }

 private:
  // The voice detector, run on as many threads as the engine decodes with; loaded on first use,
  // and again when the thread count changes.
  VoiceDetector& detector(int threads) {
    if (!detector_ || detector_->threads() != std::max(1, threads)) {
      detector_.reset();
      auto loaded = VoiceDetector::load(threads);
      if (!loaded.ok()) throw EngineError(loaded.message());
      detector_ = std::move(loaded).value();
    }
    return *detector_;
  }

  StretchDecoding decode(std::span<const float> pcm, const std::string& language,
                         bool more) override {
    whisper_full_params params = params_;
    params.language = language.c_str();
    // The text of the stretch before is not carried on as context (no_context stays set): carried
    // on, whisper.cpp's memory grew with the length of the file (by 27 MB over ten minutes).
    auto raw = model_.transcribe(pcm, params, more);
    if (!raw.ok()) {
      throw EngineError("transcribe " + audioPath_ + " with " + name_ + ": " + raw.message());
    }
    StretchDecoding out;
    out.decoded = raw->decoded;
    for (WhisperSegment& seg : raw->segments)
      out.segments.push_back({std::move(seg.text), seg.t0Cs, seg.t1Cs});
    return out;
  }

  std::string detect(std::span<const float> pcm) override { return detectSamples(pcm).language; }

  // whisper.cpp's language detection over the samples (their first 30 s).
  Detection detectSamples(std::span<const float> pcm) {
    auto detected = model_.detectLanguage(pcm);
    if (!detected.ok()) {
      throw EngineError("detect language of " + audioPath_ + " with " + name_ + ": " +
                        detected.message());
    }
    const std::vector<float>& probs = detected->probs;
    const size_t n = probs.size();
    // whisper.cpp knows 100 languages; a model of 99 has <|translate|> where the 100th ("yue")
    // would be, and whisper.cpp scores it as that language. Only the model's own languages count,
    // renormalised.
    size_t langs = std::min(n, static_cast<size_t>(std::max(nLangs_, 0)));
    double sum = 0;
    for (size_t i = 0; i < langs; ++i) sum += probs[i];
    Detection detection;
    float best = -1.0f;
    for (size_t i = 0; i < langs && sum > 0; ++i) {
      const char* code = whisperLanguageCode(static_cast<int>(i));
      if (!code) continue;
      auto p = static_cast<float>(probs[i] / sum);
      detection.logProb[code] = std::log(p);
      if (p > best) {
        best = p;
        detection.language = code;
      }
    }
    return detection;
  }

  // The language code to decode with: nullopt to detect; "" and "auto" are kept (the caller
  // detects then too); any other name must be one of the model's languages.
  std::optional<std::string> decodingLanguage(const std::optional<std::string>& requested) const {
    if (auto text = sidecar::refuseNul("language", requested.value_or("")); !text.ok())
      throw EngineError(text.message());
    std::optional<std::string> code = requested;
    if (requested && !requested->empty() && *requested != "auto") {
      int id = whisperLanguageId(*requested);
      if (id < 0) throw EngineError("unknown language \"" + *requested + "\"");
      if (multilingual_ && id >= nLangs_) {
        throw EngineError("language \"" + *requested + "\" is not one of model " + name_ + "'s");
      }
      code = whisperLanguageCode(id);
    }
    // An English-only model has no language tokens: it decodes English, whatever was asked.
    if (!multilingual_) code = "en";
    return code;
  }

  WhisperModel model_;
  std::string name_;
  bool multilingual_ = false;
  int nLangs_ = 0;
  // Of the request being served: its decoding parameters and audio path (for error texts).
  whisper_full_params params_{};
  std::string audioPath_;
  std::unique_ptr<VoiceDetector> detector_;
};

}  // namespace

WhisperEngine::WhisperEngine(EnvLookup env) : env_(std::move(env)) {
  if (!env_) env_ = [](const char* name) -> const char* { return std::getenv(name); };
}

std::shared_ptr<Pipeline> WhisperEngine::createPipeline(const PipelineConfig& config) {
  auto file = modelFileName(config.variant);
  if (!file.ok()) throw EngineError(file.message());
  std::filesystem::path folder;
  if (config.downloadFolder) {
    folder = *config.downloadFolder;
  } else {
    auto fallback = defaultModelFolder(env_);
    if (!fallback.ok()) throw EngineError(fallback.message());
    folder = fallback.value();
  }
  const std::filesystem::path path = folder / file.value();

  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (!config.downloadMissing) throw EngineError("model file " + path.string() + " is missing");
    std::filesystem::create_directories(folder, ec);
    if (ec) throw EngineError("create model folder " + folder.string() + ": " + ec.message());
    auto fetched =
        downloadFile(modelUrl(env_, escapeUrlPart(file.value())), path, knownModelSha1(*file));
    if (!fetched.ok()) throw EngineError(fetched.message());
  }

  if (auto checked = checkModelFile(path); !checked.ok()) {
    throw EngineError("load model " + path.string() + ": " + checked.message());
  }
  gMinLogLevel.store(logLevelFloor(config.logLevel));
  routeEngineLogsOnce();
  auto model = WhisperModel::load(path);
  if (!model.ok()) throw EngineError("load model " + path.string() + ": " + model.message());
  return std::make_shared<WhisperPipeline>(std::move(model).value(), config.variant);
}

}  // namespace lotisk
