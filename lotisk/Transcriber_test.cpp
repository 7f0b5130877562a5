/*
 * Checks TranscriberManager against FakeEngine, whose script decides what each pipeline returns or
 * throws. The engine also records every config, transcribe and detect call, and destroyed
 * pipeline, so tests can assert on them. Each TEST_F gets a fresh fixture: a temp dir for captured
 * stderr, the fake engine, a manager over it, and TIRVO_DATA_DIR set to "/data". Log output is
 * compared line for line through stderrOf, so any change to a log message shows up here.
 */
#include "Transcriber.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "fake_engine.h"
#include "sidecar/testing/stderr_capture.h"
#include "sidecar/testing/temp_dir.h"

namespace lotisk {
namespace {

using nlohmann::json;

// Sets or unsets TIRVO_DATA_DIR for one test and restores it after.
class DataDir {
 public:
  explicit DataDir(const char* value) {
    // Only a set variable is saved; saved_ stays nullopt for an unset one, so the destructor
    // unsets it rather than setting it to "".
    if (const char* old = std::getenv("TIRVO_DATA_DIR")) saved_ = old;
    set(value);
  }
  // Restores the value seen at construction, so DataDir::set calls made inside a test do not leak
  // into the next test.
  ~DataDir() { set(saved_ ? saved_->c_str() : nullptr); }
  // Static so a test can change the variable mid-test; the fixture's instance still restores the
  // original at teardown.
  static void set(const char* value) {
    if (value) {
      setenv("TIRVO_DATA_DIR", value, 1);
    } else {
      unsetenv("TIRVO_DATA_DIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

class TranscriberTest : public testing::Test {
 protected:
  // Runs `f`, returning what it wrote to standard error.
  template <typename F>
  std::string stderrOf(F&& f) {
    // The capture file lives in the test's temp dir, which is why tmp_ is declared before anything
    // that logs.
    sidecar::testing::StderrCapture capture((tmp_ / "stderr").string());
    f();
    return capture.text();
  }

  void script(const std::string& path, std::vector<EngineResult> results) {
    engine_.script.transcriptions[path].results = std::move(results);
  }

  sidecar::testing::TempDir tmp_{"lotisk_test"};
  FakeEngine engine_;  // declared first: outlives the manager's pipelines
  TranscriberManager manager_{engine_};
  // Every pipeline created without a DataDir::set call gets "/data/models" as its download folder,
  // as CacheHitReadsNoEnvironment checks.
  DataDir dataDir_{"/data"};
};

TEST(VariantMapping, Table) {
  // Only the exact string "large-v3-turbo" is mapped; a case change, surrounding blanks and ""
  // pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"large-v3-turbo", "large-v3-v20240930_turbo"},
      {"large-v3-v20240930_turbo", "large-v3-v20240930_turbo"},
      {"Large-v3-turbo", "Large-v3-turbo"},
      {"large-v3-turbo ", "large-v3-turbo "},
      {" large-v3-turbo", " large-v3-turbo"},
      {"base", "base"},
      {"", ""},
  };
  for (const auto& [model, variant] : cases) {
    SCOPED_TRACE(model);
    EXPECT_EQ(modelVariant(model), variant);
  }
}

TEST_F(TranscriberTest, OnePipelinePerVariant) {
  script("a.wav", {});
  std::string err = stderrOf([&] {
    manager_.transcribeSync("a.wav", "large-v3-turbo", std::nullopt);
    manager_.transcribeSync("a.wav", "large-v3-v20240930_turbo", std::nullopt);
  });
  // Both names map to the same variant, so the second request is a cache hit: one config, and the
  // loading lines appear only once.
  ASSERT_EQ(engine_.configs.size(), 1u);
  EXPECT_EQ(engine_.configs[0].variant, "large-v3-v20240930_turbo");
  // A nullopt language logs "(auto)", and the done line has no ", lang=" part when no result
  // carries a language.
  EXPECT_EQ(err,
            "lotisk: loading model large-v3-v20240930_turbo\n"
            "lotisk: model large-v3-v20240930_turbo ready\n"
            "lotisk: transcribe start a.wav [large-v3-v20240930_turbo] (auto)\n"
            "lotisk: transcribe done a.wav: 0 segments\n"
            "lotisk: transcribe start a.wav [large-v3-v20240930_turbo] (auto)\n"
            "lotisk: transcribe done a.wav: 0 segments\n");

  // Unmapped look-alikes reach the engine unchanged, each its own pipeline; alternating between
  // cached variants creates nothing more.
  stderrOf([&] {
    manager_.transcribeSync("a.wav", "Large-v3-turbo", std::nullopt);
    manager_.transcribeSync("a.wav", "large-v3-turbo ", std::nullopt);
    manager_.transcribeSync("a.wav", "large-v3-turbo", std::nullopt);
    manager_.transcribeSync("a.wav", "Large-v3-turbo", std::nullopt);
  });
  // Only "Large-v3-turbo" and "large-v3-turbo " add configs; the last two calls hit the cache.
  ASSERT_EQ(engine_.configs.size(), 3u);
  EXPECT_EQ(engine_.configs[1].variant, "Large-v3-turbo");
  EXPECT_EQ(engine_.configs[2].variant, "large-v3-turbo ");
  EXPECT_EQ(manager_.cachedPipelines(), 3u);
  EXPECT_TRUE(engine_.destroyed.empty());
}

TEST_F(TranscriberTest, ModelFolderFromDataDir) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    std::optional<std::filesystem::path> folder;
  };
  // Expected folders: "" becomes cwd/models and "rel" becomes cwd/rel/models. "/abs/" gives
  // "/abs/models", since appending to a path that ends in a separator adds none.
  const Case cases[] = {
      {"unset", nullptr, std::nullopt},
      {"empty", "", cwd / "models"},
      {"absolute", "/abs", "/abs/models"},
      {"absolute with slash", "/abs/", "/abs/models"},
      {"relative", "rel", cwd / "rel" / "models"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir::set(c.value);
    // Using the case name as the variant makes every iteration a cache miss, so each case produces
    // a new config.
    const std::string variant = c.name;
    stderrOf([&] { manager_.pipeline(variant); });
    ASSERT_EQ(engine_.configs.back().variant, variant);
    EXPECT_EQ(engine_.configs.back().downloadFolder, c.folder);
  }
  // The fixed part of the configuration.
  const PipelineConfig& config = engine_.configs.back();
  EXPECT_FALSE(config.verbose);
  EXPECT_EQ(config.logLevel, PipelineConfig::LogLevel::Error);
  EXPECT_TRUE(config.downloadMissing);
  EXPECT_FALSE(config.backgroundDownload);
}

TEST_F(TranscriberTest, CacheHitReadsNoEnvironment) {
  script("a.wav", {});
  stderrOf([&] {
    manager_.transcribeSync("a.wav", "base", std::nullopt);
    // The change has no effect, because the second request hits the cache and the variable is read
    // only on a miss.
    DataDir::set("/elsewhere");
    manager_.transcribeSync("a.wav", "base", std::nullopt);
  });
  ASSERT_EQ(engine_.configs.size(), 1u);
  EXPECT_EQ(engine_.configs[0].downloadFolder, std::filesystem::path("/data/models"));
}

TEST_F(TranscriberTest, FailedCreationIsRetried) {
  // createPipeline throws an EngineError with this text; runAndWait rethrows it on the calling
  // thread unchanged.
  engine_.script.createErrors["tiny"] = "download ggml-tiny.bin: HTTP 404";
  script("a.wav", {});
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string message;
    std::string err = stderrOf([&] {
      try {
        manager_.transcribeSync("a.wav", "tiny", std::nullopt);
      } catch (const EngineError& e) {
        message = e.what();
      }
    });
    EXPECT_EQ(message, "download ggml-tiny.bin: HTTP 404");
    // Only "loading" is logged; "ready" follows a successful creation.
    EXPECT_EQ(err, "lotisk: loading model tiny\n");
    // Each attempt calls createPipeline again, because a failed creation caches nothing.
    EXPECT_EQ(engine_.configs.size(), attempt + 1u);
    EXPECT_EQ(manager_.cachedPipelines(), 0u);
  }
  engine_.script.createErrors.clear();
  std::string err = stderrOf([&] { manager_.transcribeSync("a.wav", "tiny", std::nullopt); });
  // rfind(prefix, 0) == 0 is a prefix test; the transcribe lines follow the two load lines.
  EXPECT_EQ(err.rfind("lotisk: loading model tiny\nlotisk: model tiny ready\n", 0), 0u) << err;
  EXPECT_EQ(manager_.cachedPipelines(), 1u);
}

TEST_F(TranscriberTest, ReleaseDestroysAndReloads) {
  // An empty log-probability table, so replies carry no language_probability.
  engine_.script.detections["a.wav"].detection = {"en", {}};
  stderrOf([&] {
    manager_.detectLanguageSync("a.wav", "base");
    manager_.detectLanguageSync("a.wav", "tiny");
  });
  EXPECT_TRUE(engine_.destroyed.empty());
  // The fake's destroyed list fills during release, which shows no other reference kept the
  // pipelines alive.
  manager_.release();
  std::vector<std::string> destroyed = engine_.destroyed;
  // Sorted so the check does not depend on the order in which the map's clear destroys them.
  std::sort(destroyed.begin(), destroyed.end());
  EXPECT_EQ(destroyed, (std::vector<std::string>{"base", "tiny"}));
  EXPECT_EQ(manager_.cachedPipelines(), 0u);
  manager_.release();  // nothing cached: still fine

  std::string err = stderrOf([&] { manager_.detectLanguageSync("a.wav", "base"); });
  EXPECT_EQ(err,
            "lotisk: loading model base\n"
            "lotisk: model base ready\n"
            "lotisk: detect language a.wav [base]\n"
            "lotisk: detected language en\n");
  // Three configs: base and tiny, then base again after the release.
  EXPECT_EQ(engine_.configs.size(), 3u);
}

TEST_F(TranscriberTest, EngineFailureKeepsPipelineCached) {
  engine_.script.transcriptions["/m/missing.wav"].error = "open /m/missing.wav: No such file";
  engine_.script.detections["/m/missing.wav"].error = "open /m/missing.wav: No such file";
  std::string message;
  std::string err = stderrOf([&] {
    try {
      manager_.transcribeSync("/m/missing.wav", "base", "de");
    } catch (const EngineError& e) {
      message = e.what();
    }
  });
  EXPECT_EQ(message, "open /m/missing.wav: No such file");
  // A failing transcription logs its start line but no done line. The log names only the file,
  // missing.wav, and shows the requested language as lang=de.
  EXPECT_EQ(err,
            "lotisk: loading model base\n"
            "lotisk: model base ready\n"
            "lotisk: transcribe start missing.wav [base] lang=de\n");

  err = stderrOf(
      [&] { EXPECT_THROW(manager_.detectLanguageSync("/m/missing.wav", "base"), EngineError); });
  EXPECT_EQ(err, "lotisk: detect language missing.wav [base]\n");
  // Engine failures leave the pipeline cached: still one config and one cached pipeline.
  EXPECT_EQ(engine_.configs.size(), 1u);
  EXPECT_EQ(manager_.cachedPipelines(), 1u);
}

TEST_F(TranscriberTest, DecodingSettings) {
  script("a.wav", {});
  stderrOf([&] {
    manager_.transcribeSync("a.wav", "base", std::nullopt);
    // "" is kept as a language as received, not treated as a request to detect, so
    // autoDetectLanguage is false for this call.
    manager_.transcribeSync("a.wav", "base", "");
    manager_.transcribeSync("a.wav", "base", "de");
  });
  ASSERT_EQ(engine_.transcribeCalls.size(), 3u);
  EXPECT_EQ(engine_.transcribeCalls[0].settings.language, std::nullopt);
  EXPECT_TRUE(engine_.transcribeCalls[0].settings.autoDetectLanguage());
  EXPECT_EQ(engine_.transcribeCalls[1].settings.language, "");
  EXPECT_FALSE(engine_.transcribeCalls[1].settings.autoDetectLanguage());
  EXPECT_EQ(engine_.transcribeCalls[2].settings.language, "de");
  EXPECT_EQ(engine_.transcribeCalls[2].audioPath, "a.wav");

  // Only language is set by the manager; every other field must keep its default.
  const DecodingSettings& s = engine_.transcribeCalls[0].settings;
  EXPECT_FALSE(s.translate);
  EXPECT_EQ(s.temperature, 0.0f);
  EXPECT_EQ(s.fallbacks, 5);
  EXPECT_EQ(s.fallbackStep, 0.2f);
  EXPECT_EQ(s.maxSampledTokens, 224);
  EXPECT_EQ(s.topK, 5);
  EXPECT_TRUE(s.prefillPrompt && s.dropSpecialTokens && s.timestamps);
  EXPECT_FALSE(s.wordTimestamps || s.suppressBlank);
  EXPECT_FALSE(s.maxInitialTimestamp || s.maxWindowSeek || s.workers);
  EXPECT_TRUE(s.clipTimes.empty());
  EXPECT_EQ(s.windowClipSeconds, 1.0f);
  EXPECT_EQ(s.compressionRatioMax, 2.4f);
  EXPECT_EQ(s.avgLogProbMin, -1.0f);
  EXPECT_EQ(s.firstTokenLogProbMin, -1.5f);
  EXPECT_EQ(s.noSpeechMin, 0.6f);
  EXPECT_TRUE(s.chunkByVoiceActivity);
}

TEST_F(TranscriberTest, TranscriptionResults) {
  struct Case {
    const char* name;
    std::optional<std::string> language;  // of the request
    std::vector<EngineResult> results;
    json expected;
    std::string logs;  // start and done lines
  };
  // In order, the cases check: the first non-empty language wins even if a later result has
  // another; timestamp tokens and blanks are stripped from text; segments whose text ends up empty
  // are dropped but their language is kept; a request language of "" logs "lang="; and each
  // invalid byte or cut UTF-8 sequence becomes one U+FFFD.
  const Case cases[] = {
      {"no results",
       std::nullopt,
       {},
       {{"segments", json::array()}},
       "lotisk: transcribe start f.wav [base] (auto)\n"
       "lotisk: transcribe done f.wav: 0 segments\n"},
      {"first non-empty language wins",
       std::nullopt,
       {{"", {{"<|0.00|> One <|1.00|>", 0.0f, 1.0f}}},
        {"de", {{"Zwei", 1.0f, 2.0f}}},
        {"en", {{"Three", 2.0f, 3.0f}}}},
       {{"segments",
         {{{"start", 0.0}, {"end", 1.0}, {"text", "One"}},
          {{"start", 1.0}, {"end", 2.0}, {"text", "Zwei"}},
          {{"start", 2.0}, {"end", 3.0}, {"text", "Three"}}}},
        {"language", "de"}},
       "lotisk: transcribe start f.wav [base] (auto)\n"
       "lotisk: transcribe done f.wav: 3 segments, lang=de\n"},
      {"one segment, times widened from single precision",
       "en",
       {{"en", {{" hi ", 1.52f, 2.1f}}}},
       {{"segments",
         {{{"start", static_cast<double>(1.52f)},
           {"end", static_cast<double>(2.1f)},
           {"text", "hi"}}}},
        {"language", "en"}},
       "lotisk: transcribe start f.wav [base] lang=en\n"
       "lotisk: transcribe done f.wav: 1 segments, lang=en\n"},
      {"every segment dropped keeps the language",
       "",
       {{"en", {{"<|endoftext|>", 0.0f, 1.0f}, {" \n", 1.0f, 2.0f}}}},
       {{"segments", json::array()}, {"language", "en"}},
       "lotisk: transcribe start f.wav [base] lang=\n"
       "lotisk: transcribe done f.wav: 0 segments, lang=en\n"},
      {"languages all empty",
       std::nullopt,
       {{"", {{"a", 0.0f, 1.0f}}}, {"", {}}},
       {{"segments", {{{"start", 0.0}, {"end", 1.0}, {"text", "a"}}}}},
       "lotisk: transcribe start f.wav [base] (auto)\n"
       "lotisk: transcribe done f.wav: 1 segments\n"},
      {"invalid UTF-8 repaired",
       std::nullopt,
       {{"e\xff", {{"ok\xC3", 0.0f, 1.0f}, {"\xE2\x80 x", 1.0f, 2.0f}}}},
       {{"segments",
         {{{"start", 0.0}, {"end", 1.0}, {"text", "ok\uFFFD"}},
          {{"start", 1.0}, {"end", 2.0}, {"text", "\uFFFD x"}}}},
        {"language", "e\uFFFD"}},
       "lotisk: transcribe start f.wav [base] (auto)\n"
       "lotisk: transcribe done f.wav: 2 segments, lang=e\uFFFD\n"},
  };
  // The pipeline is created up front, so each case's captured log holds only its start and done
  // lines.
  stderrOf([&] { manager_.pipeline("base"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request path is "dir/f.wav", but the log names only f.wav.
    script("dir/f.wav", c.results);
    json result;
    std::string err =
        stderrOf([&] { result = manager_.transcribeSync("dir/f.wav", "base", c.language); });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(err, c.logs);
  }
}

TEST_F(TranscriberTest, TimesAreWrittenWithSinglePrecisionDigits) {
  script("a.wav", {{"en", {{"x", 1.52f, 3.0f}}}});
  json result;
  stderrOf([&] { result = manager_.transcribeSync("a.wav", "base", std::nullopt); });
  // 1.52f widened to double prints the float's exact value, 1.5199999809265137, not 1.52; 3.0f is
  // exact and prints 3.0.
  EXPECT_EQ(result["segments"][0]["start"].dump(), "1.5199999809265137");
  EXPECT_EQ(result["segments"][0]["end"].dump(), "3.0");
}

TEST_F(TranscriberTest, LanguageDetection) {
  struct Case {
    const char* name;
    Detection detection;
    json expected;
    std::string detectedLine;
  };
  // The probability is exp of the table entry for the detected language, so a log probability of
  // 0.0 gives 1.0. A language missing from the table, including "" with an empty table, gives no
  // probability.
  const Case cases[] = {
      {"probability from the table",
       {"de", {{"de", std::log(0.4256f)}, {"en", -3.0f}}},
       {{"language", "de"},
        {"language_probability", static_cast<double>(std::exp(std::log(0.4256f)))}},
       "lotisk: detected language de\n"},
      {"certain",
       {"en", {{"en", 0.0f}}},
       {{"language", "en"}, {"language_probability", 1.0}},
       "lotisk: detected language en\n"},
      {"no table entry",
       {"en", {{"de", -0.1f}}},
       {{"language", "en"}},
       "lotisk: detected language en\n"},
      {"empty language", {"", {}}, {{"language", ""}}, "lotisk: detected language \n"},
  };
  stderrOf([&] { manager_.pipeline("base"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.script.detections["/x/y/speech.ogg"].detection = c.detection;
    json result;
    std::string err =
        stderrOf([&] { result = manager_.detectLanguageSync("/x/y/speech.ogg", "base"); });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(err, "lotisk: detect language speech.ogg [base]\n" + c.detectedLine);
  }
  // The full path reaches the engine unchanged, while the log line shows only speech.ogg.
  EXPECT_EQ(engine_.detectCalls.back().audioPath, "/x/y/speech.ogg");
}

}  // namespace
}  // namespace lotisk
