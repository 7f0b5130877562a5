/*
 * Turns a Snapshot into an AudioObjectTable while keeping object ids across calls. Each object has
 * a string key naming its kind and its PulseAudio identity. idFor maps a key to an id, handing out
 * a fresh one from a counter the first time, and keeps the reverse map that sourceName reads.
 * build records every key it meets in a live set; after filling the table it drops every id whose
 * key was not met, along with its cached bundle id, so a returning key gets a new id.
 */
#include "platform/pulse/PulseSnapshot.h"

#include <climits>
#include <cstring>

namespace pendrel::pulse {

namespace {

AudioPropertyAddress global(uint32_t selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

AudioPropertyAddress input(uint32_t selector) {
  return {selector, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};
}

std::string processKey(int32_t pid) {
  // Kind prefixes keep a source and a sink with the same name, or a pid, from sharing an id: the
  // sink "sysout" is "sink:sysout".
  return "process:" + std::to_string(pid);
}

std::string sourceKey(const std::string& name) {
  return "source:" + name;
}

std::string sinkKey(const std::string& name) {
  return "sink:" + name;
}

}  // namespace

std::optional<int32_t> parsePid(const char* text) {
  // Ten characters at most keeps the accumulated value below 10^10, well inside int64_t, so the
  // loop cannot overflow. The range check then rejects 0 and values such as 2147483648. Leading
  // zeros pass: "007" gives 7.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 10) return std::nullopt;
  int64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + (*p - '0');
  }
  if (v < 1 || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

PulseObjectModel::PulseObjectModel(
    std::function<std::optional<std::string>(int32_t pid)> bundleIdOf)
    : bundleIdOf_(std::move(bundleIdOf)) {}

AudioObjectId PulseObjectModel::idFor(const std::string& key) {
  // A key met before returns the same id; a new key takes next_ and is recorded in both
  // directions.
  auto it = ids_.find(key);
  if (it != ids_.end()) return it->second;
  const AudioObjectId id = next_++;
  ids_[key] = id;
  keys_[id] = key;
  return id;
}

std::optional<std::string> PulseObjectModel::sourceName(AudioObjectId device) const {
  auto it = keys_.find(device);
  // rfind at position 0 is a prefix test, and substr(7) strips "source:". Sink, process and
  // retired ids all give nullopt.
  if (it == keys_.end() || it->second.rfind("source:", 0) != 0) return std::nullopt;
  return it->second.substr(7);
}

AudioObjectTable PulseObjectModel::build(const Snapshot& s) {
  AudioObjectTable t;
  std::set<std::string> live;

  // Devices: sources that are not monitors, then sinks.
  std::map<uint32_t, const DeviceInfo*> sourceByIndex;
  std::map<uint32_t, AudioObjectId> sourceIdByIndex;
  std::vector<uint32_t> devices;
  // Stays unknown when the default source is a monitor, empty or absent, because only non-monitor
  // sources reach addDevice.
  AudioObjectId defaultInput = kAudioObjectUnknown;
  auto addDevice = [&](const DeviceInfo& d, bool isSource) {
    const std::string key = isSource ? sourceKey(d.name) : sinkKey(d.name);
    const AudioObjectId id = idFor(key);
    live.insert(key);
    devices.push_back(id);
    t.set(id, global(kAudioDevicePropertyDeviceUID), std::optional<std::string>(d.name));
    if (!d.description.empty())
      t.set(id, global(kAudioObjectPropertyName), std::optional<std::string>(d.description));
    t.set(id, global(kAudioDevicePropertyDeviceIsRunningSomewhere), uint32_t{d.running ? 1u : 0u});
    t.set(id, input(kAudioDevicePropertyStreams), AudioItemCount{isSource ? 1u : 0u});
    if (isSource) {
      // Input procedures read float32 at the source's own rate and channel count, interleaved;
      // the server converts, so this format holds for the stream's whole life.
      AudioFormat f{static_cast<double>(d.rate), d.channels, SampleType::float32, true};
      t.set(id, input(kAudioDevicePropertyStreamFormat), f.streamDescription());
      sourceIdByIndex[d.index] = id;
      if (d.name == s.defaultSource) defaultInput = id;
    }
    return id;
  };
  // sourceByIndex takes monitors too, so a record stream on a monitor is still found and then
  // rejected below.
  for (const DeviceInfo& d : s.sources) {
    sourceByIndex[d.index] = &d;
    if (!d.monitor) addDevice(d, true);
  }
  for (const DeviceInfo& d : s.sinks) addDevice(d, false);

  // Processes: one per distinct client pid, in the order of each pid's first client.
  std::map<uint32_t, int32_t> pidOfClient;
  std::vector<int32_t> pids;
  std::map<int32_t, AudioObjectId> idOfPid;
  for (const ClientInfo& c : s.clients) {
    // Clients without a pid are not in pidOfClient, so their streams count for no process.
    if (!c.pid) continue;
    pidOfClient[c.index] = *c.pid;
    // A later client of a pid already seen joins the first one's process: clients 5 and 8 with pid
    // 100 make one object.
    if (idOfPid.count(*c.pid) != 0) continue;
    const std::string key = processKey(*c.pid);
    const bool known = ids_.count(key) != 0;
    const AudioObjectId id = idFor(key);
    // bundleIdOf runs only when the key is new; later builds reuse the cached answer, and a pid
    // that returns after retirement is asked again.
    if (!known) bundleIds_[id] = bundleIdOf_ ? bundleIdOf_(*c.pid) : std::nullopt;
    live.insert(key);
    idOfPid[*c.pid] = id;
    pids.push_back(*c.pid);
  }
  // std::map::operator[] defaults to false, so a process without uncorked streams reports 0.
  std::map<int32_t, bool> takesInput, plays;
  std::map<int32_t, std::vector<uint32_t>> inputDevices;
  for (const StreamInfo& so : s.sourceOutputs) {
    if (!so.client || so.corked) continue;
    auto pid = pidOfClient.find(*so.client);
    auto source = sourceByIndex.find(so.device);
    if (pid == pidOfClient.end() || source == sourceByIndex.end() || source->second->monitor)
      continue;
    takesInput[pid->second] = true;
    // One entry per record stream, so two streams on the same source list it twice. The source
    // passed the monitor check, so its index is in sourceIdByIndex.
    inputDevices[pid->second].push_back(sourceIdByIndex[so.device]);
  }
  for (const StreamInfo& si : s.sinkInputs) {
    if (!si.client || si.corked) continue;
    auto pid = pidOfClient.find(*si.client);
    if (pid != pidOfClient.end()) plays[pid->second] = true;
  }
  std::vector<uint32_t> processes;
  for (int32_t pid : pids) {
    const AudioObjectId id = idOfPid[pid];
    processes.push_back(id);
    t.set(id, global(kAudioProcessPropertyPID), static_cast<uint32_t>(pid));
    t.set(id, global(kAudioProcessPropertyIsRunningInput), uint32_t{takesInput[pid] ? 1u : 0u});
    t.set(id, global(kAudioProcessPropertyIsRunningOutput), uint32_t{plays[pid] ? 1u : 0u});
    if (const auto& bundle = bundleIds_[id])
      t.set(id, global(kAudioProcessPropertyBundleID), bundle);
    t.set(id, input(kAudioProcessPropertyDevices), inputDevices[pid]);
  }

  t.set(kAudioObjectSystemObject, global(kAudioHardwarePropertyProcessObjectList), processes);
  t.set(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), devices);
  t.set(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultInputDevice), defaultInput);

  // Retire what the server no longer has; the counter never goes back, so ids are not reused.
  for (auto it = ids_.begin(); it != ids_.end();) {
    if (live.count(it->first) != 0) {
      ++it;
      continue;
    }
    // ids_.erase returns the next iterator, which keeps the loop valid while it removes entries.
    keys_.erase(it->second);
    bundleIds_.erase(it->second);
    it = ids_.erase(it);
  }
  return t;
}

}  // namespace pendrel::pulse
