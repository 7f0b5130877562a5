// The speech engine over whisper.cpp (WhisperModel.h over whisper.h): a pipeline is one loaded
// ggml model of a Whisper variant, downloaded first from the model hub when its file is missing.
//
//   createPipeline: variant -> file name (ModelFiles.h); the folder is the configured one or the
//   engine's default below the user's cache directory; a missing file is downloaded from
//   $HF_ENDPOINT (default https://huggingface.co), repository ggerganov/whisper.cpp
//   (ModelDownload.h); the file is checked (ModelCheck.h) and loaded.
//   transcribe: audio streamed as 16 kHz mono (AudioDecoder.h) and read once, cut as it is read
//   into chunks of speech that whisper.cpp's own voice detector finds (Chunker.h,
//   VoiceDetector.h), the language detected on the file's first 30 s of speech unless one is
//   given, each chunk decoded by whisper.cpp with the mapped settings (DecodingParams.h): one
//   result per chunk, times in seconds from the start of the file, each segment inside its chunk
//   (StreamTranscription.h). Memory does not grow with the length of the file.
//   detectLanguage: whisper.cpp's language detection over the file's first 30 s of speech, the
//   file read only as far as that (its first 30 s when it holds no speech).
//
// Errors are EngineError texts naming what failed and why. whisper.cpp's own log lines reach
// stderr only at the configured level (errors by default), as "lotisk: whisper.cpp: ...";
// nothing is written to stdout.
//
// Threading: createPipeline may be called from any thread; a pipeline is used by one thread at a
// time (its whisper.cpp state is not shared-safe).
#pragma once

#include <memory>

#include "Engine.h"
#include "engine/ModelFiles.h"

namespace lotisk {

class WhisperEngine final : public Engine {
 public:
  // env reads the environment (XDG_CACHE_HOME, HOME, HF_ENDPOINT) at each creation; the default
  // is the process environment.
  explicit WhisperEngine(EnvLookup env = nullptr);
  std::shared_ptr<Pipeline> createPipeline(const PipelineConfig& config) override;

 private:
  EnvLookup env_;
};

}  // namespace lotisk
