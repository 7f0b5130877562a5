/*
 * Maps a model variant to its file name, picks the model folder from the environment, builds the
 * hub's download URL for a file and looks up a known checksum. Each function reads only its
 * arguments and the fixed tables here. Environment variables arrive through the EnvLookup passed
 * in, so callers and tests choose what is set.
 */
#include "engine/ModelFiles.h"

#include <array>
#include <utility>

#include "sidecar/host_text.h"

namespace lotisk {

namespace {

constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";
constexpr std::string_view kRepository = "ggerganov/whisper.cpp";

// SHA-1s as published beside whisper.cpp's models.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kKnownModels = {{
    {"ggml-tiny.bin", "bd577a113a864445d4c299885e0cb97d4ba92b5f"},
    {"ggml-base.bin", "465707469ff3a37a2b9b8d8f89f2f99de7299dac"},
    {"ggml-small.bin", "55356645c2b361a969dfd0ef2c5a50d530afd8d5"},
    {"ggml-medium.bin", "fd9727b6e1217c2f614f9b698455c4ffd82463b4"},
    {"ggml-large-v3.bin", "ad82bf6a9043ceed055076d0fd39f5f186ff8062"},
    {"ggml-large-v3-turbo.bin", "4af2b29d7ec73d781377bfd1758ca957a807e941"},
}};

// Null and an empty value both count as unset, so a variable that is set but empty falls through
// to the next choice.
bool isSet(const char* value) {
  return value != nullptr && *value != '\0';
}

}  // namespace

sidecar::Result<std::string> modelFileName(std::string_view variant) {
  if (variant.empty() || variant.front() == '.' ||
      variant.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return sidecar::Result<std::string>::Error("invalid model variant \"" +
                                               sidecar::escapeNul(variant) + "\"");
  }
  // This one variant's name differs from its file's. Any other is wrapped unchanged: "small.en"
  // gives ggml-small.en.bin, and a trailing space stays in the name.
  if (variant == "large-v3-v20240930_turbo") return std::string("ggml-large-v3-turbo.bin");
  return "ggml-" + std::string(variant) + ".bin";
}

sidecar::Result<std::filesystem::path> defaultModelFolder(const EnvLookup& env) {
  if (const char* cache = env("XDG_CACHE_HOME"); isSet(cache)) {
    return std::filesystem::path(cache) / "lotisk" / "models";
  }
  if (const char* home = env("HOME"); isSet(home)) {
    return std::filesystem::path(home) / ".cache" / "lotisk" / "models";
  }
  return sidecar::Result<std::filesystem::path>::Error(
      "no model folder: neither XDG_CACHE_HOME nor HOME is set");
}

std::string modelUrl(const EnvLookup& env, std::string_view escapedFile) {
  std::string endpoint(kDefaultEndpoint);
  if (const char* hub = env("HF_ENDPOINT"); isSet(hub)) {
    endpoint = hub;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  }
  return endpoint + "/" + std::string(kRepository) + "/resolve/main/" + std::string(escapedFile);
}

std::optional<std::string_view> knownModelSha1(std::string_view file) {
  // The match is exact and on the file name, not the variant; a name missing from the table gives
  // nullopt.
  for (const auto& [name, sha1] : kKnownModels) {
    if (name == file) return sha1;
  }
  return std::nullopt;
}

}  // namespace lotisk
