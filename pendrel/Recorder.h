// RecorderManager: the recorder's one long-lived object. It holds the single recording that can be
// active at a time, serves the ten requests the request loop hands it, owns the audio and monitor
// queues and the audio-process monitor's state. main.cpp creates one at start-up; it is never
// replaced and lives until the process ends.
//
// Threads: every public operation runs on the request thread ("tirvo.recorder.stdin"), one request
// at a time, except startAudioProcessMonitoring(), which main calls once during start-up. Audio
// callbacks run on audioQueue_ ("tirvo.recorder.audio"), the monitor on monitorQueue_
// ("tirvo.recorder.audiomon").
//
// Locks: lock_, statsLock_, stopLogLock_ and monitorLock_ each guard the fields listed beside them.
// None is ever held while another lock is taken (the stdout lock and a writer's lock included), and
// lock_ is never held across a blocking call (permission prompt, capture start or stop, device
// start or stop, finishing the writer, file-system calls).
//
// The operations are spread over files by concern: Recording.cpp (start, stop, cancel, status,
// setInputDevice, the permission check), Capture.cpp (system and microphone capture and their
// callbacks), Devices.cpp (listings and the audio-process monitor), Windows.cpp (window list and
// screenshots). Recorder.cpp holds construction and RecorderError.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SerialQueue.h"
#include "SharedSlot.h"
#include "platform/AudioCaptureStream.h"
#include "platform/AudioFormat.h"
#include "platform/AudioHal.h"
#include "sidecar/seams.h"

namespace pendrel {

struct Platform;
class MultiStreamWriter;  // the recording's WAV file (MultiStreamWriter.h)
class FormatConverter;    // conversion to 48 kHz mono float (FormatConverter.h)
struct MicCapture;        // one running microphone input (Capture.h)

// The recorder's error type. Its description is the text that becomes a reply's "message".
class RecorderError : public std::exception {
 public:
  enum class Kind {
    badRequest,
    notRecording,
    alreadyRecording,
    micUnavailable,
    micPermissionDenied,
    screenPermissionDenied,
    noDisplay,
    noWindow,
  };

  // The text itself: request validation; a PNG that cannot be encoded.
  static RecorderError badRequest(std::string text);
  // "recording <id> is not active", with the requested id.
  static RecorderError notRecording(int64_t recordingId);
  // "recording <id> already active", with the id of the active recording.
  static RecorderError alreadyRecording(int64_t recordingId);
  // "microphone unavailable: <text>".
  static RecorderError micUnavailable(const std::string& text);
  static RecorderError micPermissionDenied();     // "microphone permission denied"
  static RecorderError screenPermissionDenied();  // "screen-recording permission denied"
  static RecorderError noDisplay();               // "no display available to capture system audio"
  static RecorderError noWindow();                // "no capturable window found"

  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  RecorderError(Kind kind, std::string description)
      : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

// What the system-audio handler writes to: the recording's writer together with the identity of
// the capture stream whose blocks it accepts. Installed and cleared as one, so a block from an
// old stream can never reach a new recording's file.
struct SystemSink {
  std::shared_ptr<MultiStreamWriter> writer;
  uint64_t acceptedStream = 0;  // 0: no stream is accepted
};

// The manager is the system-audio stream's output and delegate (Capture.cpp).
class RecorderManager final : private StreamOutput, private StreamDelegate {
 public:
  // Creates an idle manager: no recording, its locks and two queues created, nothing started (no
  // listener, timer, stream or microphone). platform and clock must outlive it; queueClock drives
  // the queues' delays and timers (a virtual one in tests).
  RecorderManager(Platform& platform, sidecar::Clock& clock,
                  QueueClock& queueClock = steadyQueueClock());
  ~RecorderManager();
  RecorderManager(const RecorderManager&) = delete;
  RecorderManager& operator=(const RecorderManager&) = delete;

  // --- Recording control (request thread). Errors are thrown as RecorderError, or as the
  // platform layer's own errors (std::exception with its text).

  // Starts recording recordingId into outDir/"capture.wav". Throws alreadyRecording,
  // micPermissionDenied, micUnavailable or the capture start's error.
  void start(int64_t recordingId, const std::string& outDir,
             const std::vector<std::string>& deviceUIDs,
             const std::optional<std::string>& deviceUID);
  // Stops the active recording and returns {"path","duration_ms","size_bytes","system_channel",
  // "mic_channels"}. Throws notRecording (with recordingId) unless it is the active one.
  nlohmann::json stop(int64_t recordingId);
  // Ends the active recording and deletes its file; does nothing for any other id. Never throws.
  void cancel(int64_t recordingId);
  // {"elapsedMs","levelMic","levelSystem","micStalledMs"}; zeros unless recordingId is active.
  // Never throws.
  nlohmann::json status(int64_t recordingId);
  // Switches the microphone of the active recording. Throws notRecording unless it is active.
  void setInputDevice(int64_t recordingId, const std::string& deviceUID);

  // The id of the active recording, read under lock_; nullopt when idle.
  std::optional<int64_t> activeRecording();

  // The signal thread, once, when the process is about to end on an end signal: finalises what
  // is on disk without waiting for the request thread or the sound server, whatever either is
  // doing. The active recording's file is finished (its header counting every byte written) and
  // the stop line logged, exactly once with a "stop" in progress; a recording being cancelled
  // is finished and its file removed; a writer that a "start" has installed but not yet made
  // active is finished. From here on no recording is installed: a "start" that gets that far
  // finishes its own file and waits for the end of the process. Takes only short locks; does not
  // touch stdout. The caller ends the process afterwards.
  void finishForExit();

  // --- Listings and the monitor. Never throw.

  // Called as each request is taken up: its audio reads see the sound server as it is now.
  void beginRequest();
  nlohmann::json enumerateAudioProcesses();  // array of process entries
  nlohmann::json enumerateInputDevices();    // array of device entries
  nlohmann::json callMicDevices();           // {"deviceUIDs": [...]}
  // Registers the process listeners and the 2 s poll, once; later calls do nothing. Returns at
  // once; from here on the monitor queue may write event lines.
  void startAudioProcessMonitoring();

  // --- Windows (request thread).

  nlohmann::json windowList();  // {"windows": [...]}; never throws
  // False when this machine's display layer cannot take screenshots at all.
  bool screenshotSupported();
  // {"pngBase64","appName","windowTitle","width","height"}. Throws noWindow, noDisplay,
  // badRequest("failed to encode screenshot PNG") or the display layer's error.
  nlohmann::json screenshot(bool fullScreen);

 private:
  static constexpr std::chrono::seconds kMicPollInterval{2};

  // The audio-process monitor (Devices.cpp), on monitorQueue_ unless said otherwise.
  void attachInputListeners();       // also on the thread that starts monitoring
  void emitAudioProcessesChanged();  // coalesced: one event line 0.15 s after the first request
  void startMicLevelPoll();          // the 2 s timer; once, from startAudioProcessMonitoring()
  void pollMicSignature();

  // --- Recording.cpp (request thread)
  // Finishes writer and logs the stop line of recording `serial` (id) unless that line has been
  // logged already; returns stop's result object. Request thread, or the signal thread.
  nlohmann::json finishRecording(int64_t id, uint64_t serial,
                                 const std::shared_ptr<MultiStreamWriter>& writer,
                                 const std::vector<std::shared_ptr<MicCapture>>& mics,
                                 double stopTime, double startTime);
  // Removes a cancelled recording's file (MultiStreamWriter::removeFile), logging the one line
  // when another file has taken its name. Request thread, or the signal thread.
  void removeCancelledFile(int64_t id, MultiStreamWriter& writer);
  // Returns when the microphone may be used; throws micPermissionDenied. May wait without limit
  // for the user's answer.
  void requestMicPermission();
  // The wall clock, in seconds since 1970.
  double wallClockSeconds();

  // --- Capture.cpp
  // Request thread: starts the capture stream of the first display, delivering to this manager
  // on audioQueue_, and waits without limit until it runs. Throws noDisplay,
  // screenPermissionDenied or the backend's error (std::runtime_error with its text).
  std::shared_ptr<CaptureStream> startSystemCapture();
  // Request thread: stops the stream, waiting at most 5 seconds; never fails.
  void stopSystemCapture(const std::shared_ptr<CaptureStream>& stream);
  // Request thread: starts device's input procedure feeding file channel `channel`; nullptr (the
  // reason logged) when the device has no input format or its procedure cannot be made or
  // started.
  std::shared_ptr<MicCapture> startMicCapture(AudioObjectId device, int channel);
  // Request thread: stops and destroys the microphone's procedure (statuses not looked at).
  void stopMic(const MicCapture& mic);
  // The device's input stream format ('sfmt', input scope), or nullopt.
  std::optional<AudioFormat> caInputStreamFormat(AudioObjectId device);
  // Copies a sample buffer's audio into buffer (made anew unless it has the format and the room);
  // false when the sample buffer has none that a PcmBuffer can hold.
  static bool pcmBuffer(const CaptureSampleBuffer& sampleBuffer, std::optional<PcmBuffer>& buffer);
  // Audio queue: one microphone callback's buffer (levels, statistics, the writer's queue).
  void micInput(const PcmBuffer& buffer, FormatConverter& converter, int channel);
  // StreamOutput, on audioQueue_: one system-audio delivery.
  void streamDidOutputSampleBuffer(CaptureStream& stream, const CaptureSampleBuffer& sampleBuffer,
                                   StreamOutputType type) override;
  // StreamDelegate, on a backend thread: the stream stopped on its own; only logged.
  void streamDidStopWithError(CaptureStream& stream, const std::string& description) override;

  Platform& platform_;
  sidecar::Clock& clock_;  // wall-clock readings (seconds since 1970) for times and durations

  std::mutex lock_;
  // Guarded by lock_:
  std::optional<int64_t> activeId_;
  double startHostTime_ = 0;                       // wall clock, seconds since 1970
  std::vector<std::shared_ptr<MicCapture>> mics_;  // at most one entry
  std::shared_ptr<CaptureStream> stream_;
  uint64_t recordingSerial_ = 0;  // numbers the recordings; the active (or last) one's number
  // A recording that "cancel" has taken out of the state and whose file it has not yet removed.
  struct Cancelled {
    int64_t id;
    std::shared_ptr<MultiStreamWriter> writer;
  };
  std::optional<Cancelled> cancelling_;
  bool ending_ = false;  // set by finishForExit(): nothing is installed any more

  // Written under lock_ on the request thread; read without it by the audio callbacks, which copy
  // the pointer once per buffer so the object stays alive while they use it.
  SharedSlot<const SystemSink> systemSink_;
  SharedSlot<FormatConverter> systemConverter_;  // replaced by every start

  // The system-audio handler's copy of each sample buffer, reused; touched only by that handler,
  // which runs on one audio thread at a time.
  std::optional<PcmBuffer> systemPcm_;

  // Audio callbacks write these without a lock; start resets the levels under lock_.
  std::atomic<float> levelMic_{0};                // 0..1: max(rms, previous / 2)
  std::atomic<float> levelSystem_{0};             // 0..1: rms of the last block
  std::atomic<double> lastMicBufferHostTime_{0};  // wall clock, seconds since 1970

  std::mutex statsLock_;
  // Guarded by statsLock_, per file channel, for the current recording:
  std::map<int, int64_t> micBufferCounts_;
  std::map<int, float> micPeak_;

  std::mutex stopLogLock_;
  // Guarded by stopLogLock_: the number of the last recording whose stop line went out.
  uint64_t stopLoggedFor_ = 0;

  std::mutex monitorLock_;
  // Guarded by monitorLock_:
  bool monitoringStarted_ = false;
  std::set<uint32_t> watchedProcesses_;  // process objects with an input listener
  std::vector<AudioPropertyListenerBlock> listenerBlocks_;  // only appended to
  bool emitScheduled_ = false;                              // an event is pending
  std::set<uint32_t> lastMicSignature_;  // process objects using input at the last poll
  std::unique_ptr<RepeatingTimer> monitorPollTimer_;

  // Last, so that they stop (and their tasks end) before the fields above are destroyed.
  SerialQueue audioQueue_;
  SerialQueue monitorQueue_;
};

}  // namespace pendrel
