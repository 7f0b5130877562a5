/*
 * Scripted capture backend. makeStream records the filter and configuration and, unless the script
 * says otherwise, keeps a new Stream whose start and stop calls are logged and answered from the
 * script. Tests push buffers with deliver(), which picks a stream by age and posts a
 * CaptureSampleBuffer built from a copy of the Delivery to the queue of that stream's output of
 * the matching type. flush() drains those queues. The owner's mutex guards all shared state, each
 * stream's outputs included, and outputs, completions and delegates are called with it released.
 */
#include "platform/simulated/SimulatedAudioCapture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "SerialQueue.h"

namespace pendrel {

class SimulatedAudioCapture::Stream final : public CaptureStream {
 public:
  Stream(SimulatedAudioCapture& owner, uint64_t identity, StreamDelegate& delegate)
      : CaptureStream(identity), owner_(owner), delegate_(delegate) {}

  sidecar::Status addStreamOutput(StreamOutput& output, StreamOutputType type,
                                  SerialQueue& queue) override {
    std::lock_guard<std::mutex> guard(owner_.mu_);
    // The error comes from the script in force at this call. On error nothing is recorded, so a
    // later deliver() of that type finds no output and returns false.
    if (owner_.script_.addOutputError)
      return sidecar::Status::Error(*owner_.script_.addOutputError);
    outputs_.push_back({&output, type, &queue});
    return sidecar::Status::Ok();
  }

  void startCapture(std::function<void(sidecar::Status)> completion) override {
    std::optional<std::string> error;
    {
      std::lock_guard<std::mutex> guard(owner_.mu_);
      owner_.calls_.push_back("start " + std::to_string(identity()));
      error = owner_.script_.startError;
    }
    // The completion runs synchronously on the calling thread, after the lock is released. The
    // call is logged even when it fails.
    completion(error ? sidecar::Status::Error(*error) : sidecar::Status::Ok());
  }

  void stopCapture(std::function<void(sidecar::Status)> completion) override {
    bool hang;
    {
      std::lock_guard<std::mutex> guard(owner_.mu_);
      owner_.calls_.push_back("stop " + std::to_string(identity()));
      hang = owner_.script_.stopHangs;
    }
    // With stopHangs the completion is dropped and never called, but the stop is still logged.
    if (!hang) completion(sidecar::Status::Ok());
  }

  // The output and the queue are held by pointer, not owned.
  struct Output {
    StreamOutput* output;
    StreamOutputType type;
    SerialQueue* queue;
  };

 private:
  // Lets the owner read outputs_ and delegate_ for deliver(), flush() and stopWithError().
  friend class SimulatedAudioCapture;

  SimulatedAudioCapture& owner_;
  StreamDelegate& delegate_;
  std::vector<Output> outputs_;  // guarded by owner_.mu_
};

SimulatedAudioCapture::Script SimulatedAudioCapture::Script::fromJson(
    const nlohmann::json& section) {
  Script script;
  try {
    // value() gives the default when a member is absent but throws when the member is present with
    // another type. The catch below turns that into a runtime_error.
    script.makeGivesNothing = section.value("makeGivesNothing", false);
    script.stopHangs = section.value("stopHangs", false);
    if (section.contains("addOutputError"))
      script.addOutputError = section["addOutputError"].get<std::string>();
    if (section.contains("startError")) script.startError = section["startError"].get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("simulated script: capture: ") + e.what());
  }
  return script;
}

SimulatedAudioCapture::Script SimulatedAudioCapture::Script::fromEnvironment() {
  const char* path = std::getenv("PENDREL_SIM_SCRIPT");
  // An unset or empty variable yields the default script without opening any file.
  if (path == nullptr || *path == '\0') return Script{};
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("simulated script ") + path + ": cannot be read");
  nlohmann::json script;
  try {
    script = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("simulated script ") + path + ": " + e.what());
  }
  auto section = script.find("capture");
  return section == script.end() ? Script{} : fromJson(*section);
}

std::shared_ptr<CaptureStream> SimulatedAudioCapture::makeStream(
    const ContentFilter& filter, const StreamConfiguration& configuration,
    StreamDelegate& delegate) {
  std::lock_guard<std::mutex> guard(mu_);
  // These are recorded before the makeGivesNothing check, so tests can inspect them even when no
  // stream is made.
  lastFilter_ = filter;
  lastConfiguration_ = configuration;
  if (script_.makeGivesNothing) return nullptr;
  // Identities start at 1 and grow by one per stream. Streams are never removed, and they stay in
  // creation order, so age counts back from the end.
  auto stream = std::make_shared<Stream>(*this, nextIdentity_++, delegate);
  streams_.push_back(stream);
  return stream;
}

void SimulatedAudioCapture::setScript(const Script& script) {
  std::lock_guard<std::mutex> guard(mu_);
  script_ = script;
}

bool SimulatedAudioCapture::deliver(const Delivery& delivery, size_t age) {
  std::shared_ptr<Stream> stream;
  std::optional<Stream::Output> target;
  {
    std::lock_guard<std::mutex> guard(mu_);
    // With three streams, age 0 picks index 2 and age 2 picks index 0, while age 3 returns false.
    if (age >= streams_.size()) return false;
    stream = streams_[streams_.size() - 1 - age];
    // When several outputs share the type, the last one added is used.
    for (const auto& o : stream->outputs_)
      if (o.type == delivery.type) target = o;
  }
  if (!target) return false;
  // The lambda holds copies of the delivery and the target and shares ownership of the stream, so
  // the posted work does not depend on this call's locals.
  target->queue->async([stream, target, delivery] {
    // Zero channels count as one for the frame count only. For example, 10 samples give 5 frames
    // at 2 channels and 10 frames at 0 channels. The description still uses delivery.channels.
    const uint32_t channels = delivery.channels == 0 ? 1 : delivery.channels;
    const int64_t frames = static_cast<int64_t>(delivery.samples.size() / channels);
    std::optional<AudioStreamDescription> description;
    if (delivery.withDescription)
      description = AudioFormat{delivery.sampleRate, delivery.channels, SampleType::float32, true}
                        .streamDescription();
    std::span<const std::byte> data;
    if (delivery.valid)
      data =
          std::as_bytes(std::span<const float>(delivery.samples.data(), delivery.samples.size()));
    // An empty but valid buffer still needs a non-null pointer to count as valid.
    static const float kNothing = 0;
    if (delivery.valid && delivery.samples.empty())
      data = std::as_bytes(std::span<const float>(&kNothing, 0));
    CaptureSampleBuffer buffer(description, frames, data);
    target->output->streamDidOutputSampleBuffer(*stream, buffer, delivery.type);
  });
  return true;
}

void SimulatedAudioCapture::flush() {
  std::vector<SerialQueue*> queues;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (const auto& stream : streams_)
      for (const auto& o : stream->outputs_) queues.push_back(o.queue);
  }
  // An empty sync returns only after the work posted earlier on that queue has run. The queues are
  // gathered under the lock and synced outside it, and a queue shared by several outputs is synced
  // once per output.
  for (SerialQueue* queue : queues) queue->sync([] {});
}

bool SimulatedAudioCapture::stopWithError(const std::string& description) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (streams_.empty()) return false;
    stream = streams_.back();
  }
  // The delegate runs on a fresh thread that is joined, so the caller returns only after the
  // delegate is done, yet the delegate never runs on the caller's thread. The stream stays in
  // streams_.
  std::thread([stream, description] {
    stream->delegate_.streamDidStopWithError(*stream, description);
  }).join();
  return true;
}

size_t SimulatedAudioCapture::streamCount() const {
  std::lock_guard<std::mutex> guard(mu_);
  return streams_.size();
}

std::optional<ContentFilter> SimulatedAudioCapture::lastFilter() const {
  std::lock_guard<std::mutex> guard(mu_);
  return lastFilter_;
}

std::optional<StreamConfiguration> SimulatedAudioCapture::lastConfiguration() const {
  std::lock_guard<std::mutex> guard(mu_);
  return lastConfiguration_;
}

std::vector<std::string> SimulatedAudioCapture::calls() const {
  std::lock_guard<std::mutex> guard(mu_);
  return calls_;
}

}  // namespace pendrel
