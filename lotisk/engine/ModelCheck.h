// Checks that a file is a whisper.cpp ggml model that whisper.cpp can load without aborting the
// process. whisper.cpp trusts its input: some malformed files end in an assertion or an uncaught
// exception (a tensor with more than 4 dimensions, f32 convolution weights, a vocabulary without
// the tokens it looks up), so every file is checked before it is loaded.
//
// The walk reads the headers and seeks over the tensor data: the magic, the hyperparameters, the
// mel filters, the vocabulary, every tensor record (dimensions, name, type, data inside the file),
// the full set of tensors the hyperparameters call for, and nothing after the last tensor.
#pragma once

#include <filesystem>

#include "sidecar/status.h"

namespace lotisk {

// Success, or what is wrong with the file (without its path).
sidecar::Status checkModelFile(const std::filesystem::path& path);

}  // namespace lotisk
