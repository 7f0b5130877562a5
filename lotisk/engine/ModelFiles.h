// Where a model variant's file lives and where it is fetched from: the file name of a variant, the
// model folder when none is configured, the model hub's URL for a file, and the SHA-1 of the
// hub's files that the engine knows. Pure functions; the environment is passed in.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/status.h"

namespace lotisk {

// Reads an environment variable: its value, or nullptr when unset.
using EnvLookup = std::function<const char*(const char* name)>;

// "large-v3-v20240930_turbo" is the file ggml-large-v3-turbo.bin, any other variant v is
// ggml-<v>.bin. Fails for a variant that is empty, starts with ".", or contains "/", "\" or a NUL
// byte, since it would name a file outside the model folder (or none).
sidecar::Result<std::string> modelFileName(std::string_view variant);

// The folder used when the configuration names none: $XDG_CACHE_HOME/lotisk/models (an empty value
// counts as unset), else $HOME/.cache/lotisk/models. Fails when neither is set.
sidecar::Result<std::filesystem::path> defaultModelFolder(const EnvLookup& env);

// <endpoint>/ggerganov/whisper.cpp/resolve/main/<escaped file>, the endpoint being $HF_ENDPOINT
// when set and non-empty (without a trailing "/"), else https://huggingface.co. The file name
// comes percent-escaped.
std::string modelUrl(const EnvLookup& env, std::string_view escapedFile);

// The SHA-1 (lower-case hex) of a file the hub serves for the engine's known variants, or nullopt.
std::optional<std::string_view> knownModelSha1(std::string_view file);

}  // namespace lotisk
