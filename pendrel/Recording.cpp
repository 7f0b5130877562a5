// Recording control: "start", "stop", "cancel", "status" and "setInputDevice", and the microphone
// permission check. Everything here runs on the request thread, one request at a time; lock_ is
// held only for the short sections named, never across a blocking call.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "Capture.h"
#include "Devices.h"
#include "FormatConverter.h"
#include "MultiStreamWriter.h"
#include "Recorder.h"
#include "platform/Platform.h"
#include "sidecar/log.h"
#include "sidecar/number_text.h"

namespace pendrel {

using nlohmann::json;

namespace {

constexpr int64_t kSampleRate = 48000;
constexpr int kMicChannel = 1;

// Milliseconds in seconds, truncated toward zero.
int64_t millis(double seconds) {
  return static_cast<int64_t>(seconds * 1000);
}

// For a request that reaches the point of no return after the process began to end on a signal:
// the signal thread is finalising and ends the process in a moment, and this request gets no
// reply.
[[noreturn]] void awaitTheEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

double RecorderManager::wallClockSeconds() {
  // Whole seconds and the fraction apart: a double cannot hold today's nanosecond count exactly.
  const int64_t nanos = clock_.unixNanos();
  return static_cast<double>(nanos / 1000000000) + static_cast<double>(nanos % 1000000000) / 1e9;
}

void RecorderManager::requestMicPermission() {
  MicPermission& permission = *platform_.micPermission;
  switch (permission.authorizationStatus()) {
    case MicAuthorization::authorized:
      return;
    case MicAuthorization::notDetermined: {
      // Waits without a time limit: the request thread blocks until the user answers. The slot is
      // shared with the completion, which runs on a thread of the backend's choosing.
      struct Answer {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<bool> granted;  // guarded by mu
      };
      auto answer = std::make_shared<Answer>();
      permission.requestAccess([answer](bool granted) {
        {
          std::lock_guard<std::mutex> guard(answer->mu);
          answer->granted = granted;
        }
        answer->cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(answer->mu);
      answer->cv.wait(lock, [&] { return answer->granted.has_value(); });
      if (*answer->granted) return;
      throw RecorderError::micPermissionDenied();
    }
    default:
      throw RecorderError::micPermissionDenied();
  }
}

void RecorderManager::start(int64_t recordingId, const std::string& outDir,
                            const std::vector<std::string>& deviceUIDs,
                            const std::optional<std::string>& deviceUID) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (activeId_) throw RecorderError::alreadyRecording(*activeId_);
  }
  requestMicPermission();

  // The microphone: the requested UID, else the first of the list (only the first is looked at),
  // else the default input device; 0 means none.
  AudioObjectId device = kAudioObjectUnknown;
  AudioHal& hal = *platform_.audio;
  if (deviceUID) device = _caDeviceID(hal, *deviceUID).value_or(kAudioObjectUnknown);
  if (device == kAudioObjectUnknown && !deviceUIDs.empty())
    device = _caDeviceID(hal, deviceUIDs.front()).value_or(kAudioObjectUnknown);
  // Read without looking at the status: a failed read, like no default, gives 0.
  if (device == kAudioObjectUnknown)
    device = _caUInt32(hal, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);

  // Relative to the current directory when relative (an empty path is that directory itself);
  // the directory is never created.
  std::error_code ignored;
  std::filesystem::path dir = outDir.empty() ? std::filesystem::current_path(ignored)
                                             : std::filesystem::absolute(outDir, ignored);
  if (dir.empty()) dir = outDir;
  const std::filesystem::path file = dir / "capture.wav";
  auto writer =
      std::make_shared<MultiStreamWriter>(file, kSampleRate, device != kAudioObjectUnknown ? 1 : 0);

  // On failure the writer closes its file as it goes: "capture.wav" keeps its bare header.
  std::shared_ptr<CaptureStream> stream = startSystemCapture();

  bool ending = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ending = ending_;
    if (!ending) {
      systemSink_.store(std::make_shared<const SystemSink>(SystemSink{writer, stream->identity()}));
      systemConverter_.store(std::make_shared<FormatConverter>());
    }
  }
  if (ending) {
    writer->finish();
    awaitTheEnd();
  }
  {
    std::lock_guard<std::mutex> guard(statsLock_);
    micBufferCounts_.clear();
    micPeak_.clear();
  }

  std::vector<std::shared_ptr<MicCapture>> mics;
  if (device != kAudioObjectUnknown) {
    // A microphone that does not start is logged there; the recording goes on with a silent
    // microphone channel.
    if (auto mic = startMicCapture(device, kMicChannel)) mics.push_back(std::move(mic));
  }

  {
    std::lock_guard<std::mutex> guard(lock_);
    activeId_ = recordingId;
    ++recordingSerial_;
    startHostTime_ = wallClockSeconds();
    mics_ = mics;
    stream_ = stream;
    levelMic_.store(0);
    levelSystem_.store(0);
    lastMicBufferHostTime_.store(wallClockSeconds());
  }

  std::string line = "pendrel: recording " + std::to_string(recordingId) + " active mics: ";
  for (size_t i = 0; i < mics.size(); ++i) {
    if (i > 0) line += ", ";
    line += mics[i]->name + " [" + mics[i]->uid + "] -> ch" + std::to_string(mics[i]->channel);
  }
  sidecar::logErr(line);
}

json RecorderManager::stop(int64_t recordingId) {
  std::vector<std::shared_ptr<MicCapture>> mics;
  std::shared_ptr<CaptureStream> stream;
  std::shared_ptr<MultiStreamWriter> writer;
  uint64_t serial = 0;
  double stopTime = 0;
  double startTime = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const std::shared_ptr<const SystemSink> sink = systemSink_.load();
    if (!activeId_ || *activeId_ != recordingId || !sink || !sink->writer)
      throw RecorderError::notRecording(recordingId);
    mics = mics_;
    stream = stream_;
    writer = sink->writer;
    serial = recordingSerial_;
    stopTime = wallClockSeconds();
    startTime = startHostTime_;
  }
  // Still active until the state is cleared below.
  for (const auto& mic : mics) stopMic(*mic);
  if (stream) stopSystemCapture(stream);

  // The writer stays installed meanwhile: a block that still arrives meets a finished writer,
  // which drops it. The stop line goes out before the state is cleared, so an end signal that
  // finds the recording gone knows that its line is out.
  json result = finishRecording(recordingId, serial, writer, mics, stopTime, startTime);
  {
    std::lock_guard<std::mutex> guard(lock_);
    activeId_.reset();
    mics_.clear();
    stream_.reset();
    systemSink_.store(nullptr);
  }
  return result;
}

json RecorderManager::finishRecording(int64_t id, uint64_t serial,
                                      const std::shared_ptr<MultiStreamWriter>& writer,
                                      const std::vector<std::shared_ptr<MicCapture>>& mics,
                                      double stopTime, double startTime) {
  const std::filesystem::path path = writer->url();
  const int64_t durationMs = writer->finish();
  std::error_code sizeError;
  const uintmax_t fileSize = std::filesystem::file_size(path, sizeError);
  const int64_t sizeBytes = sizeError ? 0 : static_cast<int64_t>(fileSize);

  std::map<int, int64_t> counts;
  std::map<int, float> peaks;
  {
    std::lock_guard<std::mutex> guard(statsLock_);
    counts = micBufferCounts_;
    peaks = micPeak_;
  }

  json micChannels = json::array();
  std::string summaries;
  for (const auto& mic : mics) {
    const auto count = counts.find(mic->channel);
    const auto peak = peaks.find(mic->channel);
    const int64_t buffers = count == counts.end() ? 0 : count->second;
    const double peakValue = peak == peaks.end() ? 0.0 : static_cast<double>(peak->second);
    micChannels.push_back({{"uid", mic->uid},
                           {"name", mic->name},
                           {"channel", mic->channel},
                           {"buffers", buffers},
                           {"peak", peakValue}});
    if (!summaries.empty()) summaries += ", ";
    summaries += "ch" + std::to_string(mic->channel) + "=" + mic->name +
                 " buffers=" + std::to_string(buffers) +
                 " peak=" + sidecar::shortestDecimalText(peakValue);
  }

  {
    // A "stop" (or the end of input) and an end signal can both get here for one recording; the
    // line goes out once, and whichever comes second waits until it is out.
    std::lock_guard<std::mutex> guard(stopLogLock_);
    if (stopLoggedFor_ != serial) {
      sidecar::logErr("pendrel: recording " + std::to_string(id) + " stopped: " +
                      std::to_string(mics.size()) + " mic channel(s) [" + summaries + "], " +
                      std::to_string(durationMs) + "ms, " + std::to_string(sizeBytes) + " bytes");
      stopLoggedFor_ = serial;
    }
  }

  // Without a frame written, the wall-clock length of the recording.
  const int64_t reportedMs = durationMs >= 1 ? durationMs : millis(stopTime - startTime);
  return {{"path", path.string()},
          {"duration_ms", reportedMs},
          {"size_bytes", sizeBytes},
          {"system_channel", 0},
          {"mic_channels", std::move(micChannels)}};
}

void RecorderManager::cancel(int64_t recordingId) {
  std::vector<std::shared_ptr<MicCapture>> mics;
  std::shared_ptr<CaptureStream> stream;
  std::shared_ptr<MultiStreamWriter> writer;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!activeId_ || *activeId_ != recordingId) return;
    // Unlike stop, the state is cleared before anything is stopped.
    mics = std::move(mics_);
    mics_.clear();
    stream = std::move(stream_);
    stream_.reset();
    if (auto sink = systemSink_.load()) writer = sink->writer;
    activeId_.reset();
    systemSink_.store(nullptr);
    // Kept where an end signal finds it until the file is gone.
    if (writer) cancelling_ = Cancelled{recordingId, writer};
  }
  for (const auto& mic : mics) stopMic(*mic);
  if (stream) stopSystemCapture(stream);
  if (writer) {
    removeCancelledFile(recordingId, *writer);
    std::lock_guard<std::mutex> guard(lock_);
    cancelling_.reset();
  }
}

void RecorderManager::removeCancelledFile(int64_t id, MultiStreamWriter& writer) {
  // A removal that fails (permission, a read-only folder) is not reported, as "cancel" never
  // fails; a name that now belongs to another file is worth a line, since the take stays.
  if (writer.removeFile() == MultiStreamWriter::Removal::notThisFile) {
    sidecar::logErr("pendrel: recording " + std::to_string(id) + " cancelled: " +
                    writer.url().string() + " is no longer its file; nothing removed");
  }
}

void RecorderManager::finishForExit() {
  std::shared_ptr<const SystemSink> sink;
  std::optional<int64_t> id;
  uint64_t serial = 0;
  std::vector<std::shared_ptr<MicCapture>> mics;
  std::optional<Cancelled> cancelled;
  double stopTime = 0;
  double startTime = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ending_ = true;
    sink = systemSink_.load();
    id = activeId_;
    serial = recordingSerial_;
    mics = mics_;
    cancelled = cancelling_;
    stopTime = wallClockSeconds();
    startTime = startHostTime_;
  }
  // Neither the microphones nor the capture stream are stopped: that needs the sound server,
  // which may be the very thing that hangs. The process ends right after, which stops them.
  if (cancelled) removeCancelledFile(cancelled->id, *cancelled->writer);
  if (sink && sink->writer) {
    if (id)
      finishRecording(*id, serial, sink->writer, mics, stopTime, startTime);
    else
      sink->writer->finish();  // a "start" between installing its writer and going active
  }
}

json RecorderManager::status(int64_t recordingId) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!activeId_ || *activeId_ != recordingId)
    return {{"elapsedMs", 0}, {"levelMic", 0.0}, {"levelSystem", 0.0}, {"micStalledMs", 0}};
  const double t1 = wallClockSeconds();
  const int64_t elapsedMs = millis(t1 - startHostTime_);
  int64_t micStalledMs = 0;
  const double lastMic = lastMicBufferHostTime_.load();
  if (lastMic > 0) {
    const double t2 = wallClockSeconds();
    micStalledMs = millis(std::max(0.0, t2 - lastMic));
  }
  return {{"elapsedMs", elapsedMs},
          {"levelMic", static_cast<double>(levelMic_.load())},
          {"levelSystem", static_cast<double>(levelSystem_.load())},
          {"micStalledMs", micStalledMs}};
}

void RecorderManager::setInputDevice(int64_t recordingId, const std::string& deviceUID) {
  std::shared_ptr<MicCapture> old;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!activeId_ || *activeId_ != recordingId) throw RecorderError::notRecording(recordingId);
    if (!mics_.empty()) old = mics_.front();
  }
  const AudioObjectId device =
      _caDeviceID(*platform_.audio, deviceUID).value_or(kAudioObjectUnknown);
  if (device == kAudioObjectUnknown) return;
  if (old && old->deviceID == device) return;

  // Make before break: the new microphone runs before the old one stops, both feeding the same
  // channel meanwhile.
  const int channel = old ? old->channel : kMicChannel;
  std::shared_ptr<MicCapture> mic = startMicCapture(device, channel);
  if (!mic) return;  // logged there; the old microphone keeps running
  if (old) stopMic(*old);
  {
    std::lock_guard<std::mutex> guard(lock_);
    mics_ = {mic};
  }
  sidecar::logErr("pendrel: recording " + std::to_string(recordingId) + " switched mic -> " +
                  deviceLabel(*platform_.audio, device));
}

}  // namespace pendrel
