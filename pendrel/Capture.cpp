// Capture sources: the system-audio stream with its two callbacks and the microphone input
// procedures. See Capture.h.
#include "Capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "Devices.h"
#include "FormatConverter.h"
#include "Level.h"
#include "MultiStreamWriter.h"
#include "Recorder.h"
#include "platform/Platform.h"
#include "sidecar/log.h"

namespace pendrel {
namespace {

constexpr std::chrono::seconds kStreamStopLimit{5};

// A one-shot completion slot that a backend thread fills and the request thread waits on. Shared,
// so a completion that arrives after the waiter gave up lands harmlessly.
class Completion {
 public:
  void set(sidecar::Status status) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (status_) return;
      status_ = std::move(status);
    }
    cv_.notify_all();
  }
  sidecar::Status wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return status_.has_value(); });
    return *status_;
  }
  bool waitFor(std::chrono::steady_clock::duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return status_.has_value(); });
  }

 private:
  std::mutex mu_;  // guards status_
  std::condition_variable cv_;
  std::optional<sidecar::Status> status_;
};

}  // namespace

// --- System audio

std::shared_ptr<CaptureStream> RecorderManager::startSystemCapture() {
  sidecar::Result<ShareableContent> content =
      platform_.screenCapture->shareableContent(/*excludingDesktopWindows=*/false,
                                                /*onScreenWindowsOnly=*/false);
  if (!content.ok()) throw std::runtime_error(content.message());
  if (content->displays.empty()) throw RecorderError::noDisplay();
  const ContentFilter filter = platform_.screenCapture->displayFilter(content->displays.front());

  StreamConfiguration configuration;
  configuration.capturesAudio = true;
  configuration.excludesCurrentProcessAudio = true;
  configuration.sampleRate = 48000;
  configuration.channelCount = 2;
  configuration.width = 2;
  configuration.height = 2;

  std::shared_ptr<CaptureStream> stream =
      platform_.audioCapture->makeStream(filter, configuration, *this);
  // A stream that could not be made, with no reason given: the capture was not allowed.
  if (!stream) throw RecorderError::screenPermissionDenied();
  sidecar::Status added = stream->addStreamOutput(*this, StreamOutputType::audio, audioQueue_);
  if (!added.ok()) throw std::runtime_error(added.message());

  // No time limit: the start waits for the platform however long it takes.
  auto started = std::make_shared<Completion>();
  stream->startCapture([started](sidecar::Status status) { started->set(std::move(status)); });
  sidecar::Status status = started->wait();
  if (!status.ok()) throw std::runtime_error(status.message());
  return stream;
}

void RecorderManager::stopSystemCapture(const std::shared_ptr<CaptureStream>& stream) {
  auto stopped = std::make_shared<Completion>();
  stream->stopCapture([stopped](sidecar::Status status) { stopped->set(std::move(status)); });
  // Errors are ignored; after the limit the stop runs on by itself.
  stopped->waitFor(kStreamStopLimit);
}

bool RecorderManager::pcmBuffer(const CaptureSampleBuffer& sampleBuffer,
                                std::optional<PcmBuffer>& buffer) {
  const std::optional<AudioStreamDescription>& description = sampleBuffer.formatDescription();
  if (!description) return false;
  const std::optional<AudioFormat> format = AudioFormat::fromStreamDescription(*description);
  if (!format) return false;
  const int64_t frames = sampleBuffer.numSamples();
  if (frames < 1 || frames > UINT32_MAX) return false;
  const auto n = static_cast<uint32_t>(frames);
  // The previous buffer serves again when it has the format and the room.
  if (!buffer || !(buffer->format() == *format) || buffer->frameCapacity() < n) {
    buffer = PcmBuffer::make(*format, n);
    if (!buffer) return false;
  }
  buffer->setFrameLength(n);
  return sampleBuffer.copyPcmDataIntoAudioBufferList(0, frames, buffer->audioBufferList()) ==
         kAudioStatusOk;
}

void RecorderManager::streamDidOutputSampleBuffer(CaptureStream& stream,
                                                  const CaptureSampleBuffer& sampleBuffer,
                                                  StreamOutputType type) {
  // Only the current stream's blocks count. Installed with the writer, so blocks of an old stream
  // (one whose stop ran out of time) and blocks outside a recording are dropped here; "status"
  // reports zeros while idle and "start" resets the level, so nothing observable is lost.
  const std::shared_ptr<const SystemSink> sink = systemSink_.load();
  if (!sink || sink->acceptedStream != stream.identity()) return;
  if (type != StreamOutputType::audio || !sampleBuffer.isValid()) return;
  if (!pcmBuffer(sampleBuffer, systemPcm_)) return;
  const std::shared_ptr<FormatConverter> converter = systemConverter_.load();
  const std::vector<float> samples =
      converter ? converter->monoSamples(*systemPcm_) : std::vector<float>{};
  levelSystem_.store(rms(samples));
  if (sink->writer) sink->writer->appendSystem(samples);
}

void RecorderManager::streamDidStopWithError(CaptureStream&, const std::string& description) {
  sidecar::logErr("pendrel: SCStream stopped: " + description);
}

// --- Microphones

std::optional<AudioFormat> RecorderManager::caInputStreamFormat(AudioObjectId device) {
  AudioStreamDescription description;
  uint32_t size = sizeof description;
  const AudioPropertyAddress address{kAudioDevicePropertyStreamFormat,
                                     kAudioObjectPropertyScopeInput,
                                     kAudioObjectPropertyElementMain};
  if (platform_.audio->AudioObjectGetPropertyData(device, address, &size, &description) !=
      kAudioStatusOk)
    return std::nullopt;
  if (!(description.sampleRate > 0) || description.channelsPerFrame == 0) return std::nullopt;
  return AudioFormat::fromStreamDescription(description);
}

std::shared_ptr<MicCapture> RecorderManager::startMicCapture(AudioObjectId device, int channel) {
  const std::optional<AudioFormat> format = caInputStreamFormat(device);
  if (!format) {
    sidecar::logErr("pendrel: mic " + deviceLabel(*platform_.audio, device) +
                    " has no input format; skipping");
    return nullptr;
  }
  auto converter = std::make_shared<FormatConverter>(*format);
  AudioDeviceIOProcId procId = 0;
  // The manager lives as long as the process, so the block may hold it by reference.
  const AudioStatus created = platform_.audio->AudioDeviceCreateIOProcIDWithBlock(
      &procId, device, audioQueue_,
      [this, format = *format, converter, channel](const AudioBufferList& input) {
        std::optional<PcmBuffer> buffer = PcmBuffer::wrapping(format, input);
        if (buffer) micInput(*buffer, *converter, channel);
      });
  if (created != kAudioStatusOk || procId == 0) {
    sidecar::logErr("pendrel: mic " + deviceLabel(*platform_.audio, device) +
                    " IOProc create failed (" + std::to_string(created) + "); skipping");
    return nullptr;
  }
  const AudioStatus started = platform_.audio->AudioDeviceStart(device, procId);
  if (started != kAudioStatusOk) {
    platform_.audio->AudioDeviceDestroyIOProcID(device, procId);
    sidecar::logErr("pendrel: mic " + deviceLabel(*platform_.audio, device) + " start failed (" +
                    std::to_string(started) + "); skipping");
    return nullptr;
  }
  auto mic = std::make_shared<MicCapture>();
  mic->deviceID = device;
  mic->procID = procId;
  mic->uid = _caString(*platform_.audio, device, kAudioDevicePropertyDeviceUID).value_or("?");
  mic->name = _caString(*platform_.audio, device, kAudioObjectPropertyName).value_or("unknown");
  mic->channel = channel;
  mic->converter = std::move(converter);
  return mic;
}

void RecorderManager::stopMic(const MicCapture& mic) {
  platform_.audio->AudioDeviceStop(mic.deviceID, mic.procID);
  platform_.audio->AudioDeviceDestroyIOProcID(mic.deviceID, mic.procID);
}

void RecorderManager::micInput(const PcmBuffer& buffer, FormatConverter& converter, int channel) {
  const std::vector<float> samples = converter.monoSamples(buffer);
  // Follows a louder block at once and falls by at most half per callback.
  levelMic_.store(std::max(rms(samples), levelMic_.load() / 2));
  lastMicBufferHostTime_.store(wallClockSeconds());
  float peak = 0;
  // std::max(a, b) is (a < b) ? b : a: a NaN never compares greater, and there is no branch.
  for (float x : samples) peak = std::max(peak, std::fabs(x));
  {
    std::lock_guard<std::mutex> guard(statsLock_);
    micBufferCounts_[channel] += 1;
    auto it = micPeak_.find(channel);
    if (it != micPeak_.end()) {
      if (it->second < peak) it->second = peak;
    } else if (peak > 0) {
      micPeak_[channel] = peak;
    }
  }
  const std::shared_ptr<const SystemSink> sink = systemSink_.load();
  if (sink && sink->writer) sink->writer->appendMic(channel - 1, samples);
}

}  // namespace pendrel
