// SimulatedAudioCapture: capture streams scripted by tests. It produces what a real sound server
// cannot on demand: a stream that cannot be made, an output that cannot be added, a start that
// fails, a stop that never completes, a stream that stops on its own, invalid or screen-type
// buffers, buffers without a description, and late buffers of an old stream.
//
// Deliveries are copied and posted to the output's queue, so their timing follows that queue.
//
// Threading: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/AudioCaptureStream.h"

namespace pendrel {

class SimulatedAudioCapture final : public AudioCapture {
 public:
  struct Script {
    bool makeGivesNothing = false;              // makeStream returns nullptr
    std::optional<std::string> addOutputError;  // addStreamOutput fails with this text
    std::optional<std::string> startError;      // startCapture completes with this text
    bool stopHangs = false;                     // stopCapture never completes

    // The "capture" section of pendrel_sim's script file (PENDREL_SIM_SCRIPT), every member
    // optional: {"makeGivesNothing": true, "addOutputError": "text", "startError": "text",
    // "stopHangs": true}. Throws std::runtime_error naming a member of the wrong type.
    static Script fromJson(const nlohmann::json& section);
    // That section of the file named by PENDREL_SIM_SCRIPT; the default script when the variable
    // is unset or the file has none. Throws std::runtime_error when the file cannot be read.
    static Script fromEnvironment();
  };

  // One delivery. frames are interleaved float samples of `channels` at `sampleRate`.
  struct Delivery {
    std::vector<float> samples;
    uint32_t channels = 2;
    double sampleRate = 48000;
    StreamOutputType type = StreamOutputType::audio;
    bool valid = true;            // false: a buffer without data
    bool withDescription = true;  // false: a buffer without a stream description
  };

  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                            const StreamConfiguration& configuration,
                                            StreamDelegate& delegate) override;

  void setScript(const Script& script);

  // Posts delivery to the output of the stream made `age` streams ago (0: the newest), whether
  // or not it runs. Returns false when there is no such stream or it has no output of that type.
  bool deliver(const Delivery& delivery, size_t age = 0);
  // Waits until every delivery posted so far (to any stream's output queue) has run. The
  // microphone procedures share the audio queue, so their deliveries are waited for too.
  void flush();
  // The newest stream stops on its own: its delegate hears description on a thread of its own.
  // Returns false without a stream.
  bool stopWithError(const std::string& description);

  // What was asked of the backend.
  size_t streamCount() const;
  std::optional<ContentFilter> lastFilter() const;
  std::optional<StreamConfiguration> lastConfiguration() const;
  // Start and stop calls so far, in order: "start <identity>", "stop <identity>".
  std::vector<std::string> calls() const;

 private:
  class Stream;

  mutable std::mutex mu_;  // guards everything below
  Script script_;
  std::vector<std::shared_ptr<Stream>> streams_;
  uint64_t nextIdentity_ = 1;
  std::optional<ContentFilter> lastFilter_;
  std::optional<StreamConfiguration> lastConfiguration_;
  std::vector<std::string> calls_;
};

}  // namespace pendrel
