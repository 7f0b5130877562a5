// The listings, the device lookup and label over the simulated audio layer (the cases a real
// sound server cannot produce), and the audio-process monitor on a virtual clock: coalescing, the
// poll, failed registrations.
#include "Devices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include "Recorder.h"
#include "platform/Platform.h"
#include "platform/simulated/SimulatedApps.h"
#include "platform/simulated/SimulatedAudioHal.h"
#include "platform/simulated/SimulatedObjects.h"
#include "sidecar/reply.h"
#include "sidecar/testing/fakes.h"
#include "sidecar/testing/stderr_capture.h"
#include "sidecar/testing/temp_dir.h"

namespace pendrel {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// The test's own process id, given to processes that the code under test must treat as its own:
// `callMicDevices` skips such a process, while the monitor still attaches a listener to it and
// counts it.
const int32_t kOwnPid = static_cast<int32_t>(::getpid());

// Each test builds its own simulated HAL and running-applications table, so no devices, processes
// or injected failures carry over from one test to the next.
struct Layer {
  SimulatedAudioHal hal;
  SimulatedRunningApps apps;
};

// The expected array below shows the rules. Entries come out in the order the processes were
// added. The name is taken from the application's localized name, else from the HAL bundle id. A
// process with neither name nor bundle id is dropped. pid 0 is kept, and the same pid may appear
// twice.
TEST(Listings, ProcessEntriesTakeTheirNameFromTheApplicationElseTheBundleId) {
  Layer l;
  const AudioObjectId mic = l.hal.addDevice(dev([&](auto& x) {
    x.uid = "D1";
    x.name = "Desk Mic";
  }));
  l.apps.set({.pid = 500, .localizedName = "Zoom", .bundleIdentifier = "zoom"});
  // The application is known but has no name and an empty bundle identifier, so the entry's name
  // falls back to the HAL's bundle id "nameless".
  l.apps.set({.pid = 501, .localizedName = std::nullopt, .bundleIdentifier = ""});
  l.hal.addProcess(proc([&](auto& x) {
    x.pid = 500;
    x.input = true;
    x.bundleId = "zoom.bin";
    // Listing the mic twice checks that `inputDeviceUIDs` keeps duplicates, as the expected
    // ["D1","D1"] shows.
    x.inputDevices = {mic, mic};
  }));
  l.hal.addProcess(proc([&](auto& x) {
    x.pid = 0;
    x.output = true;
    x.bundleId = "coreaudiod";
  }));  // pid unreadable
  l.hal.addProcess(proc([&](auto& x) {
    x.pid = 501;
    x.bundleId = "nameless";
  }));                                                    // application without a name
  l.hal.addProcess(proc([&](auto& x) { x.pid = 502; }));  // neither name nor bundle id: left out
  // In the expected output, this entry has no "bundleId" key at all rather than an empty one, and
  // it still takes "Zoom" from the application with pid 500.
  l.hal.addProcess(proc([&](auto& x) { x.pid = 500; }));  // same application, no bundle id
  // The results are compared as whole JSON values, so the order of entries and any absent keys are
  // part of what is checked.
  json got = enumerateAudioProcesses(l.hal, l.apps);
  json want = json::parse(R"([
    {"pid":500,"name":"Zoom","usingMic":true,"playing":false,"inputDeviceUIDs":["D1","D1"],
     "bundleId":"zoom.bin"},
    {"pid":0,"name":"coreaudiod","usingMic":false,"playing":true,"inputDeviceUIDs":[],
     "bundleId":"coreaudiod"},
    {"pid":501,"name":"nameless","usingMic":false,"playing":false,"inputDeviceUIDs":[],
     "bundleId":"nameless"},
    {"pid":500,"name":"Zoom","usingMic":false,"playing":false,"inputDeviceUIDs":[]}
  ])");
  EXPECT_EQ(got, want);
}

TEST(Listings, FailedAndShrunkenReadsGiveEmptyListsOrAreSkipped) {
  Layer l;
  // The device still counts as an input device, and its label shows its UID because it has no
  // name.
  const AudioObjectId mic =
      l.hal.addDevice(dev([&](auto& x) { x.uid = "D1"; }));  // no name: the UID stands in
  const AudioObjectId sink = l.hal.addDevice(dev([&](auto& x) {
    x.uid = "S1";
    x.name = "Speakers";
    x.input = false;
  }));
  // A device whose UID cannot be given does not appear in the input-device list at all.
  l.hal.addDevice(dev([&](auto& x) { x.name = "No UID"; }));
  // The failures injected below on `dead` (its stream size and its UID) keep it out of both the
  // input-device list and the process's device UIDs.
  const AudioObjectId dead = l.hal.addDevice(dev([&](auto& x) { x.uid = "D2"; }));
  const AudioObjectId zoom = l.hal.addProcess(proc([&](auto& x) {
    x.pid = 500;
    x.input = true;
    x.bundleId = "zoom";
    x.inputDevices = {mic, sink, dead};
  }));
  l.hal.addProcess(proc([&](auto& x) {
    x.pid = 600;
    x.bundleId = "other";
  }));
  l.hal.setDefaultInput(mic);
  l.hal.failSize(dead, kAudioDevicePropertyStreams, kAudioErrNoEntity);
  l.hal.failData(dead, kAudioDevicePropertyDeviceUID, kAudioErrNoEntity);

  // Only D1 is left. `sink` is not an input, the UID-less device and `dead` are skipped, and D1 is
  // the default input.
  EXPECT_EQ(enumerateInputDevices(l.hal), json::parse(R"([
    {"uid":"D1","name":"D1","isDefault":true,"isRunningSomewhere":false}])"));
  // A device in the process's list without a UID is skipped; a sink's UID is not.
  EXPECT_EQ(_processInputDeviceUIDs(l.hal, zoom), (std::vector<std::string>{"D1", "S1"}));

  // The list shrinks between the size and the data read: the zeros read as failing objects.
  l.hal.shrinkNextData(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, 1);
  // There are two processes, but the next list read is shrunk to one entry, so only "zoom" is
  // listed and "other" is silently dropped.
  json processes = enumerateAudioProcesses(l.hal, l.apps);
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0]["bundleId"], "zoom");
  // The same shrink to zero on the device list gives an empty array, not an error.
  l.hal.shrinkNextData(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 0);
  EXPECT_EQ(enumerateInputDevices(l.hal), json::array());

  // Each case fails either the size read or the data read of one system-wide list with status -6,
  // and expects an empty array from the matching listing.
  struct Failure {
    const char* name;
    bool size;
    uint32_t selector;
  };
  for (const Failure& f : {Failure{"size of prs#", true, kAudioHardwarePropertyProcessObjectList},
                           Failure{"data of prs#", false, kAudioHardwarePropertyProcessObjectList},
                           Failure{"size of dev#", true, kAudioHardwarePropertyDevices},
                           Failure{"data of dev#", false, kAudioHardwarePropertyDevices}}) {
    SCOPED_TRACE(f.name);
    if (f.size)
      l.hal.failSize(kAudioObjectSystemObject, f.selector, -6);
    else
      l.hal.failData(kAudioObjectSystemObject, f.selector, -6);
    const bool processList = f.selector == kAudioHardwarePropertyProcessObjectList;
    EXPECT_EQ(processList ? enumerateAudioProcesses(l.hal, l.apps) : enumerateInputDevices(l.hal),
              json::array());
    // Setting status 0 on both reads is what the simulated HAL takes as no failure, so each case
    // tests its own failure alone.
    l.hal.failSize(kAudioObjectSystemObject, f.selector, 0);
    l.hal.failData(kAudioObjectSystemObject, f.selector, 0);
  }
}

// Device C is in use only by the own process and by process 702, which is not taking input, so C
// is left out. A, used by two processes, appears once.
TEST(Listings, CallMicDevicesSkipsTheOwnProcessAndDeduplicates) {
  Layer l;
  const AudioObjectId a = l.hal.addDevice(dev([&](auto& x) { x.uid = "A"; }));
  const AudioObjectId b = l.hal.addDevice(dev([&](auto& x) { x.uid = "B"; }));
  const AudioObjectId c = l.hal.addDevice(dev([&](auto& x) { x.uid = "C"; }));
  l.hal.addProcess(proc([&](auto& x) {
    x.pid = kOwnPid;
    x.input = true;
    x.inputDevices = {c};
  }));
  l.hal.addProcess(proc([&](auto& x) {
    x.pid = 700;
    x.input = true;
    x.inputDevices = {a};
  }));
  l.hal.addProcess(proc([&](auto& x) {
    x.pid = 701;
    x.input = true;
    x.inputDevices = {a, b};
  }));
  l.hal.addProcess(proc([&](auto& x) {
    x.pid = 702;
    x.input = false;
    x.inputDevices = {c};
  }));  // not taking input now
  json got = callMicDevices(l.hal, kOwnPid);
  std::vector<std::string> uids = got["deviceUIDs"];
  // The order of the UIDs is not part of the contract, so they are sorted before comparing.
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(uids, (std::vector<std::string>{"A", "B"}));
  // The result object holds the single key "deviceUIDs" and nothing else.
  EXPECT_EQ(got.size(), 1u);
}

// The lookup by UID is exact and case-sensitive. With two devices sharing UID "D1", it gives the
// first one added (`mic`, not `twin`). The output-only device "S1" is not found. The label has the
// form "name [uid]", with "unknown" and "?" standing in for a part that cannot be read.
TEST(Listings, DeviceLookupAndLabel) {
  Layer l;
  const AudioObjectId sink = l.hal.addDevice(dev([&](auto& x) {
    x.uid = "S1";
    x.name = "Speakers";
    x.input = false;
  }));
  const AudioObjectId mic = l.hal.addDevice(dev([&](auto& x) {
    x.uid = "D1";
    x.name = "Desk Mic";
  }));
  const AudioObjectId twin = l.hal.addDevice(dev([&](auto& x) {
    x.uid = "D1";
    x.name = "Second";
  }));
  // A device with neither name nor UID is set up, to show both fallbacks in one label.
  const AudioObjectId bare = l.hal.addDevice(dev([](auto&) {}));
  struct Case {
    const char* uid;
    std::optional<AudioObjectId> device;
  };
  for (const Case& c : {Case{"D1", mic}, Case{"S1", std::nullopt}, Case{"", std::nullopt},
                        Case{"d1", std::nullopt}, Case{"D1 ", std::nullopt}}) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(_caDeviceID(l.hal, c.uid), c.device);
  }
  EXPECT_EQ(deviceLabel(l.hal, mic), "Desk Mic [D1]");
  EXPECT_EQ(deviceLabel(l.hal, twin), "Second [D1]");
  EXPECT_EQ(deviceLabel(l.hal, bare), "unknown [?]");
  EXPECT_EQ(deviceLabel(l.hal, sink), "Speakers [S1]");
  // Device id 0 means the default input device; with no default set, both parts of the label fall
  // back.
  EXPECT_EQ(deviceLabel(l.hal, 0), "unknown [?]");  // no default device
  EXPECT_EQ(deviceLabel(l.hal, 4242), "unknown [?]");
  l.hal.setDefaultInput(mic);
  // Once `mic` is the default, id 0 resolves to it.
  EXPECT_EQ(deviceLabel(l.hal, 0), "Desk Mic [D1]");
  // A string read that fails still hands its reference to the caller (leak-checked under ASan).
  l.hal.update([&](AudioObjectTable& t) {
    // The name now reads as an empty string, so only the name falls back to "unknown" while the
    // UID is still shown.
    t.set(mic, {kAudioObjectPropertyName}, std::optional<std::string>(""));
  });
  EXPECT_EQ(deviceLabel(l.hal, mic), "unknown [D1]");
}

// --- The monitor, on a virtual clock.

// A manager over the simulated layer with its event lines going to a file.
class Monitor : public ::testing::Test {
 protected:
  // `hal_` is a non-owning pointer to the HAL that `platform_` owns, so tests can drive it after
  // ownership has passed. Replies go to a file in the temporary directory so that event lines can
  // be counted.
  Monitor() {
    platform_.audio = std::unique_ptr<AudioHal>(hal_ = new SimulatedAudioHal);
    platform_.runningApps = std::make_unique<SimulatedRunningApps>();
    platform_.micPermission = std::make_unique<SimulatedMicPermission>();
    // The file is truncated once here; `O_APPEND` makes each reply line add to the end.
    fd_ = ::open((dir_ / "out").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    sidecar::setReplyFd(fd_);
  }
  // The manager is destroyed first, so that it is gone before replies go back to stdout and the
  // file descriptor is closed.
  ~Monitor() override {
    manager_.reset();
    sidecar::setReplyFd(1);
    ::close(fd_);
  }

  // The manager is made here, not in the constructor, so that each test can seed the HAL before
  // monitoring starts. `CreatingTheManagerStartsNothing` makes it without calling start.
  void start() {
    manager_ = std::make_unique<RecorderManager>(platform_, clock_, queueClock_);
    manager_->startAudioProcessMonitoring();
  }
  // Lets the monitor queue run everything that is due now.
  void settle() {
    // Three passes let work that one pass schedules also run within the same settle.
    for (int i = 0; i < 3; ++i) hal_->syncListenerQueues();
  }
  // Moves the virtual time on in steps of `step`, letting due work run after each.
  void advance(milliseconds d, milliseconds step = milliseconds(10)) {
    // The last step is cut short to fit. For example, `advance(69ms)` moves the clock by six steps
    // of 10 ms, then one of 9 ms, settling after each step.
    for (milliseconds done{0}; done < d; done += step) {
      queueClock_.advance(std::min(step, d - done));
      settle();
    }
  }
  // Besides counting events, this checks that every line in the reply file is an event line, so no
  // other reply was written.
  size_t events() {
    const std::string out = sidecar::testing::readFile((dir_ / "out").string());
    size_t n = 0;
    for (size_t at = out.find("audioProcessesChanged"); at != std::string::npos;
         at = out.find("audioProcessesChanged", at + 1))
      ++n;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(n));
    return n;
  }
  // The captured stderr is split into lines; any text after the last newline is not returned.
  std::vector<std::string> log() {
    std::vector<std::string> lines;
    std::string text = err_.text();
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

  // `dir_` is declared first so that it exists before `err_` and the reply file are created in it,
  // and it is destroyed after them.
  sidecar::testing::TempDir dir_{"monitor_test"};
  sidecar::testing::StderrCapture err_{(dir_ / "err").string()};
  int fd_ = -1;
  Platform platform_;
  SimulatedAudioHal* hal_ = nullptr;
  sidecar::testing::FakeClock clock_;
  // This clock times the monitor's queued work; `advance` moves it. `clock_` is only handed to the
  // manager.
  VirtualQueueClock queueClock_;
  std::unique_ptr<RecorderManager> manager_;
};

// Changes that come within 0.15 s of the first one are merged into one event, which is emitted
// 0.15 s after that first change.
TEST_F(Monitor, NotificationsWithinTheDelayMergeIntoOneEvent) {
  const AudioObjectId p = hal_->addProcess(proc([&](auto& x) {
    x.pid = 500;
    x.bundleId = "zoom";
  }));
  start();
  settle();
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "pendrel: process-list listener registered: yes",
                       "pendrel: attached input listener to 1 new audio process(es) (1 watched)"}));
  // The input flag is toggled on, off, on, off, on, one change every 20 ms, so the five changes
  // span 80 ms; 80 + 69 = 149 ms gives no event yet.
  for (int i = 0; i < 5; ++i) {  // five changes within 0.1 s
    hal_->setProcessInput(p, i % 2 == 0);
    settle();
    if (i < 4) advance(milliseconds(20));
  }
  advance(milliseconds(69));  // 0.149 s after the first
  EXPECT_EQ(events(), 0u);
  advance(milliseconds(1));
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(log().back(), "pendrel: emitting event audioProcessesChanged");
  // This change comes after the merged event was emitted, so it starts a new 0.15 s window of its
  // own.
  hal_->setProcessInput(p, false);  // after the flag cleared: a new event
  settle();
  advance(milliseconds(150));
  EXPECT_EQ(events(), 2u);
  advance(milliseconds(1500));  // the poll at 2 s: the input set is empty, as at the start
  EXPECT_EQ(events(), 2u);
}

// A process that is already taking input when monitoring starts does not raise a listener event.
// The test expects an event only in the window from 2.14 s to 2.15 s, and later polls that see the
// same set raise nothing.
TEST_F(Monitor, AProcessTakingInputAtStartGivesAnEventFromThePollOnly) {
  hal_->addProcess(proc([&](auto& x) {
    x.pid = kOwnPid;
    x.bundleId = "pendrel";
  }));
  hal_->addProcess(proc([&](auto& x) {
    x.pid = 500;
    x.input = true;
    x.bundleId = "zoom";
  }));
  start();
  settle();
  // The own process is counted among the watched processes too.
  EXPECT_EQ(log()[1], "pendrel: attached input listener to 2 new audio process(es) (2 watched)");
  advance(milliseconds(2140));
  EXPECT_EQ(events(), 0u);
  advance(milliseconds(10));
  EXPECT_EQ(events(), 1u);
  advance(milliseconds(4000));  // later polls see the same set
  EXPECT_EQ(events(), 1u);
}

// Playback changes, device changes, default-device changes and renames are not triggers. A new
// process raises one event, a change in a process's input raises one, and a poll that sees a
// changed input set raises one.
TEST_F(Monitor, TriggersAndNonTriggers) {
  const AudioObjectId p = hal_->addProcess(proc([&](auto& x) {
    x.pid = 500;
    x.bundleId = "zoom";
  }));
  const AudioObjectId mic = hal_->addDevice(dev([&](auto& x) { x.uid = "D1"; }));
  start();
  settle();
  // Playback, devices, the default device, names: no event, also not at the polls.
  hal_->setProcessOutput(p, true);
  hal_->setDefaultInput(mic);
  hal_->addDevice(dev([&](auto& x) { x.uid = "D2"; }));
  hal_->update([&](AudioObjectTable& t) {
    t.set(p, {kAudioProcessPropertyBundleID}, std::optional<std::string>("renamed"));
    t.set(mic, {kAudioObjectPropertyName}, std::optional<std::string>("Mic"));
  });
  advance(milliseconds(4200));
  EXPECT_EQ(events(), 0u);
  // A new process: one event after its listener is attached.
  const AudioObjectId q = hal_->addProcess(proc([&](auto& x) {
    x.pid = 501;
    x.bundleId = "new";
  }));
  advance(milliseconds(160));
  EXPECT_EQ(events(), 1u);
  // The last line is the emit message, so the line before it is the one for the attach.
  EXPECT_EQ(log().end()[-2],
            "pendrel: attached input listener to 1 new audio process(es) (2 watched)");
  // The new process takes input: its listener, then the next poll (at 6 s).
  hal_->setProcessInput(q, true);
  advance(milliseconds(160));
  EXPECT_EQ(events(), 2u);
  advance(milliseconds(1800));  // 6.32 s
  // Here the poll raises a second event for the same input change that the listener already
  // reported.
  EXPECT_EQ(events(), 3u);
  // The list cannot be read any more (the server went away): the poll sees an empty set, once.
  hal_->failSize(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, -6);
  advance(milliseconds(2000));
  // The unreadable list gives an empty set, which differs from the last one, so one event is
  // raised; later polls see the same empty set and raise nothing.
  EXPECT_EQ(events(), 4u);
  advance(milliseconds(4000));
  EXPECT_EQ(events(), 4u);
}

// When the process-list listener fails to register, new processes are picked up only by the poll,
// which attaches their listeners without an event.
TEST_F(Monitor, WithoutTheListListenerInputChangesStillRaiseEventsButNewProcessesDoNot) {
  hal_->failListener(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, -6);
  start();
  settle();
  EXPECT_EQ(log(),
            (std::vector<std::string>{"pendrel: process-list listener registered: FAILED(-6)"}));
  const AudioObjectId p = hal_->addProcess(proc([&](auto& x) {
    x.pid = 500;
    x.bundleId = "zoom";
  }));
  advance(milliseconds(2100));  // the poll attaches its listener; no event
  EXPECT_EQ(events(), 0u);
  EXPECT_EQ(log().back(),
            "pendrel: attached input listener to 1 new audio process(es) (1 watched)");
  hal_->setProcessInput(p, true);
  advance(milliseconds(160));
  EXPECT_EQ(events(), 1u);
}

TEST_F(Monitor, AFailedProcessRegistrationIsRetriedSilentlyByTheNextPoll) {
  const AudioObjectId p = hal_->addProcess(proc([&](auto& x) {
    x.pid = 500;
    x.bundleId = "zoom";
  }));
  hal_->addProcess(proc([&](auto& x) {
    x.pid = 501;
    x.bundleId = "other";
  }));
  // The last argument makes only one registration fail; the poll retries it, and that retry then
  // succeeds.
  hal_->failListener(p, kAudioProcessPropertyIsRunningInput, kAudioErrNoEntity, 1);
  start();
  settle();
  EXPECT_EQ(log().back(),
            "pendrel: attached input listener to 1 new audio process(es) (1 watched)");
  advance(milliseconds(2000));
  EXPECT_EQ(log().back(),
            "pendrel: attached input listener to 1 new audio process(es) (2 watched)");
  // There are three listeners in all: the one on the process list and one on each process. The
  // retry adds none twice.
  EXPECT_EQ(hal_->listenerCount(), 3u);  // the list, then each process once
  hal_->setProcessInput(p, true);
  advance(milliseconds(160));
  EXPECT_EQ(events(), 1u);
}

// The list read is shrunk to one entry, so the slot that reads as zero gets no listener. The poll
// later attaches the process that was missed.
TEST_F(Monitor, ListenersOnAShrunkenListsZeroAreNotKept) {
  hal_->addProcess(proc([&](auto& x) {
    x.pid = 500;
    x.bundleId = "zoom";
  }));
  hal_->addProcess(proc([&](auto& x) {
    x.pid = 501;
    x.bundleId = "other";
  }));
  hal_->shrinkNextData(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, 1);
  start();
  settle();
  EXPECT_EQ(log().back(),
            "pendrel: attached input listener to 1 new audio process(es) (1 watched)");
  advance(milliseconds(2000));
  EXPECT_EQ(log().back(),
            "pendrel: attached input listener to 1 new audio process(es) (2 watched)");
}

// A second start is a no-op: no extra listeners are registered and no more lines are logged.
TEST_F(Monitor, StartingTwiceRegistersAndLogsNothingMore) {
  hal_->addProcess(proc([&](auto& x) {
    x.pid = 500;
    x.bundleId = "zoom";
  }));
  start();
  settle();
  const size_t listeners = hal_->listenerCount();
  const size_t lines = log().size();
  manager_->startAudioProcessMonitoring();
  settle();
  EXPECT_EQ(hal_->listenerCount(), listeners);
  EXPECT_EQ(log().size(), lines);
}

// Ten seconds of queue time pass after construction alone, and still no listener, event or log
// line appears.
TEST_F(Monitor, CreatingTheManagerStartsNothing) {
  hal_->addProcess(proc([&](auto& x) {
    x.pid = 500;
    x.input = true;
    x.bundleId = "zoom";
  }));
  manager_ = std::make_unique<RecorderManager>(platform_, clock_, queueClock_);
  queueClock_.advance(milliseconds(10000));
  EXPECT_EQ(hal_->listenerCount(), 0u);
  EXPECT_EQ(events(), 0u);
  EXPECT_TRUE(log().empty());
}

}  // namespace
}  // namespace pendrel
