/*
 * Wraps whisper.cpp's C calls for one loaded model. load builds a context and one decoding state.
 * transcribe and detectLanguage both check the samples with usable before running on that state.
 * During transcribe, beforeEncode reads a PassGate on the caller's stack, counts passes in a
 * process-wide counter and may stop before a window the samples cannot fill; the thread-local
 * tStopped flag then lets filterLog drop whisper.cpp's error line about that stop. setWhisperLog
 * registers filterLog as the library hook and keeps the host's callback in atomics.
 */
#include "engine/WhisperModel.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <string_view>

#include "utf8.h"

namespace lotisk {

namespace {

// Samples in one whisper.cpp window: 30 s at 16 kHz gives 480000.
constexpr size_t kWindowSamples = static_cast<size_t>(WHISPER_CHUNK_SIZE) * WHISPER_SAMPLE_RATE;
// Segment times come in centiseconds, at 16000 / 100 = 160 samples each, so a segment end of 200
// cs is sample 32000.
constexpr size_t kSamplesPerCs = WHISPER_SAMPLE_RATE / 100;

// Read by whisperEncoderPasses; raised for each encoder pass that goes ahead and once per
// detectLanguage.
std::atomic<uint64_t> gEncoderPasses{0};

// The host's log hook. whisper.cpp reports a stop asked for by encoder_begin_callback as an error
// line; when the stop was this thread's own (tStopped), that line is not passed on.
std::atomic<ggml_log_callback> gLogFn{nullptr};
// Handed to the host callback as its third argument; filterLog itself is registered with nullptr.
std::atomic<void*> gLogData{nullptr};
// Set by beforeEncode on the decoding thread and cleared in transcribe once
// whisper_full_with_state returns, so only that thread's stop line is hidden.
thread_local bool tStopped = false;
constexpr std::string_view kStopLine = "encoder_begin_callback returned false";

// Installed when the host passes nullptr, so lines are discarded instead of printed.
void dropLog(ggml_log_level, const char*, void*) {}

void filterLog(ggml_log_level level, const char* text, void*) {
  // Only lines holding kStopLine are dropped, and only while this thread has a stop pending; a
  // null text is passed on.
  if (tStopped && text && std::string_view(text).find(kStopLine) != std::string_view::npos) return;
  // The host hook is loaded for each line, so a later setWhisperLog takes effect without
  // registering again.
  if (ggml_log_callback fn = gLogFn.load()) fn(level, text, gLogData.load());
}

// One transcription's view of the encoder passes: counts them, and with `wholeWindowsOnly` stops
// before a pass over a window the samples do not fill.
struct PassGate {
  size_t samples;
  bool wholeWindowsOnly;
  size_t stoppedAt = 0;  // samples; 0: not stopped
};

// whisper.cpp calls this before each encoder pass; returning false ends whisper_full early, and
// transcribe treats that as success.
bool beforeEncode(whisper_context*, whisper_state* state, void* data) {
  auto& gate = *static_cast<PassGate*>(data);
  if (gate.wholeWindowsOnly) {
    // whisper.cpp goes on from where its last segment ended (or past a window without any).
    const int n = whisper_full_n_segments_from_state(state);
    // Until some segment exists there is no point to resume from, so every pass goes ahead.
    if (n > 0) {
      const int64_t end = whisper_full_get_segment_t1_from_state(state, n - 1);
      // Example: t1 = 200 cs gives 32000 samples; over 31.5 s (504000 samples), 472000 remain,
      // fewer than 480000, so the gate stops at 32000.
      const size_t at =
          std::min(gate.samples, static_cast<size_t>(std::max<int64_t>(end, 0)) * kSamplesPerCs);
      // at > 0 keeps a segment ending at 0 from stopping; at equal to samples leaves 0 and stops.
      if (at > 0 && gate.samples - at < kWindowSamples) {
        gate.stoppedAt = at;
        tStopped = true;
        return false;
      }
    }
  }
  // Counted only when the pass runs, so a stopped pass is not included.
  gEncoderPasses.fetch_add(1);
  return true;
}

// At least 1 even if the library default is 0 or negative.
int defaultThreads() {
  return std::max(1, whisper_full_default_params(WHISPER_SAMPLING_GREEDY).n_threads);
}

}  // namespace

uint64_t whisperEncoderPasses() {
  return gEncoderPasses.load();
}

void setWhisperLog(ggml_log_callback fn, void* ud) {
  // whisper_log_set takes nullptr as "print to stderr", not as "drop".
  gLogFn.store(fn ? fn : dropLog);
  gLogData.store(ud);
  whisper_log_set(filterLog, nullptr);
}

// Codes are searched over every id before full names, so a code wins over an equal full name;
// matching is exact, so "DE" gives -1.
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

// Checked here so an out-of-range id returns nullptr without calling the library.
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
  // Loaded without a state; the one state is created below, and each handle has its own deleter.
  std::unique_ptr<whisper_context, ContextFree> ctx(
      whisper_init_from_file_with_params_no_state(path.c_str(), params));
  if (!ctx) return sidecar::Status::Error("whisper.cpp could not load the model");
  // If this fails, ctx still owns the context and frees it on return.
  std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(ctx.get()));
  if (!state) return sidecar::Status::Error("create state: whisper.cpp could not allocate it");
  // Ownership passes to the model only after both allocations succeeded.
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
  // whisper.cpp takes the count as int; larger spans are refused before the cast could truncate
  // them.
  if (pcm.size() > static_cast<size_t>(INT_MAX)) {
    return sidecar::Status::Error("too many samples (" + std::to_string(pcm.size()) + ")");
  }
  return sidecar::Status::Ok();
}

sidecar::Result<WhisperTranscript> WhisperModel::transcribe(std::span<const float> pcm,
                                                            whisper_full_params params,
                                                            bool wholeWindowsOnly) {
  if (auto ok = usable(pcm); !ok.ok()) return ok;
  params.print_realtime = false;
  params.print_progress = false;
  params.print_timestamps = false;
  params.debug_mode = false;
  // The gate lives in this frame; whisper.cpp gets its address only for this call.
  PassGate gate{pcm.size(), wholeWindowsOnly};
  params.encoder_begin_callback = beforeEncode;
  params.encoder_begin_callback_user_data = &gate;
  const int rc = whisper_full_with_state(ctx_.get(), state_.get(), params, pcm.data(),
                                         static_cast<int>(pcm.size()));
  // Cleared whether or not a stop happened, so the flag never carries into a later call.
  tStopped = false;
  if (rc != 0) return sidecar::Status::Error("whisper.cpp error " + std::to_string(rc));
  WhisperTranscript out;
  // A stop always has at > 0, so 0 means everything was decoded.
  out.decoded = gate.stoppedAt > 0 ? gate.stoppedAt : pcm.size();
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
  // The mel spectrogram goes into the state; detection then reads it from offset 0.
  int rc = whisper_pcm_to_mel_with_state(ctx_.get(), state_.get(), pcm.data(),
                                         static_cast<int>(pcm.size()), threads);
  if (rc != 0)
    return sidecar::Status::Error("mel spectrogram: whisper.cpp error " + std::to_string(rc));
  WhisperDetection out;
  out.probs.assign(static_cast<size_t>(whisper_lang_max_id() + 1), 0.0f);
  // Counted before the call, so a failed detection is counted too.
  gEncoderPasses.fetch_add(1);
  rc = whisper_lang_auto_detect_with_state(ctx_.get(), state_.get(), 0, threads, out.probs.data());
  if (rc < 0)
    return sidecar::Status::Error("language detection: whisper.cpp error " + std::to_string(rc));
  // A non-negative rc is the most probable language id.
  out.languageId = rc;
  return out;
}

}  // namespace lotisk
