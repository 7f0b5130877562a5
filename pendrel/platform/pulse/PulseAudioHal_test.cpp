// PulseAudioHal against a real, private PulseAudio server (started with scripts/pulse.sh for this
// test program and stopped by its pid at the end): input procedures deliver the source's audio in
// the format 'sfmt' reports and stop for good; listener blocks run on their queue; an unreachable
// server makes reads and registrations fail; a listing over many clients asks the server for
// one snapshot, not one per property read.
#include "platform/pulse/PulseAudioHal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Devices.h"
#include "SerialQueue.h"
#include "platform/pulse/PulseApps.h"
#include "sidecar/testing/temp_dir.h"

namespace pendrel::pulse {
namespace {

using std::chrono::milliseconds;

// Created in SetUp and deleted in TearDown; the server's socket lives in it, and WithoutAServer
// uses its path to name a socket that does not exist.
sidecar::testing::TempDir* serverDir = nullptr;

// Runs once around all tests: SetUp starts the server and points PULSE_SERVER at its socket, so
// every PulseAudioHal and pactl call below reaches this server rather than the user's.
class PulseServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    serverDir = new sidecar::testing::TempDir("pulse_hal_test");
    const std::string script = std::string(PENDREL_SOURCE_DIR) + "/scripts/pulse.sh";
    // A nonzero exit from the script fails SetUp; the script's output is discarded.
    ASSERT_EQ(std::system((script + " start " + serverDir->str() + " >/dev/null").c_str()), 0);
    ::setenv("PULSE_SERVER", ("unix:" + serverDir->str() + "/native").c_str(), 1);
  }
  void TearDown() override {
    const std::string script = std::string(PENDREL_SOURCE_DIR) + "/scripts/pulse.sh";
    // Stops the server while its directory still exists, since the script is given that directory.
    std::system((script + " stop " + serverDir->str()).c_str());
    delete serverDir;
  }
};

void pactl(const std::string& args) {
  // pactl inherits PULSE_SERVER and so talks to the test server; a nonzero exit fails the calling
  // test and shows the arguments.
  ASSERT_EQ(std::system(("pactl " + args + " >/dev/null").c_str()), 0) << args;
}

std::vector<AudioObjectId> devices(AudioHal& hal) {
  // Room for 16 ids: size goes in as 64 bytes (16 ids of 4 bytes) and comes back as the bytes
  // written, so 3 devices leave size 12 and 3 ids.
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
  // Reads the device's UID; an empty ref gives "".
  hal.AudioObjectGetPropertyData(device, {kAudioDevicePropertyDeviceUID}, &size, &ref);
  return ref ? *ref : "";
}

AudioObjectId deviceWithUid(AudioHal& hal, const std::string& wanted) {
  // Linear search of the current device list; 0 means no device has that UID, which the tests take
  // as absent.
  for (AudioObjectId d : devices(hal))
    if (uid(hal, d) == wanted) return d;
  return 0;
}

TEST(PulseAudioHal, AnInputProcedureDeliversTheSourceInItsFormatUntilStopped) {
  PulseAudioHal hal;
  SerialQueue audio("test.audio");
  // Expects the server to offer a source with UID fakemic, in 44100 Hz mono float32.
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
  // The block copies each buffer's samples under mu because it runs on a thread other than the
  // test's; wrapped turns false for any buffer that does not fit the reported format.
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
  // Waits at most 150 × 20 ms = 3 s for half a second of samples (22050).
  for (int i = 0; i < 150 && !enough(); ++i) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(hal.AudioDeviceStop(mic, proc), 0);
  // The call count when Stop returns is the baseline; 200 ms later it must not have grown.
  const int atStop = calls;
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(calls, atStop);  // nothing after Stop returned
  EXPECT_TRUE(enough());
  EXPECT_TRUE(wrapped);
  {
    std::lock_guard<std::mutex> guard(mu);
    double sum = 0;
    int crossings = 0;
    // RMS and upward zero crossings: a sine of amplitude 0.5 has RMS 0.5/√2 ≈ 0.3536, and a 440 Hz
    // tone crosses zero upward 440 times a second, so 22050 samples (0.5 s) should give about 220
    // crossings.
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
  // The same 3 s bound, this time waiting for any call past the count at Stop.
  for (int i = 0; i < 150 && calls == atStop; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GT(calls, atStop);
  EXPECT_EQ(hal.AudioDeviceDestroyIOProcID(mic, proc), 0);
  // Once destroyed, the id is unknown, so starting it is refused with kAudioErrBadProc.
  EXPECT_EQ(hal.AudioDeviceStart(mic, proc), kAudioErrBadProc);
}

TEST(PulseAudioHal, InputProceduresNeedALiveSource) {
  PulseAudioHal hal;
  SerialQueue audio("test.audio");
  AudioDeviceIOProcId proc = 0;
  // sysout is a sink, not a source, so it takes no input procedure; id 0 names no device at all.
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
  // The procedure outlives its source: Start then fails with kAudioErrNoEntity, but Destroy still
  // succeeds and the device is gone from the listing.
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
  // The block sets onQueue to false if it ever runs off the monitor queue or on M's loop thread.
  // Registering also gives scheduleRefresh a listener queue, without which subscription events
  // post no refresh.
  ASSERT_EQ(hal.AudioObjectAddPropertyListenerBlock(
                kAudioObjectSystemObject, {kAudioHardwarePropertyDevices}, monitor,
                [&](uint32_t, const AudioPropertyAddress*) {
                  if (!monitor.isCurrent() || PulseAudioHal::onMonitorLoopThread()) onQueue = false;
                  ++runs;
                }),
            0);
  // 12345 is expected to be no object in the current table, so the registration is refused with
  // kAudioErrNoEntity.
  EXPECT_EQ(hal.AudioObjectAddPropertyListenerBlock(12345, {kAudioProcessPropertyIsRunningInput},
                                                    monitor, [](auto, auto) {}),
            kAudioErrNoEntity);
  pactl("load-module module-null-source source_name=extra");
  // Waits at most 100 × 20 ms = 2 s for the change in the device list to reach the block.
  for (int i = 0; i < 100 && runs == 0; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GE(runs, 1);
  const int added = runs;
  pactl("unload-module module-null-source");
  for (int i = 0; i < 100 && runs == added; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GT(runs, added);
  EXPECT_TRUE(onQueue);
}

// Recording clients of the test server, one process each, ended by their pids. The server
// refuses a connection now and then when many arrive at once; restart() replaces the clients
// that ended so.
class Recorders {
 public:
  // Spawns count parecord clients named rec-0, rec-1 and so on, each recording fakemic into
  // /dev/null; a failed spawn leaves pid 0.
  explicit Recorders(int count) : pids_(size_t(count), 0) {
    for (size_t i = 0; i < pids_.size(); ++i) pids_[i] = spawn(i);
  }
  ~Recorders() {
    // Sends SIGTERM to every live client first, then reaps them all, so they end together instead
    // of one wait per kill.
    for (pid_t pid : pids_)
      if (pid > 0) ::kill(pid, SIGTERM);
    for (pid_t pid : pids_)
      if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  void restartEnded() {
    for (size_t i = 0; i < pids_.size(); ++i) {
      // A pid of 0 (the spawn failed), or one that waitpid with WNOHANG reports as ended (and so
      // reaps), is spawned again under the same index and name.
      if (pids_[i] <= 0 || ::waitpid(pids_[i], nullptr, WNOHANG) == pids_[i]) pids_[i] = spawn(i);
    }
  }

 private:
  static pid_t spawn(size_t i) {
    const std::string name = "--client-name=rec-" + std::to_string(i);
    const char* argv[] = {"parecord",   "--raw",     "--device=fakemic",
                          name.c_str(), "/dev/null", nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH, and environ passes PULSE_SERVER on to the client.
    if (posix_spawnp(&pid, "parecord", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      return 0;
    return pid;
  }
  std::vector<pid_t> pids_;
};

TEST(PulseAudioHal, AListingOverManyClientsTakesOneSnapshot) {
  constexpr int kClients = 40;
  PulseAudioHal hal;
  PulseRunningApps apps(hal);
  Recorders recorders(kClients);
  // Counts the listed processes named rec-* that use the mic with fakemic as their only input
  // device.
  const auto recording = [&] {
    size_t n = 0;
    for (const auto& p : enumerateAudioProcesses(hal, apps)) {
      if (p["name"].get<std::string>().rfind("rec-", 0) == 0 && p["usingMic"] == true &&
          p["inputDeviceUIDs"] == nlohmann::json::array({"fakemic"}))
        ++n;
    }
    return n;
  };
  // Waits at most 500 × 40 ms = 20 s for all 40 clients to be recording, replacing any the server
  // refused.
  for (int i = 0; i < 500 && recording() < size_t(kClients); ++i) {
    recorders.restartEnded();
    std::this_thread::sleep_for(milliseconds(40));
  }
  ASSERT_EQ(recording(), size_t(kClients));

  // Each listing begins as a request does: nothing changed, so it makes sure of the kept
  // snapshot with one small round trip; however many process objects it reads, it asks for one
  // new snapshot at most (only if an event came in the middle).
  const uint64_t before = hal.snapshotsTaken();
  hal.beginReading();
  const nlohmann::json processes = enumerateAudioProcesses(hal, apps);
  hal.beginReading();
  const nlohmann::json mics = callMicDevices(hal, static_cast<int32_t>(::getpid()));
  hal.beginReading();
  const nlohmann::json inputs = enumerateInputDevices(hal);
  // Three listings, each after a beginReading(): at most one new snapshot each, however many of
  // the 40 or more process objects they read.
  EXPECT_LE(hal.snapshotsTaken() - before, 3u);
  EXPECT_GE(processes.size(), size_t(kClients));
  EXPECT_EQ(mics, (nlohmann::json{{"deviceUIDs", {"fakemic"}}}));
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0]["uid"], "fakemic");
  EXPECT_EQ(inputs[0]["isRunningSomewhere"], true);
  std::set<std::string> names;
  for (const auto& p : processes) names.insert(p["name"].get<std::string>());
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(names.count("rec-" + std::to_string(i)), 1u) << i;
}

TEST(PulseAudioHal, AChangeOnTheServerIsReadAfterItsEvent) {
  PulseAudioHal hal;
  ASSERT_EQ(deviceWithUid(hal, "late"), 0u);
  pactl("load-module module-null-source source_name=late rate=48000 channels=1");
  AudioObjectId late = 0;
  // Polls for at most 2 s: the new source shows only once its event has marked the kept reading
  // out of date.
  for (int i = 0; i < 100 && late == 0; ++i) {
    late = deviceWithUid(hal, "late");
    if (late == 0) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_NE(late, 0u);
  // Reads between changes need no new snapshot.
  const uint64_t before = hal.snapshotsTaken();
  // 20 reads of the same property; the bound of 1 allows for one event arriving in the meantime.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(uid(hal, late), "late");
  EXPECT_LE(hal.snapshotsTaken() - before, 1u);
  // A read after beginReading() sees a change made before it at once, its event or not.
  pactl("unload-module module-null-source");
  // beginReading() makes the next read confirm the kept reading with a round trip to the server,
  // so the unload is seen even before its event arrives.
  hal.beginReading();
  EXPECT_EQ(deviceWithUid(hal, "late"), 0u);
  pactl("load-module module-null-source source_name=later rate=48000 channels=1");
  hal.beginReading();
  EXPECT_NE(deviceWithUid(hal, "later"), 0u);
  pactl("unload-module module-null-source");
}

TEST(PulseAudioHal, WithoutAServerReadsAndRegistrationsFail) {
  // Relies on SetUp having set PULSE_SERVER; the saved value is restored only after the block has
  // destroyed the HAL.
  const std::string saved = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", ("unix:" + serverDir->str() + "/nothing-here").c_str(), 1);
  {
    // Construction succeeds with no server, because connecting is tried again at each use; each
    // read or registration then returns a negative status.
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
