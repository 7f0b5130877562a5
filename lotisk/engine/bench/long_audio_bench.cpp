// Benchmark (not a test): the time and peak resident memory of one transcription of a file
// through the transcriber's manager on the real engine, to compare a long recording with a short
// one (each in its own process, as the peak is the process's). Reports:
//   - one read of the file (decoded and resampled to 16 kHz, nothing kept): its time;
//   - one read with whisper.cpp's voice detector over all of it (VoiceDetector.h, on the engine's
//     4 threads) and its share of the transcription's time;
//   - the peak resident memory once the model is loaded (by a language detection, which reads the
//     file's first 30 s);
//   - the transcription: its time, real-time factor, segments and where the last one ends;
//   - the peak resident memory after it, and what it added to the loaded model's.
//
//   long_audio_bench AUDIO DATA_DIR [MODEL]
//
// DATA_DIR/models/ggml-<MODEL>.bin must be there (MODEL defaults to "base");
// scripts/lotisk-bench.sh prepares both and runs this.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Transcriber.h"
#include "engine/AudioDecoder.h"
#include "engine/VoiceDetector.h"
#include "engine/WhisperEngine.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The process's peak resident memory so far, in MiB.
double peakMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Reads the whole file once as the transcription does, handing each block to `block`; returns
// its length in seconds.
template <class F>
double readOnce(const std::string& path, F&& block) {
  auto stream = lotisk::AudioStream::open(path);
  if (!stream.ok()) throw std::runtime_error(stream.message());
  std::vector<float> buffer(lotisk::kEngineSampleRate);
  size_t samples = 0;
  for (;;) {
    auto got = stream->read(buffer);
    if (!got.ok()) throw std::runtime_error(got.message());
    samples += *got;
    block(std::span<const float>(buffer).first(*got));
    if (*got < buffer.size()) return static_cast<double>(samples) / lotisk::kEngineSampleRate;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s AUDIO DATA_DIR [MODEL]\n", argv[0]);
    return 2;
  }
  const std::string audio = argv[1];
  const std::string model = argc > 3 ? argv[3] : "base";
  ::setenv("TIRVO_DATA_DIR", argv[2], 1);

  lotisk::WhisperEngine engine;
  lotisk::TranscriberManager manager(engine);
  try {
    auto t = Clock::now();
    const double seconds = readOnce(audio, [](std::span<const float>) {});
    const double read = since(t);
    auto detector = lotisk::VoiceDetector::load(4);
    if (!detector.ok()) throw std::runtime_error(detector.message());
    std::vector<float> tail, probs;
    (*detector)->reset(1);
    t = Clock::now();
    readOnce(audio, [&](std::span<const float> b) {
      tail.insert(tail.end(), b.begin(), b.end());
      const size_t whole = tail.size() / lotisk::kVoiceWindow * lotisk::kVoiceWindow;
      (*detector)->probabilities(0, std::span<const float>(tail).first(whole), probs);
      tail.erase(tail.begin(), tail.begin() + static_cast<long>(whole));
      probs.clear();
    });
    const double detect = since(t) - read;
    manager.detectLanguageSync(audio, model);
    const double loaded = peakMiB();
    t = Clock::now();
    auto result = manager.transcribeSync(audio, model, std::nullopt);
    const double time = since(t);
    const double peak = peakMiB();
    const auto& segments = result["segments"];
    const double lastEnd = segments.empty() ? 0.0 : segments.back()["end"].get<double>();
    std::printf("audio           %.1f s (%s)\n", seconds, audio.c_str());
    std::printf("one read        %.2f s (decoded and resampled, nothing kept)\n", read);
    std::printf("model loaded    peak %.1f MiB\n", loaded);
    std::printf("transcription   %.2f s (RTF %.3f), %zu segments, the last ending at %.2f s\n",
                time, time / seconds, segments.size(), lastEnd);
    std::printf("voice detector  %.2f s over the whole file (%.1f%% of the transcription's time)\n",
                detect, 100.0 * detect / time);
    std::printf("peak resident   %.1f MiB (%.1f MiB over the loaded model)\n", peak, peak - loaded);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
