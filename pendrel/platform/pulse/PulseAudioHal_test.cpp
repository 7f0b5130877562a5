// PulseAudioHal against a real, private PulseAudio server (started with scripts/pulse.sh for this
// test program and stopped by its pid at the end): input procedures deliver the source's audio in
// the format 'sfmt' reports and stop for good; listener blocks run on their queue; an unreachable
// server makes reads and registrations fail.
#include "platform/pulse/PulseAudioHal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "SerialQueue.h"
#include "sidecar/testing/temp_dir.h"

namespace pendrel::pulse {
namespace {

using std::chrono::milliseconds;

sidecar::testing::TempDir* serverDir = nullptr;

class PulseServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    serverDir = new sidecar::testing::TempDir("pulse_hal_test");
    const std::string script = std::string(PENDREL_SOURCE_DIR) + "/scripts/pulse.sh";
    ASSERT_EQ(std::system((script + " start " + serverDir->str() + " >/dev/null").c_str()), 0);
    ::setenv("PULSE_SERVER", ("unix:" + serverDir->str() + "/native").c_str(), 1);
  }
  void TearDown() override {
    const std::string script = std::string(PENDREL_SOURCE_DIR) + "/scripts/pulse.sh";
    std::system((script + " stop " + serverDir->str()).c_str());
    delete serverDir;
  }
};

void pactl(const std::string& args) {
  ASSERT_EQ(std::system(("pactl " + args + " >/dev/null").c_str()), 0) << args;
}

std::vector<AudioObjectId> devices(AudioHal& hal) {
  std::vector<AudioObjectId> ids(16, 0);
  uint32_t size = 64;
  EXPECT_EQ(hal.AudioObjectGetPropertyData(kAudioObjectSystemObject,
                                           {kAudioHardwarePropertyDevices}, &size, ids.data()),
            0);
  ids.resize(size / 4);
  return ids;
}

std::string uid(AudioHal& hal, AudioObjectId device) {
  AudioStringRef ref;
  uint32_t size = sizeof ref;
  hal.AudioObjectGetPropertyData(device, {kAudioDevicePropertyDeviceUID}, &size, &ref);
  return ref ? *ref : "";
}

AudioObjectId deviceWithUid(AudioHal& hal, const std::string& wanted) {
  for (AudioObjectId d : devices(hal))
    if (uid(hal, d) == wanted) return d;
  return 0;
}

TEST(PulseAudioHal, AnInputProcedureDeliversTheSourceInItsFormatUntilStopped) {
  PulseAudioHal hal;
  SerialQueue audio("test.audio");
  const AudioObjectId mic = deviceWithUid(hal, "fakemic");
  ASSERT_NE(mic, 0u);
  AudioStreamDescription description;
  uint32_t size = sizeof description;
  ASSERT_EQ(hal.AudioObjectGetPropertyData(
                mic, {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput}, &size,
                &description),
            0);
  const auto format = AudioFormat::fromStreamDescription(description);
  ASSERT_EQ(format, (AudioFormat{44100, 1, SampleType::float32, true}));

  std::mutex mu;
  std::vector<float> samples;
  std::atomic<int> calls{0};
  std::atomic<bool> wrapped{true};
  AudioDeviceIOProcId proc = 0;
  ASSERT_EQ(hal.AudioDeviceCreateIOProcIDWithBlock(&proc, mic, audio,
                                                   [&](const AudioBufferList& input) {
                                                     auto pcm = PcmBuffer::wrapping(*format, input);
                                                     if (!pcm) wrapped = false;
                                                     if (!pcm) return;
                                                     std::lock_guard<std::mutex> guard(mu);
                                                     const float* f = pcm->floatChannelData(0);
                                                     samples.insert(samples.end(), f,
                                                                    f + pcm->frameLength());
                                                     ++calls;
                                                   }),
            0);
  ASSERT_NE(proc, 0u);
  ASSERT_EQ(hal.AudioDeviceStart(mic, proc), 0);
  // The sine source delivers in bursts of about 2 s of audio.
  const auto enough = [&] {
    std::lock_guard<std::mutex> guard(mu);
    return samples.size() >= 44100 / 2;
  };
  for (int i = 0; i < 150 && !enough(); ++i) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(hal.AudioDeviceStop(mic, proc), 0);
  const int atStop = calls;
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(calls, atStop);  // nothing after Stop returned
  EXPECT_TRUE(enough());
  EXPECT_TRUE(wrapped);
  {
    std::lock_guard<std::mutex> guard(mu);
    double sum = 0;
    int crossings = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      sum += double(samples[i]) * samples[i];
      if (i > 0 && samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
    }
    const double seconds = samples.size() / 44100.0;
    EXPECT_NEAR(std::sqrt(sum / samples.size()), 0.3536, 0.02);  // a 0.5 sine
    EXPECT_NEAR(crossings / seconds, 440, 15);
  }
  // Started again after a stop, it delivers again.
  ASSERT_EQ(hal.AudioDeviceStart(mic, proc), 0);
  for (int i = 0; i < 150 && calls == atStop; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GT(calls, atStop);
  EXPECT_EQ(hal.AudioDeviceDestroyIOProcID(mic, proc), 0);
  EXPECT_EQ(hal.AudioDeviceStart(mic, proc), kAudioErrBadProc);
}

TEST(PulseAudioHal, InputProceduresNeedALiveSource) {
  PulseAudioHal hal;
  SerialQueue audio("test.audio");
  AudioDeviceIOProcId proc = 0;
  const AudioObjectId sink = deviceWithUid(hal, "sysout");
  ASSERT_NE(sink, 0u);
  EXPECT_EQ(hal.AudioDeviceCreateIOProcIDWithBlock(&proc, sink, audio, [](auto&) {}),
            kAudioErrNoEntity);
  EXPECT_EQ(hal.AudioDeviceCreateIOProcIDWithBlock(&proc, 0, audio, [](auto&) {}),
            kAudioErrNoEntity);

  pactl("load-module module-null-source source_name=brief rate=48000 channels=1");
  const AudioObjectId brief = deviceWithUid(hal, "brief");
  ASSERT_NE(brief, 0u);
  ASSERT_EQ(hal.AudioDeviceCreateIOProcIDWithBlock(&proc, brief, audio, [](auto&) {}), 0);
  pactl("unload-module module-null-source");
  EXPECT_EQ(hal.AudioDeviceStart(brief, proc), kAudioErrNoEntity);  // gone: no other device
  EXPECT_EQ(hal.AudioDeviceDestroyIOProcID(brief, proc), 0);
  EXPECT_EQ(deviceWithUid(hal, "brief"), 0u);
}

TEST(PulseAudioHal, ListenerBlocksRunOnTheirQueueAfterAChange) {
  PulseAudioHal hal;
  SerialQueue monitor("test.monitor");
  std::atomic<int> runs{0};
  std::atomic<bool> onQueue{true};
  ASSERT_EQ(hal.AudioObjectAddPropertyListenerBlock(
                kAudioObjectSystemObject, {kAudioHardwarePropertyDevices}, monitor,
                [&](uint32_t, const AudioPropertyAddress*) {
                  if (!monitor.isCurrent() || PulseAudioHal::onMonitorLoopThread()) onQueue = false;
                  ++runs;
                }),
            0);
  EXPECT_EQ(hal.AudioObjectAddPropertyListenerBlock(12345, {kAudioProcessPropertyIsRunningInput},
                                                    monitor, [](auto, auto) {}),
            kAudioErrNoEntity);
  pactl("load-module module-null-source source_name=extra");
  for (int i = 0; i < 100 && runs == 0; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GE(runs, 1);
  const int added = runs;
  pactl("unload-module module-null-source");
  for (int i = 0; i < 100 && runs == added; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GT(runs, added);
  EXPECT_TRUE(onQueue);
}

TEST(PulseAudioHal, WithoutAServerReadsAndRegistrationsFail) {
  const std::string saved = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", ("unix:" + serverDir->str() + "/nothing-here").c_str(), 1);
  {
    PulseAudioHal hal;
    SerialQueue queue("test.none");
    uint32_t size = 0;
    EXPECT_LT(hal.AudioObjectGetPropertyDataSize(kAudioObjectSystemObject,
                                                 {kAudioHardwarePropertyProcessObjectList}, &size),
              0);
    EXPECT_LT(hal.AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject,
                                                      {kAudioHardwarePropertyProcessObjectList},
                                                      queue, [](auto, auto) {}),
              0);
  }
  ::setenv("PULSE_SERVER", saved.c_str(), 1);
}

}  // namespace
}  // namespace pendrel::pulse

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new pendrel::pulse::PulseServerEnvironment);
  return RUN_ALL_TESTS();
}
