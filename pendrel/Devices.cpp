// Listings of audio processes and input devices, the device lookup and label (free functions over
// the audio layer), and RecorderManager's audio-process monitor:
//
// - a listener on the process-object list attaches input listeners to new process objects and
//   raises the event;
// - one input listener per process object ever seen raises the event when the process starts or
//   stops taking input;
// - every 2 s a poll attaches what the list listener missed and compares the set of processes
//   taking input with the last one;
// - the event is coalesced: requests while one is pending merge into it, and it is written
//   0.15 s after the first.
//
// The monitor runs on monitorQueue_ ("tirvo.recorder.audiomon"), except the first attach pass,
// which runs on the thread that starts monitoring. monitorLock_ is held only around the monitor
// fields, never across a layer call or while the event line is written.
#include "Devices.h"

#include <unistd.h>

#include <set>

#include "Recorder.h"
#include "platform/Platform.h"
#include "sidecar/log.h"
#include "sidecar/reply.h"

namespace pendrel {

namespace {

constexpr auto kEventDelay = std::chrono::milliseconds(150);
constexpr const char* kEventName = "audioProcessesChanged";

// Builds a property address on the main element, in the global scope unless a scope is given.
AudioPropertyAddress address(uint32_t selector, uint32_t scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// Reads a list of 4-byte object ids in two steps: the list's byte size first, then the data into a
// vector preset to kAudioObjectUnknown.
std::vector<AudioObjectId> readIds(AudioHal& hal, AudioObjectId object,
                                   const AudioPropertyAddress& addr) {
  uint32_t size = 0;
  if (hal.AudioObjectGetPropertyDataSize(object, addr, &size) != kAudioStatusOk || size == 0)
    return {};
  // Each id takes 4 bytes, so a size of 12 gives 3 entries, and a size of 10 gives 2 entries with
  // the 2 leftover bytes never asked for.
  const size_t count = size / 4;
  // A size of 1 to 3 bytes holds no whole id, so the result is [].
  if (count == 0) return {};
  std::vector<AudioObjectId> ids(count, kAudioObjectUnknown);
  // Passes the byte size of the whole entries only, which is the room the data read is given.
  uint32_t ioSize = static_cast<uint32_t>(count * 4);
  if (hal.AudioObjectGetPropertyData(object, addr, &ioSize, ids.data()) != kAudioStatusOk)
    return {};
  return ids;  // still `count` entries: what a shrunken list did not fill stays 0
}

}  // namespace

// --- Readers

std::vector<AudioObjectId> _caProcessObjects(AudioHal& hal) {
  return readIds(hal, kAudioObjectSystemObject, address(kAudioHardwarePropertyProcessObjectList));
}

std::vector<AudioObjectId> _caDevices(AudioHal& hal) {
  return readIds(hal, kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices));
}

std::vector<AudioObjectId> _caProcessDevices(AudioHal& hal, AudioObjectId process, uint32_t scope) {
  return readIds(hal, process, address(kAudioProcessPropertyDevices, scope));
}

std::optional<std::string> _caString(AudioHal& hal, AudioObjectId object, uint32_t selector) {
  AudioStringRef ref;  // ours whatever the status says; released on return
  uint32_t size = sizeof ref;
  const AudioStatus status = hal.AudioObjectGetPropertyData(object, address(selector), &size, &ref);
  // A null reference and an empty string both count as no value, so callers never see "".
  if (status != kAudioStatusOk || ref == nullptr || ref->empty()) return std::nullopt;
  return *ref;
}

uint32_t _caUInt32(AudioHal& hal, AudioObjectId object, uint32_t selector, uint32_t scope) {
  uint32_t value = 0;
  uint32_t size = sizeof value;
  // The status is not checked, so a failed read leaves the preset 0; callers then see pid 0, a
  // false flag or device 0.
  hal.AudioObjectGetPropertyData(object, address(selector, scope), &size, &value);
  return value;
}

std::vector<std::string> _processInputDeviceUIDs(AudioHal& hal, AudioObjectId process) {
  std::vector<std::string> uids;
  // Keeps the process's device order and does not remove repeats; a device without a UID adds
  // nothing.
  for (AudioObjectId device : _caProcessDevices(hal, process, kAudioObjectPropertyScopeInput)) {
    if (auto uid = _caString(hal, device, kAudioDevicePropertyDeviceUID)) uids.push_back(*uid);
  }
  return uids;
}

bool _caHasInputStreams(AudioHal& hal, AudioObjectId device) {
  uint32_t size = 0;
  const AudioStatus status = hal.AudioObjectGetPropertyDataSize(
      device, address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput), &size);
  // A failed size read and a size of 0 both count as no input streams; device 0 from a shrunken
  // list fails here.
  return status == kAudioStatusOk && size > 0;
}

// --- Listings

nlohmann::json enumerateAudioProcesses(AudioHal& hal, RunningApps& apps) {
  nlohmann::json processes = nlohmann::json::array();
  for (AudioObjectId process : _caProcessObjects(hal)) {
    // The 4-byte value is taken as signed, so a failed read gives pid 0 and very large values
    // become negative.
    const auto pid = static_cast<int32_t>(_caUInt32(hal, process, kAudioProcessPropertyPID));
    const bool usingMic = _caUInt32(hal, process, kAudioProcessPropertyIsRunningInput) != 0;
    const bool playing = _caUInt32(hal, process, kAudioProcessPropertyIsRunningOutput) != 0;
    const std::optional<std::string> bundleId =
        _caString(hal, process, kAudioProcessPropertyBundleID);
    std::optional<std::string> name;
    // Pid 0 from a failed read, and negative pids, are never looked up among running applications.
    if (pid >= 1) {
      if (auto app = apps.runningApplication(pid);
          app && app->localizedName && !app->localizedName->empty())
        name = app->localizedName;
    }
    // Without a non-empty application name, the bundle identifier serves as the name.
    if (!name) name = bundleId;
    if (!name) continue;
    nlohmann::json entry = {{"pid", pid},
                            {"name", *name},
                            {"usingMic", usingMic},
                            {"playing", playing},
                            {"inputDeviceUIDs", _processInputDeviceUIDs(hal, process)}};
    // The key is left out, not set to null, when there is no identifier.
    if (bundleId) entry["bundleId"] = *bundleId;
    processes.push_back(std::move(entry));
  }
  return processes;
}

nlohmann::json enumerateInputDevices(AudioHal& hal) {
  // Read once, so every entry is compared with the same default; a failed read gives 0, which
  // matches no listed device that passes the stream check.
  const AudioObjectId defaultInput =
      _caUInt32(hal, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  nlohmann::json devices = nlohmann::json::array();
  for (AudioObjectId device : _caDevices(hal)) {
    if (!_caHasInputStreams(hal, device)) continue;
    const std::optional<std::string> uid = _caString(hal, device, kAudioDevicePropertyDeviceUID);
    if (!uid) continue;
    // The UID doubles as the name when the name cannot be read.
    const std::string name = _caString(hal, device, kAudioObjectPropertyName).value_or(*uid);
    const bool running = _caUInt32(hal, device, kAudioDevicePropertyDeviceIsRunningSomewhere) != 0;
    devices.push_back({{"uid", *uid},
                       {"name", name},
                       {"isDefault", device == defaultInput},
                       {"isRunningSomewhere", running}});
  }
  return devices;
}

nlohmann::json callMicDevices(AudioHal& hal, int32_t ownPid) {
  std::set<std::string> uids;
  for (AudioObjectId process : _caProcessObjects(hal)) {
    // Skips the recorder's own process, so its own microphone capture never lists a device here.
    if (static_cast<int32_t>(_caUInt32(hal, process, kAudioProcessPropertyPID)) == ownPid) continue;
    if (_caUInt32(hal, process, kAudioProcessPropertyIsRunningInput) == 0) continue;
    // The set merges a UID that several processes share and hands the UIDs out in sorted order.
    for (std::string& uid : _processInputDeviceUIDs(hal, process)) uids.insert(std::move(uid));
  }
  return {{"deviceUIDs", std::vector<std::string>(uids.begin(), uids.end())}};
}

std::optional<AudioObjectId> _caDeviceID(AudioHal& hal, const std::string& uid) {
  // Returns before listing devices; no UID could match anyway, since _caString never yields "".
  if (uid.empty()) return std::nullopt;
  for (AudioObjectId device : _caDevices(hal)) {
    if (!_caHasInputStreams(hal, device)) continue;
    // An unreadable UID is nullopt, which never equals a string, so such a device is passed over.
    if (_caString(hal, device, kAudioDevicePropertyDeviceUID) == uid) return device;
  }
  return std::nullopt;
}

std::string deviceLabel(AudioHal& hal, AudioObjectId device) {
  if (device == kAudioObjectUnknown)
    device = _caUInt32(hal, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  const std::string name = _caString(hal, device, kAudioObjectPropertyName).value_or("unknown");
  const std::string uid = _caString(hal, device, kAudioDevicePropertyDeviceUID).value_or("?");
  return name + " [" + uid + "]";
}

// --- RecorderManager: listings

void RecorderManager::beginRequest() {
  if (platform_.audio) platform_.audio->beginReading();
}

nlohmann::json RecorderManager::enumerateAudioProcesses() {
  // Without the audio layer or the running-apps service, the listing is empty instead of an error.
  if (!platform_.audio || !platform_.runningApps) return nlohmann::json::array();
  return pendrel::enumerateAudioProcesses(*platform_.audio, *platform_.runningApps);
}

nlohmann::json RecorderManager::enumerateInputDevices() {
  if (!platform_.audio) return nlohmann::json::array();
  return pendrel::enumerateInputDevices(*platform_.audio);
}

nlohmann::json RecorderManager::callMicDevices() {
  // Keeps the reply shape {"deviceUIDs": []} when there is no audio layer.
  if (!platform_.audio) return {{"deviceUIDs", nlohmann::json::array()}};
  return pendrel::callMicDevices(*platform_.audio, static_cast<int32_t>(::getpid()));
}

// --- RecorderManager: the audio-process monitor

void RecorderManager::startAudioProcessMonitoring() {
  {
    // The flag is set before the audio layer is checked, so a later call returns at once even when
    // the first found no layer; monitoring is set up at most once.
    std::lock_guard<std::mutex> guard(monitorLock_);
    if (monitoringStarted_) return;
    monitoringStarted_ = true;
  }
  if (!platform_.audio) return;
  // Attaches first, so a process that just appeared is watched before the event goes out.
  AudioPropertyListenerBlock block = [this](uint32_t, const AudioPropertyAddress*) {
    attachInputListeners();
    emitAudioProcessesChanged();
  };
  const AudioStatus status = platform_.audio->AudioObjectAddPropertyListenerBlock(
      kAudioObjectSystemObject, address(kAudioHardwarePropertyProcessObjectList), monitorQueue_,
      block);
  if (status == kAudioStatusOk) {
    {
      std::lock_guard<std::mutex> guard(monitorLock_);
      // The registered block is kept in listenerBlocks_; a block whose registration failed is
      // dropped.
      listenerBlocks_.push_back(std::move(block));
    }
    sidecar::logErr("pendrel: process-list listener registered: yes");
  } else {
    sidecar::logErr("pendrel: process-list listener registered: FAILED(" + std::to_string(status) +
                    ")");
  }
  // Covers the process objects present now; the poll covers any later ones the listener misses.
  attachInputListeners();
  startMicLevelPoll();
}

void RecorderManager::attachInputListeners() {
  const std::vector<AudioObjectId> processes = _caProcessObjects(*platform_.audio);
  if (processes.empty()) return;
  size_t added = 0;
  for (AudioObjectId process : processes) {
    {
      // The claim: a pass running at the same time on another thread skips this id.
      std::lock_guard<std::mutex> guard(monitorLock_);
      // insert() fails for an id that is already watched or claimed by a concurrent pass, and that
      // id is skipped.
      if (!watchedProcesses_.insert(process).second) continue;
    }
    AudioPropertyListenerBlock block = [this](uint32_t, const AudioPropertyAddress*) {
      emitAudioProcessesChanged();
    };
    const AudioStatus status = platform_.audio->AudioObjectAddPropertyListenerBlock(
        process, address(kAudioProcessPropertyIsRunningInput), monitorQueue_, block);
    // Taken again only after the layer call, so the lock is never held across it.
    std::lock_guard<std::mutex> guard(monitorLock_);
    if (status != kAudioStatusOk) {
      // Releasing the claim lets the next poll retry this process.
      watchedProcesses_.erase(process);  // a later pass tries again
    } else {
      listenerBlocks_.push_back(std::move(block));
      ++added;
    }
  }
  // Logs only when something new was attached, so repeated polls stay silent.
  if (added == 0) return;
  size_t watched = 0;
  {
    std::lock_guard<std::mutex> guard(monitorLock_);
    watched = watchedProcesses_.size();
  }
  sidecar::logErr("pendrel: attached input listener to " + std::to_string(added) +
                  " new audio process(es) (" + std::to_string(watched) + " watched)");
}

void RecorderManager::emitAudioProcessesChanged() {
  {
    std::lock_guard<std::mutex> guard(monitorLock_);
    // A request while an event is pending adds nothing: changes at 0, 50 and 120 ms give one event
    // at 150 ms.
    if (emitScheduled_) return;  // merges into the pending event
    emitScheduled_ = true;
  }
  monitorQueue_.asyncAfter(kEventDelay, [this] {
    {
      std::lock_guard<std::mutex> guard(monitorLock_);
      // Cleared before the line is written, so a change that arrives during the write schedules a
      // fresh event.
      emitScheduled_ = false;
    }
    sidecar::writeEvent(kEventName);
  });
}

void RecorderManager::startMicLevelPoll() {
  std::unique_ptr<RepeatingTimer> timer =
      monitorQueue_.startTimer(kMicPollInterval, kMicPollInterval, [this] { pollMicSignature(); });
  std::lock_guard<std::mutex> guard(monitorLock_);
  // Replacing the pointer under the lock keeps the timer alive.
  monitorPollTimer_ = std::move(timer);  // held for the life of the manager
}

void RecorderManager::pollMicSignature() {
  // Picks up process objects the list listener missed before the signature is taken.
  attachInputListeners();
  // The signature is the set of process ids taking input; a pure change of membership shows here
  // even when no input listener fired.
  std::set<uint32_t> signature;
  for (AudioObjectId process : _caProcessObjects(*platform_.audio)) {
    if (_caUInt32(*platform_.audio, process, kAudioProcessPropertyIsRunningInput) != 0)
      signature.insert(process);
  }
  {
    std::lock_guard<std::mutex> guard(monitorLock_);
    // An unchanged set raises nothing, so a steady state costs no event lines.
    if (signature == lastMicSignature_) return;
    lastMicSignature_ = std::move(signature);
  }
  // Called after the lock is released, since emitAudioProcessesChanged takes monitorLock_ itself.
  emitAudioProcessesChanged();
}

}  // namespace pendrel
