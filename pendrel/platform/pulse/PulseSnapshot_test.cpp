// How a PulseAudio snapshot becomes audio objects: which clients are processes, which sources are
// devices, what counts as taking input, the default input device, and the ids.
#include "platform/pulse/PulseSnapshot.h"

#include <gtest/gtest.h>

namespace pendrel::pulse {
namespace {

AudioPropertyAddress global(uint32_t selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, 0};
}
AudioPropertyAddress input(uint32_t selector) {
  return {selector, kAudioObjectPropertyScopeInput, 0};
}

// A missing property gives a marker instead of a dereference; a value of another type makes
// std::get throw bad_variant_access.
uint32_t u32(const AudioObjectTable& t, AudioObjectId id, const AudioPropertyAddress& a) {
  const AudioPropertyValue* v = t.find(id, a);
  return v == nullptr ? 0xDEAD : std::get<uint32_t>(*v);
}
std::vector<uint32_t> ids(const AudioObjectTable& t, AudioObjectId id,
                          const AudioPropertyAddress& a) {
  const AudioPropertyValue* v = t.find(id, a);
  // A missing property becomes a one-element vector, so size checks fail instead of passing on an
  // empty list.
  return v == nullptr ? std::vector<uint32_t>{0xDEAD} : std::get<std::vector<uint32_t>>(*v);
}
std::optional<std::string> str(const AudioObjectTable& t, AudioObjectId id,
                               const AudioPropertyAddress& a) {
  const AudioPropertyValue* v = t.find(id, a);
  // A missing property and a present empty optional both come back as nullopt.
  return v == nullptr ? std::nullopt : std::get<std::optional<std::string>>(*v);
}

// A server with the mic "fakemic" at index 0, a null sink with its monitor, a recorder client
// pair of pid 100 (two clients), paplay (pid 200) and a module client without a pid.
Snapshot server() {
  Snapshot s;
  // Fields follow DeviceInfo: index, name, description, monitor, running, rate, channels, monitor
  // source. Source 1 monitors the sink, so only fakemic and sysout can become devices.
  s.sources = {{0, "fakemic", "Sine source", false, false, 44100, 1, ""},
               {1, "sysout.monitor", "Monitor of SystemOut", true, true, 48000, 2, ""}};
  s.sinks = {{0, "sysout", "SystemOut", false, true, 48000, 2, "sysout.monitor"}};
  // Clients 5 and 8 share pid 100 and client 6 has none, so the model makes two processes: pid 100
  // first, then pid 200.
  s.clients = {
      {5, 100, "pendrel"}, {6, std::nullopt, "module"}, {7, 200, "paplay"}, {8, 100, "pendrel"}};
  s.defaultSource = "fakemic";
  s.defaultSink = "sysout";
  return s;
}

TEST(PulseObjectModel, ProcessesAreDistinctClientPidsInFirstSeenOrder) {
  // Only pid 200 gets an identifier; pid 100's nullopt means no bundle property at all, as the
  // last check below expects.
  PulseObjectModel model([](int32_t pid) -> std::optional<std::string> {
    if (pid == 200) return "pacat";
    return std::nullopt;
  });
  AudioObjectTable t = model.build(server());
  const std::vector<uint32_t> processes =
      ids(t, kAudioObjectSystemObject, global(kAudioHardwarePropertyProcessObjectList));
  ASSERT_EQ(processes.size(), 2u);
  EXPECT_EQ(u32(t, processes[0], global(kAudioProcessPropertyPID)), 100u);
  EXPECT_EQ(u32(t, processes[1], global(kAudioProcessPropertyPID)), 200u);
  EXPECT_EQ(str(t, processes[1], global(kAudioProcessPropertyBundleID)), "pacat");
  EXPECT_EQ(t.find(processes[0], global(kAudioProcessPropertyBundleID)), nullptr);
  for (uint32_t id : processes) {
    EXPECT_GT(id, 1u);  // never "no object" or the system object
  }
}

TEST(PulseObjectModel, InputIsAnUncorkedRecordStreamOnARealSource) {
  struct Case {
    const char* name;
    std::vector<StreamInfo> sourceOutputs;
    std::vector<StreamInfo> sinkInputs;
    uint32_t input, output;
    size_t inputDevices;
  };
  // Streams are {index, client, source or sink index, corked}: client 7 is paplay, source 0 the
  // mic, source 1 the monitor, sink 0 sysout.
  const Case cases[] = {
      {"nothing", {}, {}, 0, 0, 0},
      {"records the mic", {{1, 7, 0, false}}, {}, 1, 0, 1},
      {"records the mic twice", {{1, 7, 0, false}, {2, 7, 0, false}}, {}, 1, 0, 2},
      {"corked record stream", {{1, 7, 0, true}}, {}, 0, 0, 0},
      {"records a monitor", {{1, 7, 1, false}}, {}, 0, 0, 0},
      {"module stream", {{1, std::nullopt, 0, false}}, {}, 0, 0, 0},
      {"plays", {}, {{1, 7, 0, false}}, 0, 1, 0},
      {"corked playback", {}, {{1, 7, 0, true}}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null lookup is allowed; the model then stores no bundle ids.
    PulseObjectModel model(nullptr);
    Snapshot s = server();
    s.sourceOutputs = c.sourceOutputs;
    s.sinkInputs = c.sinkInputs;
    AudioObjectTable t = model.build(s);
    // Index 1 is paplay, because pid 100's client 5 comes before client 7.
    const AudioObjectId paplay =
        ids(t, kAudioObjectSystemObject, global(kAudioHardwarePropertyProcessObjectList))[1];
    EXPECT_EQ(u32(t, paplay, global(kAudioProcessPropertyIsRunningInput)), c.input);
    EXPECT_EQ(u32(t, paplay, global(kAudioProcessPropertyIsRunningOutput)), c.output);
    const std::vector<uint32_t> devices = ids(t, paplay, input(kAudioProcessPropertyDevices));
    EXPECT_EQ(devices.size(), c.inputDevices);
    // Device 0 is fakemic, since sources come before sinks; every listed input device must be it.
    const AudioObjectId mic =
        ids(t, kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices))[0];
    for (uint32_t d : devices) EXPECT_EQ(d, mic);
  }
}

TEST(PulseObjectModel, DevicesAreRealSourcesThenSinksAndAMonitorIsNeverTheDefault) {
  PulseObjectModel model(nullptr);
  AudioObjectTable t = model.build(server());
  const std::vector<uint32_t> devices =
      ids(t, kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices));
  ASSERT_EQ(devices.size(), 2u);  // fakemic, sysout; never the monitor
  const AudioObjectId mic = devices[0], sink = devices[1];
  EXPECT_EQ(str(t, mic, global(kAudioDevicePropertyDeviceUID)), "fakemic");
  EXPECT_EQ(str(t, mic, global(kAudioObjectPropertyName)), "Sine source");
  EXPECT_EQ(str(t, sink, global(kAudioDevicePropertyDeviceUID)), "sysout");
  // Only sources have an input stream; the sink reports a count of 0.
  EXPECT_EQ(std::get<AudioItemCount>(*t.find(mic, input(kAudioDevicePropertyStreams))).count, 1u);
  EXPECT_EQ(std::get<AudioItemCount>(*t.find(sink, input(kAudioDevicePropertyStreams))).count, 0u);
  EXPECT_EQ(u32(t, sink, global(kAudioDevicePropertyDeviceIsRunningSomewhere)), 1u);
  // PulseAudio index 0 is still a real id.
  EXPECT_EQ(u32(t, kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultInputDevice)),
            mic);
  auto format = AudioFormat::fromStreamDescription(
      std::get<AudioStreamDescription>(*t.find(mic, input(kAudioDevicePropertyStreamFormat))));
  // The format is float32 at fakemic's own rate and channel count, interleaved.
  EXPECT_EQ(format, (AudioFormat{44100, 1, SampleType::float32, true}));
  EXPECT_EQ(t.find(sink, input(kAudioDevicePropertyStreamFormat)), nullptr);
  EXPECT_EQ(model.sourceName(mic), "fakemic");
  EXPECT_EQ(model.sourceName(sink), std::nullopt);

  struct Case {
    const char* name;
    const char* defaultSource;
  };
  // The same model is reused: a monitor's name, an empty name and a name no source has all leave
  // the default input at 0.
  for (const Case& c :
       {Case{"a monitor", "sysout.monitor"}, Case{"none", ""}, Case{"unknown", "gone"}}) {
    SCOPED_TRACE(c.name);
    Snapshot s = server();
    s.defaultSource = c.defaultSource;
    AudioObjectTable u = model.build(s);
    EXPECT_EQ(u32(u, kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultInputDevice)),
              0u);
  }
}

TEST(PulseObjectModel, IdsAreStableWhileTheObjectLivesAndNeverReused) {
  // All builds share one model, so ids carry over between them.
  PulseObjectModel model(nullptr);
  Snapshot s = server();
  AudioObjectTable first = model.build(s);
  const auto processesOf = [](const AudioObjectTable& t) {
    return ids(t, kAudioObjectSystemObject, global(kAudioHardwarePropertyProcessObjectList));
  };
  const auto devicesOf = [](const AudioObjectTable& t) {
    return ids(t, kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices));
  };
  // Indices change (a server restart): the ids stay, keyed by pid and device name.
  Snapshot restarted = s;
  // Only indices move; pids and names stay, and they are the keys.
  for (auto& c : restarted.clients) c.index += 100;
  restarted.sources[0].index = 9;
  AudioObjectTable second = model.build(restarted);
  EXPECT_EQ(processesOf(first), processesOf(second));
  EXPECT_EQ(devicesOf(first), devicesOf(second));

  // paplay leaves, then a process with the same pid comes back: a new id.
  Snapshot without = s;
  // Erases client 7, the only client of pid 200, so this build retires that process's id.
  without.clients.erase(without.clients.begin() + 2);
  // Its table is discarded; only the model's retirement matters here.
  model.build(without);
  // Pid 200 is seen again and gets a fresh id, while pid 100's id is kept throughout.
  AudioObjectTable back = model.build(s);
  EXPECT_EQ(processesOf(back)[0], processesOf(first)[0]);
  EXPECT_NE(processesOf(back)[1], processesOf(first)[1]);
  std::set<uint32_t> all;
  for (auto* t : {&first, &back}) {
    for (uint32_t id : processesOf(*t)) all.insert(id);
    for (uint32_t id : devicesOf(*t)) all.insert(id);
  }
  EXPECT_EQ(all.size(), 5u);  // 2 devices, 3 distinct process objects
  // The counter starts at 2, so no id is 0 or 1.
  EXPECT_EQ(all.count(0) + all.count(1), 0u);
}

TEST(PulseObjectModel, PidsAreDecimalNumbersAboveZero) {
  struct Case {
    const char* text;
    std::optional<int32_t> pid;
  };
  // "2147483648" is ten characters, so it passes the length limit and is rejected by the range
  // check; "0" falls below 1.
  const Case cases[] = {{"12", 12},           {"2147483647", 2147483647},  {"0", std::nullopt},
                        {"", std::nullopt},   {"-3", std::nullopt},        {"12a", std::nullopt},
                        {" 1", std::nullopt}, {"2147483648", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePid(c.text), c.pid);
  }
  // A null pointer is rejected before strlen is reached.
  EXPECT_EQ(parsePid(nullptr), std::nullopt);
}

}  // namespace
}  // namespace pendrel::pulse
