// WhisperEngine end to end in one process with the synthetic models (scripts/synth_ggml_model.py),
// whose answers are known: model folder and download from a loopback hub, load, transcription in
// chunks, languages, detection, and the errors of each step.
#include "engine/WhisperEngine.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/EngineTestSupport.h"
#include "sidecar/testing/stderr_capture.h"
#include "sidecar/testing/temp_dir.h"

namespace lotisk {
namespace {

namespace fs = std::filesystem;
using testing::concat;
using testing::HubServer;
using testing::silence;
using testing::speech;
using testing::writeAudio;

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

class WhisperEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models_ = dir_ / "models";
    fs::create_directories(models_);
    fs::copy_file(LOTISK_SYNTH_MODEL, models_ / "ggml-synth.bin");
    fs::copy_file(LOTISK_SYNTH_EN_MODEL, models_ / "ggml-synth.en.bin");
    std::ifstream in(LOTISK_SYNTH_EXPECT);
    expect_ = nlohmann::json::parse(in);
  }

  PipelineConfig config(const std::string& variant) {
    PipelineConfig c;
    c.variant = variant;
    c.downloadFolder = models_;
    return c;
  }

  std::shared_ptr<Pipeline> pipeline(const std::string& variant = "synth") {
    return engine_.createPipeline(config(variant));
  }

  // Speech with half a second of silence on each side, at 48 kHz. (The synthetic model says
  // " hello" whatever it hears; the voice detector finds the speech.)
  static std::vector<float> spoken(double seconds) {
    return concat({silence(0.5, 48000), speech(seconds, 48000), silence(0.5, 48000)});
  }

  // A recording like the recorder's: 48 kHz stereo s16, the microphone channel silent.
  std::string recording(const std::string& name, const std::vector<float>& system) {
    auto path = dir_ / name;
    writeAudio(path, kWav16, 48000, {system, std::vector<float>(system.size(), 0.0f)});
    return path.string();
  }

  sidecar::testing::TempDir dir_{"whisper_engine_test"};
  fs::path models_;
  nlohmann::json expect_;
  WhisperEngine engine_;
};

TEST_F(WhisperEngineTest, TranscribesStretchesWithFileTimes) {
  auto p = pipeline();
  // Speech, a 3 s pause (cut out), speech: one stretch, decoded in one window, where the synthetic
  // model says " hello" from 0.00 to 2.00 s: from the start of the first speech (0.1 s of the
  // file kept before it, in the detector's 32 ms steps) into the second, past the cut silence.
  // After 1 s of speech the end lies about 0.5 s into the second speech; after 1.5 s only a
  // sliver in, so it is taken back to the end of the first.
  struct Case {
    double first;
    float endFrom, endTo;
  } cases[] = {{1.0, 4.3f, 4.6f}, {1.5, 1.55f, 1.75f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    auto audio = recording("two.wav",
                           concat({speech(c.first, 48000), silence(3, 48000), speech(2.5, 48000)}));
    auto results = p->transcribe(audio, DecodingSettings{});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].language, "de");
    ASSERT_EQ(results[0].segments.size(), 1u);
    EXPECT_EQ(results[0].segments[0].text, " hello");
    EXPECT_NEAR(results[0].segments[0].start, 0.0f, 0.1f);
    EXPECT_GT(results[0].segments[0].end, c.endFrom);
    EXPECT_LT(results[0].segments[0].end, c.endTo);
  }
  // Half a second of speech is a chunk from about 0.4 s to a little after 1.0 s (the detector's
  // call holds a window or two past the speech, then the 0.1 s pad): the segment the model gives
  // it ends there, well before the model's 2 s.
  auto results = p->transcribe(recording("short.wav", spoken(0.5)), DecodingSettings{});
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].segments.size(), 1u);
  EXPECT_NEAR(results[0].segments[0].start, 0.4f, 0.1f);
  EXPECT_GT(results[0].segments[0].end, 1.05f);
  EXPECT_LT(results[0].segments[0].end, 1.3f);
}

TEST_F(WhisperEngineTest, Languages) {
  auto p = pipeline();
  auto audio = recording("one.wav", spoken(3));
  struct Case {
    std::string name;
    std::optional<std::string> language;
    std::string result;  // "" when the request fails
    std::string error;
  } cases[] = {
      {"none: detected", std::nullopt, "de", ""},
      {"code", "de", "de", ""},
      {"full name", "english", "en", ""},
      {"empty: detected", "", "de", ""},
      {"auto: detected", "auto", "de", ""},
      {"unknown code", "xx", "", "unknown language \"xx\""},
      {"not in a 99-language model", "yue", "", "language \"yue\" is not one of model synth's"},
      {"NUL byte", std::string("d\0e", 3), "", "NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodingSettings settings;
    settings.language = c.language;
    if (c.result.empty()) {
      try {
        p->transcribe(audio, settings);
        ADD_FAILURE() << "no error";
      } catch (const EngineError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    auto results = p->transcribe(audio, settings);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].language, c.result);
    ASSERT_EQ(results[0].segments.size(), 1u);
    EXPECT_EQ(results[0].segments[0].text, " hello");
  }
}

TEST_F(WhisperEngineTest, DetectsTheGeneratorsLanguage) {
  auto p = pipeline();
  auto d = p->detectLanguage(recording("one.wav", spoken(3)));
  EXPECT_EQ(d.language, expect_["language"].get<std::string>());
  ASSERT_TRUE(d.logProb.count(d.language));
  double prob = std::exp(d.logProb.at(d.language));
  EXPECT_NEAR(prob, expect_["probability"].get<double>(), 1e-6);
  EXPECT_GT(prob, 0.0);
  EXPECT_LE(prob, 1.0);
  EXPECT_EQ(d.logProb.size(), 99u) << "the model's 99 languages, not whisper.cpp's 100";
  EXPECT_FALSE(d.logProb.count("yue"));
}

TEST_F(WhisperEngineTest, EnglishOnlyModel) {
  auto p = pipeline("synth.en");
  auto audio = recording("one.wav", spoken(3));
  for (auto language : {std::optional<std::string>(), std::optional<std::string>("de")}) {
    DecodingSettings settings;
    settings.language = language;
    auto results = p->transcribe(audio, settings);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].language, "en");
    ASSERT_EQ(results[0].segments.size(), 1u);
    EXPECT_EQ(results[0].segments[0].text, " hello");
  }
  auto d = p->detectLanguage(audio);
  EXPECT_EQ(d.language, "en");
  EXPECT_EQ(d.logProb, (std::map<std::string, float>{{"en", 0.0f}}));
}

TEST_F(WhisperEngineTest, TextThatIsNotUtf8IsRepaired) {
  fs::copy_file(LOTISK_SYNTH_SPLIT_UTF8_MODEL, models_ / "ggml-split.bin");
  auto p = pipeline("split");
  auto results = p->transcribe(recording("one.wav", spoken(3)), DecodingSettings{});
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].segments.size(), 1u);
  EXPECT_EQ(results[0].segments[0].text, " ok\xEF\xBF\xBD");  // U+FFFD for the cut character
}

TEST_F(WhisperEngineTest, AudioErrorsAndTinyAudio) {
  auto p = pipeline();
  std::ofstream(dir_ / "empty.wav").close();
  std::ofstream(dir_ / "text.mp3") << "no audio in here, only some words of text";
  writeAudio(dir_ / "frameless.wav", kWav16, 48000, {{}, {}});
  for (const char* name : {"absent.wav", "empty.wav", "text.mp3", "frameless.wav"}) {
    SCOPED_TRACE(name);
    auto path = (dir_ / name).string();
    for (bool detect : {false, true}) {
      try {
        if (detect) {
          p->detectLanguage(path);
        } else {
          p->transcribe(path, DecodingSettings{});
        }
        ADD_FAILURE() << "no error";
      } catch (const EngineError& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      }
    }
  }
  // A C string would end at the NUL and name another file.
  std::ofstream(dir_ / "a").close();
  EXPECT_THROW(p->transcribe((dir_ / "a").string() + std::string("\0b.wav", 6), {}), EngineError);
  // Under 100 ms there is nothing to decode: no results, no error.
  EXPECT_TRUE(
      p->transcribe(recording("blip.wav", speech(0.05, 48000)), DecodingSettings{}).empty());
  EXPECT_TRUE(p->transcribe(recording("quiet.wav", silence(5, 48000)), DecodingSettings{}).empty());
  // The same pipeline still works.
  EXPECT_EQ(p->transcribe(recording("one.wav", spoken(3)), DecodingSettings{}).size(), 1u);
}

TEST_F(WhisperEngineTest, BadVariantsAndModels) {
  for (const std::string& variant :
       std::vector<std::string>{"", "../x", "a/b", ".hidden", std::string("a\0b", 3)}) {
    SCOPED_TRACE(variant);
    EXPECT_THROW(engine_.createPipeline(config(variant)), EngineError);
  }
  // A bad file in place is an error, and is left alone.
  std::ofstream(models_ / "ggml-bad.bin") << "garbage";
  try {
    engine_.createPipeline(config("bad"));
    ADD_FAILURE() << "no error";
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), "load model " + (models_ / "ggml-bad.bin").string() +
                                         ": not a ggml model file (bad magic)");
  }
  EXPECT_TRUE(fs::exists(models_ / "ggml-bad.bin"));
  fs::copy_file(LOTISK_SYNTH_CONV_F32_MODEL, models_ / "ggml-f32conv.bin");
  EXPECT_THROW(engine_.createPipeline(config("f32conv")), EngineError);

  PipelineConfig noDownload = config("absent");
  noDownload.downloadMissing = false;
  EXPECT_THROW(engine_.createPipeline(noDownload), EngineError);
}

TEST_F(WhisperEngineTest, DefaultFolder) {
  fs::create_directories(dir_ / "cache" / "lotisk");
  fs::rename(models_, dir_ / "cache" / "lotisk" / "models");
  std::string cache = (dir_ / "cache").string();
  WhisperEngine withCache([&](const char* name) -> const char* {
    return std::string(name) == "XDG_CACHE_HOME" ? cache.c_str() : nullptr;
  });
  PipelineConfig c;
  c.variant = "synth";
  EXPECT_NE(withCache.createPipeline(c), nullptr);
  WhisperEngine bare([](const char*) -> const char* { return nullptr; });
  try {
    bare.createPipeline(c);
    ADD_FAILURE() << "no error";
  } catch (const EngineError& e) {
    EXPECT_NE(std::string(e.what()).find("XDG_CACHE_HOME"), std::string::npos) << e.what();
  }
}

TEST_F(WhisperEngineTest, QuietOnStderr) {
  sidecar::testing::StderrCapture err((dir_ / "stderr.txt").string());
  auto p = pipeline();
  p->transcribe(recording("one.wav", spoken(3)), DecodingSettings{});
  p->detectLanguage((dir_ / "one.wav").string());
  EXPECT_EQ(err.text(), "") << "whisper.cpp's info lines stay out";
}

// Downloads from the loopback hub.
class DownloadTest : public WhisperEngineTest {
 protected:
  void SetUp() override {
    WhisperEngineTest::SetUp();
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    hubRoot_ = dir_ / "hub";
    fs::create_directories(hubRoot_);
    fs::copy_file(LOTISK_SYNTH_MODEL, hubRoot_ / "ggml-synth.bin");
    fs::copy_file(LOTISK_SYNTH_MODEL, hubRoot_ / "ggml-tiny.bin");  // not the real tiny model
    target_ = dir_ / "data" / "models";                             // missing: created on download
  }

  WhisperEngine engineFor(const std::string& endpoint) {
    return WhisperEngine([endpoint](const char* name) -> const char* {
      return std::string(name) == "HF_ENDPOINT" ? endpoint.c_str() : nullptr;
    });
  }

  PipelineConfig into(const std::string& variant) {
    PipelineConfig c;
    c.variant = variant;
    c.downloadFolder = target_;
    return c;
  }

  // Only the finished file may be in the folder: no part file.
  std::vector<std::string> folder() {
    std::vector<std::string> names;
    if (fs::exists(target_)) {
      for (const auto& e : fs::directory_iterator(target_)) names.push_back(e.path().filename());
    }
    return names;
  }

  fs::path hubRoot_, target_;
};

TEST_F(DownloadTest, FetchesOnceThenFindsTheFile) {
  {
    HubServer hub(hubRoot_, "normal");
    auto engine = engineFor(hub.endpoint());
    auto p = engine.createPipeline(into("synth"));
    EXPECT_EQ(p->transcribe(recording("one.wav", spoken(3)), DecodingSettings{}).size(), 1u);
    EXPECT_EQ(hub.requests(),
              std::vector<std::string>{"/ggerganov/whisper.cpp/resolve/main/ggml-synth.bin 200"});
  }
  EXPECT_EQ(folder(), std::vector<std::string>{"ggml-synth.bin"});
  // The hub is gone; the file is found.
  auto engine = engineFor("http://127.0.0.1:9");
  EXPECT_NE(engine.createPipeline(into("synth")), nullptr);
}

TEST_F(DownloadTest, RedirectAndTrailingSlash) {
  HubServer hub(hubRoot_, "redirect");
  auto engine = engineFor(hub.endpoint() + "/");
  EXPECT_NE(engine.createPipeline(into("synth")), nullptr);
  EXPECT_EQ(hub.requests(),
            (std::vector<std::string>{"/ggerganov/whisper.cpp/resolve/main/ggml-synth.bin 302",
                                      "/ggerganov/whisper.cpp/resolve/main/ggml-synth.bin 200"}));
}

TEST_F(DownloadTest, FailuresLeaveNothingBehind) {
  struct Case {
    std::string mode, variant, error;
  } cases[] = {
      {"missing", "synth", "HTTP 404"},
      {"normal", "absent", "HTTP 404"},
      {"short", "synth", "download http://127.0.0.1:"},
      {"normal", "tiny", "differs from the expected bd577a113a864445d4c299885e0cb97d4ba92b5f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.variant);
    HubServer hub(hubRoot_, c.mode);
    auto engine = engineFor(hub.endpoint());
    try {
      engine.createPipeline(into(c.variant));
      ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(hub.endpoint()), std::string::npos) << e.what();
    }
    EXPECT_TRUE(folder().empty());
  }
}

}  // namespace
}  // namespace lotisk
