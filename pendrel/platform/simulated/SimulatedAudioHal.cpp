/*
 * Scripted sound-server backend. Property reads are answered from an AudioObjectTable after checks
 * against per-(object, selector) fault and shrink maps. Object edits go through update(), which
 * copies the table before and after the edit and hands both copies to the listener registry. Input
 * procedures are shared Proc records: deliverInput posts each started one's block to its queue,
 * while stop and destroy clear the started flag and then take the proc's run lock, so a running
 * block finishes first. One mutex guards the table, faults, procs and logs; the listener registry
 * has its own lock.
 */
#include "platform/simulated/SimulatedAudioHal.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "SerialQueue.h"

namespace pendrel {

// Procs are shared, so a posted input cycle keeps its record alive after destroy has erased it
// from procs_.
struct SimulatedAudioHal::Proc {
  AudioObjectId device = 0;
  SerialQueue* queue = nullptr;
  AudioDeviceIOBlock block;
  std::mutex runMu;  // held while the block runs, so that a stop waits a running block out
  // Atomic because the posted block reads it while holding runMu only, not mu_.
  std::atomic<bool> started{false};
};

namespace {

AudioPropertyAddress global(uint32_t selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

AudioPropertyAddress input(uint32_t selector) {
  return {selector, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};
}

uint32_t flag(bool b) {
  return b ? 1 : 0;
}

}  // namespace

SimulatedAudioHal::SimulatedAudioHal() {
  table_.set(kAudioObjectSystemObject, global(kAudioHardwarePropertyProcessObjectList),
             std::vector<uint32_t>{});
  table_.set(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices),
             std::vector<uint32_t>{});
  table_.set(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultInputDevice),
             uint32_t{0});
}

SimulatedAudioHal::~SimulatedAudioHal() = default;

// --- Reads

AudioStatus SimulatedAudioHal::AudioObjectGetPropertyDataSize(AudioObjectId object,
                                                              const AudioPropertyAddress& address,
                                                              uint32_t* outDataSize) {
  std::lock_guard<std::mutex> guard(mu_);
  // A size fault takes precedence over the table, without checking that the object exists.
  auto fault = sizeFaults_.find({object, address.selector});
  if (fault != sizeFaults_.end()) return fault->second;
  return table_.getSize(object, address, outDataSize);
}

AudioStatus SimulatedAudioHal::AudioObjectGetPropertyData(AudioObjectId object,
                                                          const AudioPropertyAddress& address,
                                                          uint32_t* ioDataSize, void* outData) {
  std::lock_guard<std::mutex> guard(mu_);
  const Key key{object, address.selector};
  auto fault = dataFaults_.find(key);
  // The data fault is checked before the shrink, so while a fault is set, a pending shrink is not
  // consumed; it applies to the first read after the fault is cleared.
  if (fault != dataFaults_.end()) return fault->second;
  auto shrink = shrinks_.find(key);
  if (shrink != shrinks_.end()) {
    const size_t keep = shrink->second;
    // A shrink is used once. It is erased before the read, even when the property is not a list,
    // in which case the normal table read below answers.
    shrinks_.erase(shrink);
    const AudioPropertyValue* value = table_.find(object, address);
    if (value != nullptr && std::holds_alternative<std::vector<uint32_t>>(*value)) {
      std::vector<uint32_t> ids = std::get<std::vector<uint32_t>>(*value);
      // For example, a list of 4 ids with keep 2 returns the first 2, and keep 5 returns all 4.
      // The cut copy goes through a throwaway table, so the reply comes from the same getData as
      // an ordinary read.
      if (ids.size() > keep) ids.resize(keep);
      AudioObjectTable shrunk;
      shrunk.set(object, address, std::move(ids));
      return shrunk.getData(object, address, ioDataSize, outData);
    }
  }
  return table_.getData(object, address, ioDataSize, outData);
}

// --- Listeners

AudioStatus SimulatedAudioHal::AudioObjectAddPropertyListenerBlock(
    AudioObjectId object, const AudioPropertyAddress& address, SerialQueue& queue,
    AudioPropertyListenerBlock block) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    // The queue is remembered even when registration fails below, so syncListenerQueues also
    // drains it.
    queues_.insert(&queue);
    auto fault = listenerFaults_.find({object, address.selector});
    // A count of 0 means no fault. A positive count drops by one per failure and the entry is
    // erased when it reaches 0, while a negative count never changes and fails every time. For
    // example, times 2 gives two failures, after which registrations go through.
    if (fault != listenerFaults_.end() && fault->second.second != 0) {
      const AudioStatus status = fault->second.first;
      if (fault->second.second > 0 && --fault->second.second == 0) listenerFaults_.erase(fault);
      return status;
    }
    // Unknown objects fail with kAudioErrNoEntity and are not counted as registrations.
    if (!table_.hasObject(object)) return kAudioErrNoEntity;
    ++listenerCount_;
  }
  // The registry is called after mu_ is released, as update() also dispatches outside mu_, so this
  // code never holds both locks at once.
  listeners_.add(object, address, queue, std::move(block));
  return kAudioStatusOk;
}

// --- Objects

AudioObjectId SimulatedAudioHal::addToList(
    uint32_t listSelector, const std::function<void(AudioObjectTable&, AudioObjectId)>& fill) {
  // The id is taken and the list extended inside one update(), so listeners see the new object and
  // its list entry in a single change. Ids only grow, so none is reused.
  AudioObjectId id = 0;
  update([&](AudioObjectTable& t) {
    id = nextId_++;
    fill(t, id);
    const AudioPropertyValue* list = t.find(kAudioObjectSystemObject, global(listSelector));
    std::vector<uint32_t> ids;
    // A missing list, or an entry that is not a list, starts a fresh one holding only the new id.
    if (list != nullptr && std::holds_alternative<std::vector<uint32_t>>(*list))
      ids = std::get<std::vector<uint32_t>>(*list);
    ids.push_back(id);
    t.set(kAudioObjectSystemObject, global(listSelector), std::move(ids));
  });
  return id;
}

AudioObjectId SimulatedAudioHal::addProcess(const Process& p) {
  return addToList(kAudioHardwarePropertyProcessObjectList,
                   [&](AudioObjectTable& t, AudioObjectId id) {
                     t.set(id, global(kAudioProcessPropertyPID), static_cast<uint32_t>(p.pid));
                     t.set(id, global(kAudioProcessPropertyIsRunningInput), flag(p.input));
                     t.set(id, global(kAudioProcessPropertyIsRunningOutput), flag(p.output));
                     if (p.bundleId) t.set(id, global(kAudioProcessPropertyBundleID), p.bundleId);
                     t.set(id, input(kAudioProcessPropertyDevices),
                           std::vector<uint32_t>(p.inputDevices.begin(), p.inputDevices.end()));
                   });
}

AudioObjectId SimulatedAudioHal::addDevice(const Device& d) {
  return addToList(kAudioHardwarePropertyDevices, [&](AudioObjectTable& t, AudioObjectId id) {
    t.addObject(id);
    if (d.uid) t.set(id, global(kAudioDevicePropertyDeviceUID), d.uid);
    if (d.name) t.set(id, global(kAudioObjectPropertyName), d.name);
    // Stored as an item count of 1 or 0. AudioDeviceCreateIOProcIDWithBlock refuses devices whose
    // count is 0 or missing.
    t.set(id, input(kAudioDevicePropertyStreams), AudioItemCount{d.input ? 1u : 0u});
    t.set(id, global(kAudioDevicePropertyDeviceIsRunningSomewhere), flag(d.running));
    if (d.format) t.set(id, input(kAudioDevicePropertyStreamFormat), *d.format);
  });
}

void SimulatedAudioHal::removeObject(AudioObjectId object) {
  update([&](AudioObjectTable& t) {
    for (uint32_t selector :
         {kAudioHardwarePropertyProcessObjectList, kAudioHardwarePropertyDevices}) {
      const AudioPropertyValue* list = t.find(kAudioObjectSystemObject, global(selector));
      if (list == nullptr || !std::holds_alternative<std::vector<uint32_t>>(*list)) continue;
      std::vector<uint32_t> ids = std::get<std::vector<uint32_t>>(*list);
      // The id is erased from both lists, so the caller need not say which kind of object it is.
      // Entries that are missing or not lists are skipped.
      std::erase(ids, object);
      t.set(kAudioObjectSystemObject, global(selector), std::move(ids));
    }
    t.removeObject(object);
  });
}

void SimulatedAudioHal::setDefaultInput(AudioObjectId device) {
  update([&](AudioObjectTable& t) {
    // Any id is stored as given, including 0 or one never added.
    t.set(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultInputDevice), device);
  });
}

void SimulatedAudioHal::setProcessInput(AudioObjectId process, bool on) {
  update([&](AudioObjectTable& t) {
    t.set(process, global(kAudioProcessPropertyIsRunningInput), flag(on));
  });
}

void SimulatedAudioHal::setProcessOutput(AudioObjectId process, bool on) {
  update([&](AudioObjectTable& t) {
    t.set(process, global(kAudioProcessPropertyIsRunningOutput), flag(on));
  });
}

void SimulatedAudioHal::update(const std::function<void(AudioObjectTable&)>& edit) {
  AudioObjectTable before, after;
  {
    std::lock_guard<std::mutex> guard(mu_);
    // edit runs under mu_, so it must not call members that lock mu_, because std::mutex is not
    // recursive. The whole-table copies let dispatch compare the old and new table after mu_ is
    // released.
    before = table_;
    edit(table_);
    after = table_;
  }
  listeners_.dispatch(before, after);
}

AudioObjectTable SimulatedAudioHal::table() const {
  std::lock_guard<std::mutex> guard(mu_);
  return table_;
}

// --- Faults

void SimulatedAudioHal::failSize(AudioObjectId object, uint32_t selector, AudioStatus status) {
  std::lock_guard<std::mutex> guard(mu_);
  // Status 0 clears the fault. Any other status replaces an earlier one for the same key; the same
  // holds for the data, create and start faults below.
  if (status == 0)
    sizeFaults_.erase({object, selector});
  else
    sizeFaults_[{object, selector}] = status;
}

void SimulatedAudioHal::failData(AudioObjectId object, uint32_t selector, AudioStatus status) {
  std::lock_guard<std::mutex> guard(mu_);
  if (status == 0)
    dataFaults_.erase({object, selector});
  else
    dataFaults_[{object, selector}] = status;
}

void SimulatedAudioHal::shrinkNextData(AudioObjectId object, uint32_t selector, size_t keep) {
  std::lock_guard<std::mutex> guard(mu_);
  // A second call before the next read replaces keep, and keep 0 makes that read return an empty
  // list.
  shrinks_[{object, selector}] = keep;
}

void SimulatedAudioHal::failListener(AudioObjectId object, uint32_t selector, AudioStatus status,
                                     int times) {
  std::lock_guard<std::mutex> guard(mu_);
  // times 0 clears the fault just as status 0 does.
  if (status == 0 || times == 0)
    listenerFaults_.erase({object, selector});
  else
    listenerFaults_[{object, selector}] = {status, times};
}

void SimulatedAudioHal::failIOProcCreate(AudioObjectId device, AudioStatus status) {
  std::lock_guard<std::mutex> guard(mu_);
  if (status == 0)
    createFaults_.erase(device);
  else
    createFaults_[device] = status;
}

void SimulatedAudioHal::failIOProcStart(AudioObjectId device, AudioStatus status) {
  std::lock_guard<std::mutex> guard(mu_);
  if (status == 0)
    startFaults_.erase(device);
  else
    startFaults_[device] = status;
}

// --- Input procedures

void SimulatedAudioHal::record(const std::string& call) {
  // Every caller holds mu_ when calling this.
  procCalls_.push_back(call);
}

std::shared_ptr<SimulatedAudioHal::Proc> SimulatedAudioHal::findProc(AudioObjectId device,
                                                                     AudioDeviceIOProcId procId) {
  auto it = procs_.find(procId);
  // A proc id belonging to another device counts as unknown, so callers return kAudioErrBadProc.
  if (it == procs_.end() || it->second->device != device) return nullptr;
  return it->second;
}

AudioStatus SimulatedAudioHal::AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcId* outProcId,
                                                                  AudioObjectId device,
                                                                  SerialQueue& queue,
                                                                  AudioDeviceIOBlock block) {
  std::lock_guard<std::mutex> guard(mu_);
  queues_.insert(&queue);
  // The call is logged and its queue remembered before any check, so failed creations still show
  // in procCalls and are drained by syncListenerQueues.
  record("create " + std::to_string(device));
  auto fault = createFaults_.find(device);
  if (fault != createFaults_.end()) return fault->second;
  const AudioPropertyValue* streams = table_.find(device, input(kAudioDevicePropertyStreams));
  // Only devices whose input stream count is above 0 can get a procedure.
  if (streams == nullptr || std::get<AudioItemCount>(*streams).count == 0) return kAudioErrNoEntity;
  auto proc = std::make_shared<Proc>();
  proc->device = device;
  proc->queue = &queue;
  proc->block = std::move(block);
  *outProcId = nextProc_++;
  procs_[*outProcId] = std::move(proc);
  return kAudioStatusOk;
}

AudioStatus SimulatedAudioHal::AudioDeviceStart(AudioObjectId device, AudioDeviceIOProcId procId) {
  std::lock_guard<std::mutex> guard(mu_);
  record("start " + std::to_string(device));
  auto proc = findProc(device, procId);
  // The proc must exist before the start fault is consulted. A failed start leaves the started
  // flag as it was.
  if (!proc) return kAudioErrBadProc;
  auto fault = startFaults_.find(device);
  if (fault != startFaults_.end()) return fault->second;
  proc->started = true;
  return kAudioStatusOk;
}

AudioStatus SimulatedAudioHal::AudioDeviceStop(AudioObjectId device, AudioDeviceIOProcId procId) {
  std::shared_ptr<Proc> proc;
  {
    std::lock_guard<std::mutex> guard(mu_);
    record("stop " + std::to_string(device));
    proc = findProc(device, procId);
    if (!proc) return kAudioErrBadProc;
    // Clearing started under mu_ keeps deliverInput from choosing this proc. Cycles already posted
    // see the flag cleared under runMu and do nothing.
    proc->started = false;
  }
  std::lock_guard<std::mutex> wait(proc->runMu);  // a block running now ends first
  return kAudioStatusOk;
}

AudioStatus SimulatedAudioHal::AudioDeviceDestroyIOProcID(AudioObjectId device,
                                                          AudioDeviceIOProcId procId) {
  std::shared_ptr<Proc> proc;
  {
    std::lock_guard<std::mutex> guard(mu_);
    record("destroy " + std::to_string(device));
    proc = findProc(device, procId);
    if (!proc) return kAudioErrBadProc;
    proc->started = false;
    // Erased from procs_, the record lives on through the local pointer and any posted cycle until
    // both are done.
    procs_.erase(procId);
  }
  // runMu is taken after mu_ is released, so other backend calls are not held up while a running
  // block finishes.
  std::lock_guard<std::mutex> wait(proc->runMu);
  return kAudioStatusOk;
}

size_t SimulatedAudioHal::deliverInput(AudioObjectId device,
                                       std::vector<std::vector<std::byte>> buffers,
                                       uint32_t channelsPerBuffer) {
  // Targets are chosen under mu_ and posted outside it.
  std::vector<std::shared_ptr<Proc>> targets;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (auto& [id, proc] : procs_) {
      if (proc->device == device && proc->started) targets.push_back(proc);
    }
  }
  for (const auto& proc : targets) {
    // The by-value capture gives each proc its own copy of the buffers, and mutable allows
    // non-const pointers into that copy.
    proc->queue->async([proc, buffers, channelsPerBuffer]() mutable {
      std::lock_guard<std::mutex> running(proc->runMu);
      // Rechecked under runMu: a stop or destroy between posting and running turns this cycle into
      // a no-op.
      if (!proc->started) return;
      std::vector<AudioBuffer> list;
      for (auto& b : buffers)
        list.push_back({channelsPerBuffer, static_cast<uint32_t>(b.size()), b.data()});
      proc->block(AudioBufferList{list});
    });
  }
  // Counts the procs posted to, not the blocks that end up running.
  return targets.size();
}

size_t SimulatedAudioHal::deliverFloat(AudioObjectId device, const std::vector<float>& interleaved,
                                       uint32_t channels) {
  std::vector<std::byte> bytes(interleaved.size() * sizeof(float));
  // memcpy is skipped for empty input, since data() of an empty vector may be null.
  if (!bytes.empty()) std::memcpy(bytes.data(), interleaved.data(), bytes.size());
  return deliverInput(device, {std::move(bytes)}, channels);
}

std::vector<std::string> SimulatedAudioHal::procCalls() const {
  std::lock_guard<std::mutex> guard(mu_);
  return procCalls_;
}

size_t SimulatedAudioHal::procCount() const {
  std::lock_guard<std::mutex> guard(mu_);
  return procs_.size();
}

size_t SimulatedAudioHal::startedProcCount() const {
  std::lock_guard<std::mutex> guard(mu_);
  size_t n = 0;
  for (auto& [id, proc] : procs_) n += proc->started ? 1 : 0;
  return n;
}

size_t SimulatedAudioHal::listenerCount() const {
  std::lock_guard<std::mutex> guard(mu_);
  // Counts only registrations that succeeded.
  return listenerCount_;
}

void SimulatedAudioHal::syncListenerQueues() {
  std::set<SerialQueue*> queues;
  {
    std::lock_guard<std::mutex> guard(mu_);
    // The queues are copied under mu_ and synced outside it, so queued work can call into this
    // backend without blocking on mu_. Queues added after the copy are not waited for.
    queues = queues_;
  }
  for (SerialQueue* queue : queues) queue->sync([] {});
}

}  // namespace pendrel
