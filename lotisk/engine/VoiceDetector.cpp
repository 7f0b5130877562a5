/*
 * Runs whisper.cpp's voice detector on weights linked into the program by an assembler directive,
 * handing the bytes between two symbols to whisper.cpp through a loader that reads from memory.
 * load builds the first context. reset adds one context for each further stream and clears the
 * state of all of them. probabilities feeds one stream's samples in int-sized blocks, appends each
 * window's probability and adds the elapsed time to seconds_.
 */
#include "engine/VoiceDetector.h"

#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "Engine.h"

// The weights, placed in the program's read-only data by the assembler from the file named by
// LOTISK_VAD_WEIGHTS (a string set by the build: the file in the pinned whisper.cpp tree).
__asm__(
    ".pushsection .rodata\n"
    ".balign 16\n"
    ".globl lotisk_vad_weights\n"
    ".hidden lotisk_vad_weights\n"
    "lotisk_vad_weights:\n"
    ".incbin \"" LOTISK_VAD_WEIGHTS
    "\"\n"
    ".globl lotisk_vad_weights_end\n"
    ".hidden lotisk_vad_weights_end\n"
    "lotisk_vad_weights_end:\n"
    ".popsection\n");
// These symbols mark where the included bytes begin and end; weights() takes their difference as
// the length.
extern "C" const unsigned char lotisk_vad_weights[];
extern "C" const unsigned char lotisk_vad_weights_end[];

namespace lotisk {

namespace {

// whisper.cpp's loader over bytes in memory. Like a file stream, a read past the end yields
// zeros for the missing part and sets the end flag.
struct MemoryReader {
  std::span<const unsigned char> bytes;
  size_t at = 0;
  bool ended = false;

  static size_t read(void* ctx, void* output, size_t size) {
    auto* r = static_cast<MemoryReader*>(ctx);
    // The copy is capped at the bytes left, so a read at the end copies nothing and returns 0.
    const size_t n = std::min(size, r->bytes.size() - r->at);
    std::memcpy(output, r->bytes.data() + r->at, n);
    if (n < size) {
      std::memset(static_cast<unsigned char*>(output) + n, 0, size - n);
      r->ended = true;
    }
    r->at += n;
    return n;
  }
  static bool eof(void* ctx) { return static_cast<MemoryReader*>(ctx)->ended; }
  static void close(void*) {}
};

}  // namespace

std::span<const unsigned char> VoiceDetector::weights() {
  return {lotisk_vad_weights, static_cast<size_t>(lotisk_vad_weights_end - lotisk_vad_weights)};
}

void VoiceDetector::ContextFree::operator()(whisper_vad_context* ctx) const {
  whisper_vad_free(ctx);
}

VoiceDetector::Context VoiceDetector::loadContext(int threads) {
  MemoryReader reader{weights()};
  whisper_model_loader loader{&reader, MemoryReader::read, MemoryReader::eof, MemoryReader::close};
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = threads;
  params.use_gpu = false;
  return Context(whisper_vad_init_with_params(&loader, params));
}

sidecar::Result<std::unique_ptr<VoiceDetector>> VoiceDetector::load(int threads) {
  // A count below 1 becomes 1, and threads() reports that stored count.
  threads = std::max(1, threads);
  Context ctx = loadContext(threads);
  if (!ctx) return sidecar::Status::Error("whisper.cpp could not load the voice detector");
  return std::unique_ptr<VoiceDetector>(new VoiceDetector(std::move(ctx), threads));
}

void VoiceDetector::probabilities(size_t stream, std::span<const float> pcm,
                                  std::vector<float>& out) {
  if (pcm.empty()) return;
  // at() throws for a stream beyond those that reset has made room for.
  whisper_vad_context* ctx = contexts_.at(stream).get();
  const auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at < pcm.size();) {
    // whisper.cpp counts samples in an int.
    const size_t n = std::min(pcm.size() - at, size_t{INT_MAX} / kVoiceWindow * kVoiceWindow);
    if (!whisper_vad_detect_speech_no_reset(ctx, pcm.data() + at, static_cast<int>(n))) {
      throw EngineError("voice activity detection failed in whisper.cpp");
    }
    const float* probs = whisper_vad_probs(ctx);
    out.insert(out.end(), probs, probs + whisper_vad_n_probs(ctx));
    at += n;
  }
  seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void VoiceDetector::reset(size_t streams) {
  // Contexts are only added, so asking for fewer streams keeps the extra ones, and the loop below
  // resets them all.
  while (contexts_.size() < streams) {
    Context ctx = loadContext(threads_);
    if (!ctx) throw EngineError("whisper.cpp could not load the voice detector");
    contexts_.push_back(std::move(ctx));
  }
  for (const Context& ctx : contexts_) whisper_vad_reset_state(ctx.get());
}

}  // namespace lotisk
