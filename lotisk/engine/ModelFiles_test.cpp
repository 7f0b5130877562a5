/*
 * Table-driven checks of the model file helpers: variant names accepted and refused, the folder
 * chosen under different environments, hub URLs built from escaped file names, and checksum
 * lookups for listed and unlisted files. Each environment is a plain map turned into an EnvLookup,
 * so no real variable is read or changed.
 */
#include "engine/ModelFiles.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/ModelDownload.h"

namespace lotisk {
namespace {

// Names with a dot inside or a trailing space pass; an empty name, a leading dot, a slash, a
// backslash or a NUL is refused.
TEST(ModelFilesTest, FileNames) {
  struct Case {
    std::string variant;
    std::string file;  // "" when rejected
  } cases[] = {
      {"tiny", "ggml-tiny.bin"},
      {"base", "ggml-base.bin"},
      {"large-v3-v20240930_turbo", "ggml-large-v3-turbo.bin"},
      {"large-v3-turbo", "ggml-large-v3-turbo.bin"},
      {"small.en", "ggml-small.en.bin"},
      {"large-v3-turbo ", "ggml-large-v3-turbo .bin"},
      {"", ""},
      {"../x", ""},
      {"a/b", ""},
      {"a\\b", ""},
      {".hidden", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    auto got = modelFileName(c.variant);
    if (c.file.empty()) {
      ASSERT_FALSE(got.ok());
      // Besides failing, a refusal must carry the "invalid model variant" wording in its message.
      EXPECT_NE(got.message().find("invalid model variant"), std::string::npos);
    } else {
      ASSERT_TRUE(got.ok()) << got.message();
      EXPECT_EQ(got.value(), c.file);
    }
  }
}

// The lambda owns the moved map, so the c_str pointers it returns stay valid as long as the lookup
// itself. Each test passes the lookup as a temporary that lives through the call.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// An empty value is treated like a missing one at both levels, so an empty HOME with no cache
// variable leaves no folder.
TEST(ModelFilesTest, DefaultFolder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string folder;  // "" when there is none
  } cases[] = {
      {"XDG cache", {{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, "/c/lotisk/models"},
      {"empty XDG counts as unset",
       {{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}},
       "/h/.cache/lotisk/models"},
      {"home", {{"HOME", "/h"}}, "/h/.cache/lotisk/models"},
      {"neither", {}, ""},
      {"empty home", {{"HOME", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = defaultModelFolder(envOf(c.env));
    if (c.folder.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.message();
      EXPECT_EQ(got.value(), c.folder);
    }
  }
}

// The endpoint cases cover the default, an empty HF_ENDPOINT falling back to it, a custom host,
// and a trailing slash being trimmed.
TEST(ModelFilesTest, HubUrl) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string file;
    std::string url;
  } cases[] = {
      {"default hub",
       {},
       "ggml-base.bin",
       "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin"},
      {"empty endpoint is the default",
       {{"HF_ENDPOINT", ""}},
       "ggml-base.bin",
       "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin"},
      {"endpoint",
       {{"HF_ENDPOINT", "http://127.0.0.1:9"}},
       "ggml-x.bin",
       "http://127.0.0.1:9/ggerganov/whisper.cpp/resolve/main/ggml-x.bin"},
      {"trailing slash",
       {{"HF_ENDPOINT", "http://127.0.0.1:9/"}},
       "ggml-x.bin",
       "http://127.0.0.1:9/ggerganov/whisper.cpp/resolve/main/ggml-x.bin"},
      {"escaped file",
       {},
       "ggml-large-v3-turbo .bin",
       "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo%20.bin"},
      {"escaped #?%",
       {},
       "ggml-a#b?c%.bin",
       "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-a%23b%3Fc%25.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each file name is escaped by escapeUrlPart first, as modelUrl expects. The cases show a
    // space becoming %20 and "#", "?" and "%" becoming %23, %3F and %25.
    EXPECT_EQ(modelUrl(envOf(c.env), escapeUrlPart(c.file)), c.url);
  }
}

TEST(ModelFilesTest, KnownDigests) {
  EXPECT_EQ(knownModelSha1("ggml-base.bin"), "465707469ff3a37a2b9b8d8f89f2f99de7299dac");
  EXPECT_EQ(knownModelSha1("ggml-large-v3-turbo.bin"), "4af2b29d7ec73d781377bfd1758ca957a807e941");
  // A name in the same pattern but absent from the table has no digest.
  EXPECT_EQ(knownModelSha1("ggml-synth.bin"), std::nullopt);
}

}  // namespace
}  // namespace lotisk
