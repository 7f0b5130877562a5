// Test helpers of the speech engine's unit tests: audio files written with libsndfile, and the
// loopback model hub (tests/lotisk/hub_server.py) run as a child process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/VoiceDetector.h"

namespace lotisk::testing {

// A stand-in for the voice detector: a window is speech (probability 0.9) when its RMS is at least
// 0.01, else not (0.02). Counts the windows it was asked about (of every stream) and its resets,
// and keeps the number of streams of the last reset.
class LevelDetector final : public SpeechDetector {
 public:
  void probabilities(size_t stream, std::span<const float> pcm, std::vector<float>& out) override;
  void reset(size_t count) override {
    ++resets;
    streams = count;
  }
  size_t windows = 0;
  int resets = 0;
  size_t streams = 0;
};

// Samples of a 440 Hz tone at `rate` (amplitude 0.3), `seconds` long.
std::vector<float> tone(double seconds, int rate);
// Speech at `rate`, `seconds` long (at most 6 s): espeak-ng counting in English, cut to length by
// sox. Throws std::runtime_error when either fails.
std::vector<float> speech(double seconds, int rate);
// Silence, `seconds` long.
std::vector<float> silence(double seconds, int rate);
std::vector<float> concat(std::initializer_list<std::vector<float>> parts);

// Writes `channels` (each the same length) interleaved into a file of libsndfile `format` (e.g.
// SF_FORMAT_WAV | SF_FORMAT_PCM_16). Throws std::runtime_error on failure.
void writeAudio(const std::filesystem::path& path, int format, int rate,
                const std::vector<std::vector<float>>& channels);

// The hub stand-in serving `root`, in one of its modes ("normal", "missing", "redirect", "html",
// "stall"...; listed in hub_server.py); killed (by its pid) and reaped on destruction. Requests
// are logged to log().
class HubServer {
 public:
  HubServer(const std::filesystem::path& root, const std::string& mode);
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines so far: "<path> <status>" each.
  std::vector<std::string> requests() const;
  void stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path log_;
};

}  // namespace lotisk::testing
