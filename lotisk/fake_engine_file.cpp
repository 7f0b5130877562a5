// The engine of the test build `lotisk_fake`: a FakeEngine whose script is read from the JSON file
// named by LOTISK_FAKE_SCRIPT before every call (so a test may change it between requests), and
// whose calls are appended as JSON lines to the file named by LOTISK_FAKE_RECORD.
//
// Script: {"createErrors": {variant: text}, "createStdout": text,
//          "transcriptions": {path: {"results": [{"language": s, "segments": [{"text": s,
//                             "textHex": hex bytes (instead of text), "start": n, "end": n}]}],
//                             "error": s, "delayMs": n}},
//          "detections": {path: {"language": s, "logProb": {language: n}, "error": s}}}
// A missing or unreadable script is an empty one.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine_factory.h"
#include "fake_engine.h"

namespace lotisk {

namespace {

using nlohmann::json;

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

FakeEngine::Script readScript(const char* path) {
  FakeEngine::Script script;
  if (path == nullptr) return script;
  std::ifstream in(path);
  const json doc = json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return script;
  script.createErrors = doc.value("createErrors", std::map<std::string, std::string>{});
  script.createStdout = doc.value("createStdout", "");
  const json transcriptions = doc.value("transcriptions", json::object());
  for (const auto& [audioPath, t] : transcriptions.items()) {
    FakeEngine::Transcription& answer = script.transcriptions[audioPath];
    answer.error = t.value("error", "");
    answer.delayMs = t.value("delayMs", 0);
    const json results = t.value("results", json::array());
    for (const json& r : results) {
      EngineResult result{r.value("language", ""), {}};
      const json segments = r.value("segments", json::array());
      for (const json& s : segments) {
        result.segments.push_back(
            {s.contains("textHex") ? fromHex(s["textHex"]) : s.value("text", ""),
             s.value("start", 0.0f), s.value("end", 0.0f)});
      }
      answer.results.push_back(std::move(result));
    }
  }
  const json detections = doc.value("detections", json::object());
  for (const auto& [audioPath, d] : detections.items()) {
    FakeEngine::LanguageDetection& answer = script.detections[audioPath];
    answer.error = d.value("error", "");
    answer.detection.language = d.value("language", "");
    answer.detection.logProb = d.value("logProb", std::map<std::string, float>{});
  }
  return script;
}

json describe(const FakeEngine& engine, std::string_view call) {
  json line = {{"call", call}};
  if (call == "create") {
    const PipelineConfig& c = engine.configs.back();
    line["variant"] = c.variant;
    line["downloadFolder"] = c.downloadFolder ? json(c.downloadFolder->string()) : json(nullptr);
    line["verbose"] = c.verbose;
    line["logLevelError"] = c.logLevel == PipelineConfig::LogLevel::Error;
    line["downloadMissing"] = c.downloadMissing;
    line["backgroundDownload"] = c.backgroundDownload;
  } else if (call == "transcribe") {
    const FakeEngine::TranscribeCall& t = engine.transcribeCalls.back();
    line["variant"] = t.variant;
    line["audioPath"] = t.audioPath;
    line["language"] = t.settings.language ? json(*t.settings.language) : json(nullptr);
    line["autoDetectLanguage"] = t.settings.autoDetectLanguage();
  } else if (call == "detect") {
    line["variant"] = engine.detectCalls.back().variant;
    line["audioPath"] = engine.detectCalls.back().audioPath;
  } else {
    line["variant"] = engine.destroyed.back();
  }
  return line;
}

}  // namespace

std::unique_ptr<Engine> makeEngine() {
  auto engine = std::make_unique<FakeEngine>();
  engine->beforeCall = [](FakeEngine& e) {
    e.script = readScript(std::getenv("LOTISK_FAKE_SCRIPT"));
  };
  engine->recorded = [](FakeEngine& e, std::string_view call) {
    const char* path = std::getenv("LOTISK_FAKE_RECORD");
    if (path == nullptr) return;
    // Appended and closed at once: the program ends with _exit.
    if (std::FILE* f = std::fopen(path, "a")) {
      const std::string line = describe(e, call).dump() + "\n";
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  };
  return engine;
}

}  // namespace lotisk
