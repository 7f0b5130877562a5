#include "engine/WhisperModel.h"

#include <algorithm>
#include <climits>

#include "utf8.h"

namespace lotisk {

namespace {

void dropLog(ggml_log_level, const char*, void*) {}

int defaultThreads() {
  return std::max(1, whisper_full_default_params(WHISPER_SAMPLING_GREEDY).n_threads);
}

}  // namespace

void setWhisperLog(ggml_log_callback fn, void* ud) {
  // whisper_log_set takes nullptr as "print to stderr", not as "drop".
  if (fn) {
    whisper_log_set(fn, ud);
  } else {
    whisper_log_set(dropLog, nullptr);
  }
}

int whisperLanguageId(std::string_view name) {
  const int max = whisper_lang_max_id();
  for (int id = 0; id <= max; ++id) {
    const char* code = whisper_lang_str(id);
    if (code && name == code) return id;
  }
  for (int id = 0; id <= max; ++id) {
    const char* full = whisper_lang_str_full(id);
    if (full && name == full) return id;
  }
  return -1;
}

const char* whisperLanguageCode(int id) {
  if (id < 0 || id > whisper_lang_max_id()) return nullptr;
  return whisper_lang_str(id);
}

sidecar::Result<WhisperModel> WhisperModel::load(const std::filesystem::path& path) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  // Flash attention on: without it this whisper.cpp's encoder takes 2.2 to 2.4 times as long on
  // the CPU (base, 4 threads).
  params.flash_attn = true;
  std::unique_ptr<whisper_context, ContextFree> ctx(
      whisper_init_from_file_with_params_no_state(path.c_str(), params));
  if (!ctx) return sidecar::Status::Error("whisper.cpp could not load the model");
  std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(ctx.get()));
  if (!state) return sidecar::Status::Error("create state: whisper.cpp could not allocate it");
  return WhisperModel(ctx.release(), state.release());
}

bool WhisperModel::multilingual() const {
  return ctx_ && whisper_is_multilingual(ctx_.get()) != 0;
}

int WhisperModel::vocabularySize() const {
  return ctx_ ? whisper_n_vocab(ctx_.get()) : 0;
}

sidecar::Status WhisperModel::usable(std::span<const float> pcm) const {
  if (!ctx_ || !state_) return sidecar::Status::Error("no model loaded");
  if (pcm.empty()) return sidecar::Status::Error("no audio samples");
  if (pcm.size() > static_cast<size_t>(INT_MAX)) {
    return sidecar::Status::Error("too many samples (" + std::to_string(pcm.size()) + ")");
  }
  return sidecar::Status::Ok();
}

sidecar::Result<WhisperTranscript> WhisperModel::transcribe(std::span<const float> pcm,
                                                            whisper_full_params params) {
  if (auto ok = usable(pcm); !ok.ok()) return ok;
  params.print_realtime = false;
  params.print_progress = false;
  params.print_timestamps = false;
  params.debug_mode = false;
  const int rc = whisper_full_with_state(ctx_.get(), state_.get(), params, pcm.data(),
                                         static_cast<int>(pcm.size()));
  if (rc != 0) return sidecar::Status::Error("whisper.cpp error " + std::to_string(rc));
  WhisperTranscript out;
  out.languageId = whisper_full_lang_id_from_state(state_.get());
  const int n = whisper_full_n_segments_from_state(state_.get());
  out.segments.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state_.get(), i);
    out.segments.push_back({whisper_full_get_segment_t0_from_state(state_.get(), i),
                            whisper_full_get_segment_t1_from_state(state_.get(), i),
                            repairUtf8(text ? text : "")});
  }
  return out;
}

sidecar::Result<WhisperDetection> WhisperModel::detectLanguage(std::span<const float> pcm) {
  if (auto ok = usable(pcm); !ok.ok()) return ok;
  const int threads = defaultThreads();
  int rc = whisper_pcm_to_mel_with_state(ctx_.get(), state_.get(), pcm.data(),
                                         static_cast<int>(pcm.size()), threads);
  if (rc != 0)
    return sidecar::Status::Error("mel spectrogram: whisper.cpp error " + std::to_string(rc));
  WhisperDetection out;
  out.probs.assign(static_cast<size_t>(whisper_lang_max_id() + 1), 0.0f);
  rc = whisper_lang_auto_detect_with_state(ctx_.get(), state_.get(), 0, threads, out.probs.data());
  if (rc < 0)
    return sidecar::Status::Error("language detection: whisper.cpp error " + std::to_string(rc));
  out.languageId = rc;
  return out;
}

}  // namespace lotisk
