// Recording control over the simulated backends: the requests go through dispatch(), as the
// request loop sends them, so replies carry the exact texts the host sees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Recorder.h"
#include "Request.h"
#include "platform/Platform.h"
#include "platform/simulated/SimulatedApps.h"
#include "platform/simulated/SimulatedAudioCapture.h"
#include "platform/simulated/SimulatedAudioHal.h"
#include "platform/simulated/SimulatedWindows.h"
#include "sidecar/testing/stderr_capture.h"
#include "sidecar/testing/temp_dir.h"

namespace pendrel {
namespace {

using nlohmann::json;
using sidecar::testing::readFile;
using sidecar::testing::StderrCapture;
using sidecar::testing::TempDir;

// Wall time that moves only when a test says so; read from the audio thread too. Tests move it by
// quarter seconds, which seconds since 1970 in double precision hold exactly, so the truncated
// millisecond figures come out exact.
class TestClock final : public sidecar::Clock {
 public:
  // Steady time stays at its epoch and sleeps return at once; the manager's wall-clock readings
  // come only from unixNanos.
  std::chrono::steady_clock::time_point now() override { return {}; }
  void sleepFor(std::chrono::milliseconds) override {}
  int64_t unixNanos() override { return nanos_.load(); }
  // A negative argument moves the clock back, as StallTimeIsNeverNegative does to imitate a system
  // clock being set back.
  void advanceMs(int64_t ms) { nanos_ += ms * 1000000; }

 private:
  std::atomic<int64_t> nanos_{1700000000000000000};
};

template <class F>
SimulatedAudioCapture::Script captureScript(F change) {
  SimulatedAudioCapture::Script script;
  change(script);
  return script;
}

// Reads four bytes little-endian, as WAV header fields are stored: the loop starts at offset+3 and
// shifts each lower byte in. In the canonical 44-byte header, offset 4 is the RIFF size and offset
// 40 the data size.
uint32_t u32At(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

// Two bytes little-endian; offset 22 of the header is the channel count.
uint16_t u16At(const std::string& bytes, size_t offset) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                               static_cast<unsigned char>(bytes[offset + 1]) << 8);
}

// Channel c of every frame of a WAV file's data.
std::vector<int16_t> channelOf(const std::string& wav, int c) {
  // Assumes the 44-byte header and 16-bit samples: channel c of frame n sits at 44 + 2*c +
  // 2*channels*n. For a stereo file, channel 1 starts at byte 46 and steps by 4.
  const int channels = u16At(wav, 22);
  std::vector<int16_t> out;
  // The bound off + 2 <= size stops at the last whole sample, so a partial trailing byte is not
  // read.
  for (size_t off = 44 + 2 * c; off + 2 <= wav.size(); off += 2 * channels) {
    int16_t s;
    // memcpy rather than a pointer cast reads the sample whatever its alignment, in host byte
    // order.
    std::memcpy(&s, wav.data() + off, 2);
    out.push_back(s);
  }
  return out;
}

class RecordingTest : public ::testing::Test {
 protected:
  // Gives every Platform backend a simulated one before making the manager. It keeps typed
  // pointers to three of them, so tests can script devices, deliveries and permission answers.
  RecordingTest() {
    // Two displays: the capture names the first of the list.
    script_->displays.push_back({5, {0, 0, 1920, 1080}});
    // Display 2 comes second; the first test expects the filter to name display 5.
    script_->displays.push_back({2, {1920, 0, 1280, 800}});
    platform_.audio = std::make_unique<SimulatedAudioHal>();
    platform_.runningApps = std::make_unique<SimulatedRunningApps>();
    platform_.micPermission = std::make_unique<SimulatedMicPermission>();
    platform_.audioCapture = std::make_unique<SimulatedAudioCapture>();
    // The window, screen-capture and PNG backends share script_, so a test that clears
    // script_->displays or sets contentError after construction changes what a later start sees.
    platform_.windowList = std::make_unique<SimulatedWindowList>(script_);
    platform_.screenCapture = std::make_unique<SimulatedScreenCapture>(script_);
    platform_.pngEncoder = std::make_unique<SimulatedPngEncoder>(script_);
    // These static_casts match the concrete types just stored; platform_ keeps ownership, and the
    // raw pointers live as long as the fixture.
    hal_ = static_cast<SimulatedAudioHal*>(platform_.audio.get());
    capture_ = static_cast<SimulatedAudioCapture*>(platform_.audioCapture.get());
    permission_ = static_cast<SimulatedMicPermission*>(platform_.micPermission.get());
    // No queue clock is passed, so the manager's queues run on the default steady clock; only
    // wall-clock readings come from clock_.
    manager_ = std::make_unique<RecorderManager>(platform_, clock_);
  }

  ~RecordingTest() override {
    // Nothing may still feed the manager when it goes.
    manager_.reset();
  }

  // Registers an input device whose stream format is float32 at the given rate and channel count.
  // With the defaults of 48 kHz mono, the test's samples need no rate conversion. Returns the
  // object id that deliveries and setDefaultInput take.
  AudioObjectId addMic(const std::string& uid, const std::string& name, double rate = 48000,
                       uint32_t channels = 1) {
    SimulatedAudioHal::Device d;
    d.uid = uid;
    d.name = name;
    d.format = AudioFormat{rate, channels, SampleType::float32, true}.streamDescription();
    return hal_->addDevice(d);
  }

  // Goes through dispatch, so result and error are the reply fields the host would receive; an
  // error's text is the RecorderError description.
  Reply request(const std::string& method, const json& params) {
    return dispatch(*manager_, method, params);
  }
  // outDir is always the temp directory, so each recording writes dir_/capture.wav and the next
  // start replaces it. update merges extra over the defaults, letting a case add deviceUID or
  // deviceUIDs.
  Reply start(int64_t id, const json& extra = json::object()) {
    json params = {{"recordingId", id}, {"outDir", dir_.str()}};
    params.update(extra);
    return request("start", params);
  }
  std::string wav() const { return readFile((dir_ / "capture.wav").string()); }

  // Stereo system audio at 48 kHz: frames of (l, r).
  void system(size_t frames, float l, float r, size_t age = 0) {
    std::vector<float> s;
    for (size_t i = 0; i < frames; ++i) {
      s.push_back(l);
      s.push_back(r);
    }
    SimulatedAudioCapture::Delivery d;
    d.samples = std::move(s);
    capture_->deliver(d, age);
  }
  // n samples of the constant v, as one mono float buffer into device's input procedure.
  void mic(AudioObjectId device, size_t n, float v) {
    hal_->deliverFloat(device, std::vector<float>(n, v), 1);
  }
  // Called after deliveries and before reading status or the file, so the assertions see the
  // blocks already handled.
  void flush() { capture_->flush(); }

  TempDir dir_{"recording_test"};
  // Declared after dir_, so the directory exists when stderr is redirected into it; err_ then sees
  // every logErr line.
  StderrCapture err_{(dir_ / "stderr").string()};
  std::shared_ptr<WindowScript> script_ = std::make_shared<WindowScript>();
  Platform platform_;
  TestClock clock_;
  SimulatedAudioHal* hal_ = nullptr;
  SimulatedAudioCapture* capture_ = nullptr;
  SimulatedMicPermission* permission_ = nullptr;
  std::unique_ptr<RecorderManager> manager_;
};

TEST_F(RecordingTest, RecordsSystemAudioAndMicrophoneIntoOneFile) {
  const AudioObjectId desk = addMic("D1", "Desk Mic");
  hal_->setDefaultInput(desk);
  // A successful start replies with an empty object.
  ASSERT_EQ(start(7).result, json::object());
  EXPECT_TRUE(err_.contains("pendrel: recording 7 active mics: Desk Mic [D1] -> ch1\n"));
  const auto configuration = capture_->lastConfiguration();
  ASSERT_TRUE(configuration);
  EXPECT_TRUE(configuration->capturesAudio);
  EXPECT_TRUE(configuration->excludesCurrentProcessAudio);
  EXPECT_EQ(configuration->sampleRate, 48000);
  EXPECT_EQ(configuration->channelCount, 2);
  // The filter names display 5, the first of the script's two displays.
  EXPECT_EQ(capture_->lastFilter()->id, 5u);
  EXPECT_EQ(capture_->lastFilter()->kind, ContentFilter::Kind::display);

  // 300 samples arrive as one buffer, so the stop reply counts buffers=1.
  mic(desk, 300, 0.5f);
  flush();
  system(512, 0.25f, 0.25f);  // the average of the two channels
  flush();
  // Neither the start time nor the mic buffer's time moved with the audio, so both figures below
  // are the 1500 ms advanced. elapsedMs is measured from startHostTime_; micStalledMs is measured
  // from lastMicBufferHostTime_.
  clock_.advanceMs(1500);
  const json status = request("status", {{"recordingId", 7}}).result.value();
  EXPECT_EQ(status["elapsedMs"], 1500);
  EXPECT_EQ(status["micStalledMs"], 1500);
  // The expected level maps rms in decibels linearly: -60 dB gives 0 and -3 dB gives 1. A constant
  // 0.5 has rms 0.5, which is -6.02 dB, and (−6.02 + 60) / 57 ≈ 0.947.
  EXPECT_NEAR(status["levelMic"].get<double>(), (20 * std::log10(0.5) + 60) / 57, 1e-6);
  // Averaging two channels of 0.25 gives rms 0.25, which is -12.04 dB, so the level is about 47.96
  // / 57 ≈ 0.841.
  EXPECT_NEAR(status["levelSystem"].get<double>(), (20 * std::log10(0.25) + 60) / 57, 1e-6);

  const Reply stopped = request("stop", {{"recordingId", 7}});
  ASSERT_TRUE(stopped.result) << stopped.error.value_or("");
  const json& r = *stopped.result;
  const std::string file = (dir_ / "capture.wav").string();
  EXPECT_EQ(r["path"], file);
  // 512 frames at 48 kHz last 10.67 ms, truncated to 10.
  EXPECT_EQ(r["duration_ms"], 10);  // 512 frames
  // Stereo 16-bit frames take 4 bytes each: 44 + 2048 = 2092.
  EXPECT_EQ(r["size_bytes"], 44 + 512 * 4);
  EXPECT_EQ(r["system_channel"], 0);
  EXPECT_EQ(r["mic_channels"],
            json::parse(R"([{"uid":"D1","name":"Desk Mic","channel":1,"buffers":1,"peak":0.5}])"));
  EXPECT_TRUE(
      err_.contains("pendrel: recording 7 stopped: 1 mic channel(s) [ch1=Desk Mic "
                    "buffers=1 peak=0.5], 10ms, 2092 bytes\n"));

  const std::string bytes = wav();
  ASSERT_EQ(bytes.size(), 2092u);
  // The RIFF size is the file size minus 8 (2092 − 8 = 2084); the data size is 512 × 4 = 2048.
  EXPECT_EQ(u32At(bytes, 4), 2084u);
  EXPECT_EQ(u32At(bytes, 40), 2048u);
  EXPECT_EQ(u16At(bytes, 22), 2);
  const auto sys = channelOf(bytes, 0);
  const auto micCh = channelOf(bytes, 1);
  // These values match scaling by 32767 with truncation: 0.25 × 32767 = 8191.75 gives 8191, and
  // 0.5 × 32767 = 16383.5 gives 16383.
  EXPECT_EQ(sys[0], 8191);
  EXPECT_EQ(micCh[299], 16383);
  // Only 300 microphone samples arrived, so frames 300 to 511 of the mic channel are silence.
  EXPECT_EQ(micCh[300], 0);
  // Idle again: a second stop fails, status reads zeros, the same id starts anew.
  EXPECT_EQ(request("stop", {{"recordingId", 7}}).error, "recording 7 is not active");
  EXPECT_EQ(request("status", {{"recordingId", 7}}).result,
            json::parse(R"({"elapsedMs":0,"levelMic":0.0,"levelSystem":0.0,"micStalledMs":0})"));
  EXPECT_EQ(start(7).result, json::object());
  EXPECT_TRUE(request("stop", {{"recordingId", 7}}).result);
}

TEST_F(RecordingTest, OneRecordingAtATime) {
  ASSERT_EQ(start(7).result, json::object());
  // The error names the active recording, 7, not the requested 8.
  EXPECT_EQ(start(8).error, "recording 7 already active");
  EXPECT_EQ(request("stop", {{"recordingId", 8}}).error, "recording 8 is not active");
  // Cancelling an id that is not active does nothing and still succeeds.
  EXPECT_EQ(request("cancel", {{"recordingId", 8}}).result, json::object());
  EXPECT_EQ(request("setInputDevice", {{"recordingId", 8}, {"deviceUID", "x"}}).error,
            "recording 8 is not active");
  // A status for any id but the active one reads zeros.
  EXPECT_EQ(request("status", {{"recordingId", 8}}).result.value()["elapsedMs"], 0);
  clock_.advanceMs(250);
  EXPECT_EQ(request("status", {{"recordingId", 7}}).result.value()["elapsedMs"], 250);
  // A negative id is simply another id that is not active.
  EXPECT_TRUE(request("stop", {{"recordingId", -7}}).error);
  EXPECT_TRUE(request("stop", {{"recordingId", 7}}).result);
}

TEST_F(RecordingTest, StartFailuresLeaveTheRecorderIdle) {
  const std::string file = (dir_ / "capture.wav").string();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    // Permission failures throw before the writer exists, so no file is made. Failures in the
    // system capture come after the writer has written its header.
    bool headerOnlyFile;  // the file was created before the failure
  };
  const Case cases[] = {
      {"permission denied", [&] { permission_->setStatus(MicAuthorization::denied); },
       "microphone permission denied", false},
      {"permission restricted", [&] { permission_->setStatus(MicAuthorization::restricted); },
       "microphone permission denied", false},
      {"permission refused when asked",
       [&] {
         permission_->setStatus(MicAuthorization::notDetermined);
         permission_->setAnswer(false);
       },
       "microphone permission denied", false},
      {"no display", [&] { script_->displays.clear(); },
       "no display available to capture system audio", true},
      {"display server failure", [&] { script_->contentError = "cannot open display :9"; },
       "cannot open display :9", true},
      {"stream not made",
       [&] { capture_->setScript(captureScript([](auto& s) { s.makeGivesNothing = true; })); },
       "screen-recording permission denied", true},
      {"output not added",
       [&] {
         capture_->setScript(captureScript([](auto& s) { s.addOutputError = "No such entity"; }));
       },
       "No such entity", true},
      {"capture does not start",
       [&] {
         capture_->setScript(captureScript([](auto& s) { s.startError = "Connection refused"; }));
       },
       "Connection refused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file and with every fault cleared, so only its own arrange step
    // decides the outcome.
    std::filesystem::remove(file);
    permission_->setStatus(MicAuthorization::authorized);
    permission_->setAnswer(std::nullopt);
    script_->displays = {{1, {0, 0, 100, 100}}};
    script_->contentError.reset();
    capture_->setScript({});
    c.arrange();
    // Every case uses id 3, and each failure must leave nothing active for the next case.
    EXPECT_EQ(start(3).error, c.error);
    if (c.headerOnlyFile) {
      const std::string bytes = wav();
      // A bare header: 44 bytes, RIFF size 44 − 8 = 36, data size 0.
      ASSERT_EQ(bytes.size(), 44u);
      EXPECT_EQ(u32At(bytes, 4), 36u);
      EXPECT_EQ(u32At(bytes, 40), 0u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_EQ(request("stop", {{"recordingId", 3}}).error, "recording 3 is not active");
  }
  // start never creates the output directory. Opening the file there fails, and the reply carries
  // the writer's "cannot open … for writing" text under the "microphone unavailable: " prefix.
  const auto missing = dir_ / "missing";
  EXPECT_EQ(
      request("start", {{"recordingId", 3}, {"outDir", missing.string()}}).error,
      "microphone unavailable: cannot open " + (missing / "capture.wav").string() + " for writing");
  EXPECT_EQ(request("stop", {{"recordingId", 3}}).error, "recording 3 is not active");
}

TEST_F(RecordingTest, PermissionNotDeterminedWaitsForTheAnswer) {
  permission_->setStatus(MicAuthorization::notDetermined);
  // Polls until start is blocked inside the permission request, then grants it. start can only
  // return after this answer.
  std::thread answer([&] {
    while (permission_->waitingRequests() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    permission_->answer(true);
  });
  EXPECT_EQ(start(1).result, json::object());
  answer.join();
  EXPECT_TRUE(request("stop", {{"recordingId", 1}}).result);
}

// std::filesystem::absolute resolves outDir against the current directory at the moment of start.
// Restoring the directory before stop does not change the path the writer already holds.
TEST_F(RecordingTest, RelativeDirectoryGivesAnAbsolutePath) {
  const auto saved = std::filesystem::current_path();
  std::filesystem::create_directory(dir_ / "sub");
  std::filesystem::current_path(dir_.path());
  const Reply started = request("start", {{"recordingId", 1}, {"outDir", "sub"}});
  std::filesystem::current_path(saved);
  ASSERT_EQ(started.result, json::object());
  EXPECT_EQ(request("stop", {{"recordingId", 1}}).result.value()["path"],
            (std::filesystem::canonical(dir_.path()) / "sub" / "capture.wav").string());
}

TEST_F(RecordingTest, ChoosesTheMicrophone) {
  const AudioObjectId a = addMic("A", "Mic A");
  addMic("B", "Mic B");
  const AudioObjectId def = addMic("DEF", "Default Mic");
  SimulatedAudioHal::Device sink;
  sink.uid = "OUT";
  sink.name = "Speakers";
  sink.input = false;
  hal_->addDevice(sink);
  hal_->setDefaultInput(def);
  (void)a;
  struct Case {
    std::string name;
    json params;
    std::string chosen;  // the entry of the "active mics" log line
  };
  // In the third case, "nope" is unknown and the list's first entry "unknownA" is unknown too. B
  // is never tried, so the default device wins.
  const Case cases[] = {
      {"deviceUID wins over the list", {{"deviceUID", "B"}, {"deviceUIDs", {"A"}}}, "Mic B [B]"},
      {"first of the list", {{"deviceUIDs", {"A", "B"}}}, "Mic A [A]"},
      {"only the first of the list is looked at",
       {{"deviceUID", "nope"}, {"deviceUIDs", {"unknownA", "B"}}},
       "Default Mic [DEF]"},
      {"an output device is no microphone", {{"deviceUID", "OUT"}}, "Default Mic [DEF]"},
      {"empty UID", {{"deviceUID", ""}}, "Default Mic [DEF]"},
      {"nothing asked", json::object(), "Default Mic [DEF]"},
  };
  // A new id per case makes each "active mics" line distinct in the captured stderr.
  int64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(start(id, c.params).result, json::object());
    EXPECT_TRUE(err_.contains("pendrel: recording " + std::to_string(id) +
                              " active mics: " + c.chosen + " -> ch1\n"));
    EXPECT_TRUE(request("stop", {{"recordingId", id}}).result);
    ++id;
  }
}

TEST_F(RecordingTest, WithoutAnInputDeviceTheFileIsMono) {
  // No default input is set, so start finds no device: the writer gets no mic channel and no
  // microphone is started.
  addMic("A", "Mic A");  // present, but not the default
  ASSERT_EQ(start(5).result, json::object());
  // With no microphone, the list after "active mics: " is empty.
  EXPECT_TRUE(err_.contains("pendrel: recording 5 active mics: \n"));
  system(480, 0.5f, 0.5f);
  flush();
  clock_.advanceMs(750);
  const json status = request("status", {{"recordingId", 5}}).result.value();
  // lastMicBufferHostTime_ is set at start and never updated without a microphone, so the stall
  // always equals the elapsed time.
  EXPECT_EQ(status["micStalledMs"], status["elapsedMs"]);
  EXPECT_EQ(status["micStalledMs"], 750);
  const json r = request("stop", {{"recordingId", 5}}).result.value();
  EXPECT_EQ(r["mic_channels"], json::array());
  // 480 mono frames of 2 bytes each: 44 + 960 = 1004, and 480 / 48000 s = 10 ms.
  EXPECT_EQ(r["size_bytes"], 44 + 480 * 2);
  EXPECT_EQ(u16At(wav(), 22), 1);
  EXPECT_TRUE(
      err_.contains("pendrel: recording 5 stopped: 0 mic channel(s) [], 10ms, 1004 bytes\n"));
}

TEST_F(RecordingTest, MicrophoneThatDoesNotStartLeavesASilentChannel) {
  struct Case {
    std::string name;
    std::function<AudioObjectId()> arrange;
    std::string log;
  };
  const Case cases[] = {
      {"no input format",
       [&] {
         SimulatedAudioHal::Device d;
         d.uid = "D1";
         d.name = "Desk Mic";
         // A sample rate of 0 counts as no input format.
         d.format = AudioFormat{0, 1, SampleType::float32, true}.streamDescription();
         return hal_->addDevice(d);
       },
       "pendrel: mic Desk Mic [D1] has no input format; skipping\n"},
      {"no channels",
       [&] {
         SimulatedAudioHal::Device d;
         d.uid = "D1";
         d.name = "Desk Mic";
         // A format with a sample rate but zero channels is also rejected as no input format.
         d.format = AudioStreamDescription{};
         d.format->sampleRate = 48000;
         return hal_->addDevice(d);
       },
       "pendrel: mic Desk Mic [D1] has no input format; skipping\n"},
      {"procedure not created",
       [&] {
         const AudioObjectId d = addMic("D1", "Desk Mic");
         hal_->failIOProcCreate(d, -5);
         return d;
       },
       "pendrel: mic Desk Mic [D1] IOProc create failed (-5); skipping\n"},
      {"device does not start",
       [&] {
         const AudioObjectId d = addMic("D1", "Desk Mic");
         hal_->failIOProcStart(d, -12);
         return d;
       },
       "pendrel: mic Desk Mic [D1] start failed (-12); skipping\n"},
      {"no name, no UID, no format",
       [&] {
         SimulatedAudioHal::Device d;
         d.uid = std::nullopt;
         d.name = std::nullopt;
         d.format = std::nullopt;
         // A device with no name and no UID is logged as "unknown [?]".
         return hal_->addDevice(d);
       },
       "pendrel: mic unknown [?] has no input format; skipping\n"},
  };
  int64_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device is known when start runs, so the file keeps a second channel even though the
    // microphone fails to start.
    const AudioObjectId device = c.arrange();
    hal_->setDefaultInput(device);
    ASSERT_EQ(start(id).result, json::object());
    EXPECT_TRUE(err_.contains(c.log));
    EXPECT_TRUE(err_.contains("pendrel: recording " + std::to_string(id) + " active mics: \n"));
    // Neither a started nor a created procedure remains after the failure.
    EXPECT_EQ(hal_->startedProcCount(), 0u);  // a failed start leaves no procedure behind
    EXPECT_EQ(hal_->procCount(), 0u);
    system(100, 0.5f, 0.5f);
    flush();
    const json r = request("stop", {{"recordingId", id}}).result.value();
    EXPECT_EQ(r["mic_channels"], json::array());
    const std::string bytes = wav();
    EXPECT_EQ(u16At(bytes, 22), 2);
    // Every sample of channel 1 is zero: nothing feeds that channel.
    for (int16_t s : channelOf(bytes, 1)) ASSERT_EQ(s, 0);
    // 100 stereo frames: 100 / 48000 s = 2.08 ms, truncated to 2, and 44 + 100 × 4 = 444 bytes.
    EXPECT_TRUE(err_.contains("pendrel: recording " + std::to_string(id) +
                              " stopped: 0 mic channel(s) [], 2ms, 444 bytes\n"));
    // Removing the device lets the next case register a fresh "D1" with its own fault.
    hal_->removeObject(device);
    ++id;
  }
}

TEST_F(RecordingTest, StopWithoutSystemAudioTakesTheWallClock) {
  ASSERT_EQ(start(9).result, json::object());
  clock_.advanceMs(2500);
  const json r = request("stop", {{"recordingId", 9}}).result.value();
  // No frame was written, so the reply falls back to the wall-clock time, 2500 ms. The log line
  // still shows the writer's 0ms.
  EXPECT_EQ(r["duration_ms"], 2500);
  EXPECT_EQ(r["size_bytes"], 44);
  EXPECT_TRUE(err_.contains("pendrel: recording 9 stopped: 0 mic channel(s) [], 0ms, 44 bytes\n"));
}

TEST_F(RecordingTest, CancelDeletesTheFileAndLogsNothing) {
  const AudioObjectId desk = addMic("D1", "Desk Mic");
  hal_->setDefaultInput(desk);
  ASSERT_EQ(start(4).result, json::object());
  system(480, 0.5f, 0.5f);
  flush();
  // Id 5 is not the active one, so this cancel changes nothing.
  EXPECT_EQ(request("cancel", {{"recordingId", 5}}).result, json::object());
  // The clock was never advanced, so the active recording's elapsed time is still 0.
  EXPECT_EQ(request("status", {{"recordingId", 4}}).result.value()["elapsedMs"], 0);  // clock
  const std::string before = err_.text();
  EXPECT_EQ(request("cancel", {{"recordingId", 4}}).result, json::object());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "capture.wav"));
  // A cancel whose file is removed logs nothing.
  EXPECT_EQ(err_.text(), before);
  // Cancel stopped the microphone's procedure.
  EXPECT_EQ(hal_->startedProcCount(), 0u);
  // A late block of the cancelled stream writes nothing anywhere.
  system(480, 0.5f, 0.5f);
  flush();
  // Cancel cleared the system sink, so the late block finds no writer and no file is created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "capture.wav"));
  EXPECT_EQ(request("stop", {{"recordingId", 4}}).error, "recording 4 is not active");
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one past each hit, so overlapping occurrences are counted too.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(RecordingTest, EndSignalFinishesTheActiveRecordingOnce) {
  ASSERT_EQ(start(3).result, json::object());
  system(4800, 0.5f, 0.5f);
  flush();
  manager_->finishForExit();
  // Mono (no input device): 4800 frames of 2 bytes, all counted by the header.
  std::string bytes = wav();
  // 4800 mono frames × 2 bytes = 9600, plus the 44-byte header = 9644; 4800 / 48000 s is the 100ms
  // in the log line.
  EXPECT_EQ(bytes.size(), 44u + 9600u);
  EXPECT_EQ(u32At(bytes, 40), 9600u);
  // The RIFF size is 9644 − 8.
  EXPECT_EQ(u32At(bytes, 4), 9636u);
  EXPECT_TRUE(
      err_.contains("pendrel: recording 3 stopped: 0 mic channel(s) [], 100ms, 9644 bytes\n"));
  // The audio thread's later blocks go nowhere; a stop that was under way finishes without a
  // second line.
  system(480, 0.5f, 0.5f);
  flush();
  // finishForExit finished the writer, which drops later blocks, so the file is byte-for-byte
  // unchanged.
  EXPECT_EQ(wav(), bytes);
  // finishForExit leaves activeId_ and the sink installed, so this stop still succeeds.
  // stopLoggedFor_ already equals its serial, so it writes no second stop line.
  const json r = request("stop", {{"recordingId", 3}}).result.value();
  EXPECT_EQ(r["size_bytes"], 9644);
  EXPECT_EQ(countOf(err_.text(), " stopped: "), 1u);
}

TEST_F(RecordingTest, EndSignalWhenIdleTouchesNothing) {
  ASSERT_EQ(start(3).result, json::object());
  ASSERT_TRUE(request("stop", {{"recordingId", 3}}).result);
  const std::string bytes = wav();
  const std::string log = err_.text();
  // stop cleared the sink and activeId_, so finishForExit finds nothing to finish or log.
  manager_->finishForExit();
  EXPECT_EQ(wav(), bytes);
  EXPECT_EQ(err_.text(), log);
}

TEST_F(RecordingTest, CancelLeavesAFileThatTookItsNameAndSaysSo) {
  ASSERT_EQ(start(4).result, json::object());
  system(480, 0.5f, 0.5f);
  flush();
  // The recording's file is moved away and another file takes its name. removeFile must then
  // report that the name is no longer its file.
  std::filesystem::rename(dir_ / "capture.wav", dir_ / "take.wav");
  std::ofstream(dir_ / "capture.wav") << "the user's file";
  EXPECT_EQ(request("cancel", {{"recordingId", 4}}).result, json::object());
  EXPECT_EQ(wav(), "the user's file");
  // The moved take is left in place.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "take.wav"));
  EXPECT_EQ(
      countOf(err_.text(), "pendrel: recording 4 cancelled: " + (dir_ / "capture.wav").string() +
                               " is no longer its file; nothing removed\n"),
      1u);
}

TEST_F(RecordingTest, MicrophoneLevelStatisticsAndPeaks) {
  const AudioObjectId desk = addMic("D1", "Desk Mic");
  hal_->setDefaultInput(desk);
  ASSERT_EQ(start(7).result, json::object());
  auto levelMic = [&] {
    return request("status", {{"recordingId", 7}}).result.value()["levelMic"].get<double>();
  };
  // A full-scale block, then silence: the level halves per callback.
  std::vector<float> full(480);
  // Alternating ±1 has rms 1, which is 0 dB. The mapping gives 60 / 57, above 1, and the level
  // reads 1.0.
  for (size_t i = 0; i < full.size(); ++i) full[i] = i % 2 ? -1.0f : 1.0f;
  hal_->deliverFloat(desk, full, 1);
  flush();
  EXPECT_EQ(levelMic(), 1.0);
  // Silent blocks contribute 0, so each callback halves the previous level: 1 → 0.5 → 0.25 →
  // 0.125.
  for (double expected : {0.5, 0.25, 0.125}) {
    mic(desk, 480, 0.0f);
    flush();
    EXPECT_EQ(levelMic(), expected);
  }
  const json r = request("stop", {{"recordingId", 7}}).result.value();
  // Four callbacks on channel 1: one full-scale block and three silent ones.
  EXPECT_EQ(r["mic_channels"][0]["buffers"], 4);
  EXPECT_EQ(r["mic_channels"][0]["peak"], 1.0);
  EXPECT_TRUE(err_.contains("[ch1=Desk Mic buffers=4 peak=1.0]"));

  // Silent blocks are counted but make no peak; a peak is widened from single precision.
  struct Case {
    float value;
    std::string text;
  };
  int64_t id = 30;
  // 1.52f is not exact in single precision. Widened to double it reads 1.5199999809265137, while
  // 0.0 prints as "0.0".
  for (const Case& c : {Case{0.0f, "0.0"}, Case{1.52f, "1.5199999809265137"}}) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(start(id).result, json::object());
    mic(desk, 100, c.value);
    // The negative block leaves the peak at c.value, so the peak follows magnitude.
    mic(desk, 100, -c.value);
    flush();
    const json s = request("stop", {{"recordingId", id}}).result.value();
    EXPECT_EQ(s["mic_channels"][0]["buffers"], 2);
    EXPECT_EQ(s["mic_channels"][0]["peak"], static_cast<double>(c.value));
    EXPECT_TRUE(err_.contains("[ch1=Desk Mic buffers=2 peak=" + c.text + "]"));
    ++id;
  }
}

TEST_F(RecordingTest, SwitchingTheMicrophone) {
  const AudioObjectId d1 = addMic("D1", "Desk Mic");
  const AudioObjectId d2 = addMic("D2", "Headset", 44100, 2);
  const AudioObjectId broken = addMic("BAD", "Broken");
  hal_->failIOProcStart(broken, -12);
  hal_->setDefaultInput(d1);
  ASSERT_EQ(start(7).result, json::object());
  mic(d1, 100, 0.25f);
  flush();

  // Nothing changes and nothing is logged: the same device, an unknown one, one that fails.
  const size_t callsBefore = hal_->procCalls().size();
  std::string before = err_.text();
  for (const char* uid : {"D1", "nope", ""}) {
    EXPECT_EQ(request("setInputDevice", {{"recordingId", 7}, {"deviceUID", uid}}).result,
              json::object());
  }
  EXPECT_EQ(hal_->procCalls().size(), callsBefore);
  EXPECT_EQ(err_.text(), before);
  EXPECT_EQ(request("setInputDevice", {{"recordingId", 7}, {"deviceUID", "BAD"}}).result,
            json::object());
  EXPECT_TRUE(err_.contains("pendrel: mic Broken [BAD] start failed (-12); skipping\n"));
  // The failed switch leaves D1's procedure as the only one started.
  EXPECT_EQ(hal_->startedProcCount(), 1u);
  mic(d1, 100, 0.25f);
  flush();

  EXPECT_EQ(request("setInputDevice", {{"recordingId", 7}, {"deviceUID", "D2"}}).result,
            json::object());
  EXPECT_TRUE(err_.contains("pendrel: recording 7 switched mic -> Headset [D2]\n"));
  const std::vector<std::string> calls = hal_->procCalls();
  // Make before break: the new device starts before the old one stops.
  ASSERT_GE(calls.size(), 4u);
  // The last four procedure calls show make before break: D2 is created and started before D1 is
  // stopped and destroyed.
  EXPECT_EQ(
      std::vector<std::string>(calls.end() - 4, calls.end()),
      (std::vector<std::string>{"create " + std::to_string(d2), "start " + std::to_string(d2),
                                "stop " + std::to_string(d1), "destroy " + std::to_string(d1)}));
  // 441 stereo frames at 44.1 kHz are 10 ms of audio.
  std::vector<float> stereo(2 * 441, 0.5f);
  hal_->deliverFloat(d2, stereo, 2);
  flush();
  const json r = request("stop", {{"recordingId", 7}}).result.value();
  ASSERT_EQ(r["mic_channels"].size(), 1u);
  EXPECT_EQ(r["mic_channels"][0]["uid"], "D2");
  EXPECT_EQ(r["mic_channels"][0]["channel"], 1);
  // Both devices feed channel 1, so their buffer counts add up on the one entry.
  EXPECT_EQ(r["mic_channels"][0]["buffers"], 3);  // two of D1, one of D2
  EXPECT_EQ(r["mic_channels"][0]["peak"], 0.25);  // the resampler holds D2's first block back
}

TEST_F(RecordingTest, MicrophoneSwitchedIntoAMonoRecordingIsMeteredNotWritten) {
  const AudioObjectId desk = addMic("D1", "Desk Mic");
  // No default input, so the writer is mono; the microphone added by the switch has no column to
  // write into.
  ASSERT_EQ(start(6).result, json::object());  // no default input: mono
  ASSERT_EQ(request("setInputDevice", {{"recordingId", 6}, {"deviceUID", "D1"}}).result,
            json::object());
  mic(desk, 480, 0.5f);
  flush();
  system(480, 0.25f, 0.25f);
  flush();
  // 0.5 maps to about 0.947, so the switched microphone is still metered.
  EXPECT_GT(request("status", {{"recordingId", 6}}).result.value()["levelMic"].get<double>(), 0.9);
  const json r = request("stop", {{"recordingId", 6}}).result.value();
  EXPECT_EQ(r["mic_channels"][0]["channel"], 1);
  // Statistics are kept for channel 1 even though the file has no such channel.
  EXPECT_EQ(r["mic_channels"][0]["buffers"], 1);
  // Only the system audio's 480 mono frames are written: 44 + 960.
  EXPECT_EQ(r["size_bytes"], 44 + 480 * 2);
  EXPECT_EQ(u16At(wav(), 22), 1);
}

TEST_F(RecordingTest, SystemBuffersThatAreNotAudioOfTheCurrentStreamChangeNothing) {
  ASSERT_EQ(start(1).result, json::object());
  // The first recording's stream exists only so that a block can come from a stream that is no
  // longer accepted.
  ASSERT_TRUE(request("stop", {{"recordingId", 1}}).result);
  ASSERT_EQ(start(2).result, json::object());
  system(480, 0.5f, 0.5f);
  flush();
  // 0.5 on both channels maps to about 0.947.
  const double level = request("status", {{"recordingId", 2}}).result.value()["levelSystem"];
  ASSERT_GT(level, 0.9);

  struct Case {
    std::string name;
    SimulatedAudioCapture::Delivery delivery;
    size_t age;
  };
  SimulatedAudioCapture::Delivery quiet;
  // 960 samples are 480 stereo frames of 0.001, which is -60 dB and would read as level 0 if any
  // such block were handled.
  quiet.samples = std::vector<float>(960, 0.001f);
  auto with = [&](auto change) {
    SimulatedAudioCapture::Delivery d = quiet;
    change(d);
    return d;
  };
  const Case cases[] = {
      {"screen type", with([](auto& d) { d.type = StreamOutputType::screen; }), 0},
      {"invalid buffer", with([](auto& d) { d.valid = false; }), 0},
      {"no description", with([](auto& d) { d.withDescription = false; }), 0},
      {"the previous recording's stream", quiet, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->deliver(c.delivery, c.age);
    flush();
    EXPECT_EQ(request("status", {{"recordingId", 2}}).result.value()["levelSystem"], level);
  }
  const json r = request("stop", {{"recordingId", 2}}).result.value();
  // Only the first 480 frames reached the file; every rejected block wrote nothing.
  EXPECT_EQ(r["size_bytes"], 44 + 480 * 2);
}

TEST_F(RecordingTest, StreamThatStopsOnItsOwnIsOnlyLogged) {
  ASSERT_EQ(start(3).result, json::object());
  system(480, 0.5f, 0.5f);
  flush();
  // The delegate's stop is only logged: the recording stays active.
  ASSERT_TRUE(capture_->stopWithError("Entity killed"));
  EXPECT_TRUE(err_.contains("pendrel: SCStream stopped: Entity killed\n"));
  EXPECT_EQ(manager_->activeRecording(), 3);
  // The 480 frames delivered before the stream stopped give 10 ms.
  EXPECT_EQ(request("stop", {{"recordingId", 3}}).result.value()["duration_ms"], 10);
}

TEST_F(RecordingTest, StallTimeIsNeverNegative) {
  const AudioObjectId desk = addMic("D1", "Desk Mic");
  hal_->setDefaultInput(desk);
  ASSERT_EQ(start(3).result, json::object());
  clock_.advanceMs(1000);
  mic(desk, 480, 0.1f);
  flush();
  // The last mic buffer now lies 0.4 s in the future; status clamps the difference at 0.
  clock_.advanceMs(-400);  // the system clock is set back
  EXPECT_EQ(request("status", {{"recordingId", 3}}).result.value()["micStalledMs"], 0);
  EXPECT_TRUE(request("stop", {{"recordingId", 3}}).result);
}

// Audio keeps arriving on the audio queue, from both microphones and the system stream, while the
// request thread starts, switches, reads, stops and cancels recordings. Run under ThreadSanitizer
// by scripts/sanitize.sh; here it checks that every stopped file is whole.
TEST_F(RecordingTest, AudioArrivesWhileRequestsRun) {
  const AudioObjectId d1 = addMic("D1", "Desk Mic");
  const AudioObjectId d2 = addMic("D2", "Headset", 44100, 2);
  hal_->setDefaultInput(d1);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    SimulatedAudioCapture::Delivery block;
    block.samples = std::vector<float>(2 * 480, 0.25f);
    while (!done) {
      capture_->deliver(block);
      mic(d1, 480, 0.5f);
      hal_->deliverFloat(d2, std::vector<float>(2 * 441, 0.1f), 2);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  // Forty recordings, each switched twice while blocks keep arriving from the feeder thread.
  for (int64_t id = 0; id < 40; ++id) {
    ASSERT_EQ(start(id).result, json::object());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    request("setInputDevice", {{"recordingId", id}, {"deviceUID", "D2"}});
    request("status", {{"recordingId", id}});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    request("setInputDevice", {{"recordingId", id}, {"deviceUID", "D1"}});
    // Every third recording (ids 2, 5, 8, …) is cancelled instead of stopped.
    if (id % 3 == 2) {
      EXPECT_EQ(request("cancel", {{"recordingId", id}}).result, json::object());
      continue;
    }
    const json r = request("stop", {{"recordingId", id}}).result.value();
    const std::string bytes = wav();
    // The reply's size matches the file on disk, and the header counts every data byte.
    ASSERT_EQ(r["size_bytes"], bytes.size());
    EXPECT_EQ(u32At(bytes, 40) + 44, bytes.size());
    // The data is whole 4-byte stereo 16-bit frames, so no frame was cut in half.
    EXPECT_EQ((bytes.size() - 44) % 4, 0u);
  }
  done = true;
  feeder.join();
  // A final flush lets queued deliveries finish before the fixture tears down.
  flush();
}

// An end signal's finalisation races a "stop" on the request thread while audio keeps arriving:
// whichever comes first, the file is whole and its stop line goes out exactly once. The parameter
// staggers the two by steps of 0.1 ms. Run under ThreadSanitizer by scripts/sanitize.sh.
class EndSignalRace : public RecordingTest, public ::testing::WithParamInterface<int> {};

TEST_P(EndSignalRace, StopAndEndSignalWhileAudioArrives) {
  ASSERT_EQ(start(7).result, json::object());
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    SimulatedAudioCapture::Delivery block;
    block.samples = std::vector<float>(2 * 480, 0.25f);
    while (!done) {
      capture_->deliver(block);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Blocks arrive for about 3 ms before the stop begins, so the file has data.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  std::thread stopper([&] { request("stop", {{"recordingId", 7}}); });
  // Parameters 0 to 19 delay finishForExit by 0 to 1.9 ms relative to the stop.
  std::this_thread::sleep_for(std::chrono::microseconds(100 * GetParam()));
  manager_->finishForExit();
  stopper.join();
  done = true;
  feeder.join();
  flush();
  const std::string bytes = wav();
  EXPECT_EQ(u32At(bytes, 40) + 44, bytes.size());
  // The stop line goes out exactly once, whether stop or finishForExit reaches finishRecording
  // first, because stopLoggedFor_ is checked under stopLogLock_.
  EXPECT_EQ(countOf(err_.text(), " stopped: "), 1u);
}

// Range(0, 20) makes twenty instances, with parameters 0 to 19.
INSTANTIATE_TEST_SUITE_P(Staggered, EndSignalRace, ::testing::Range(0, 20));

}  // namespace
}  // namespace pendrel
