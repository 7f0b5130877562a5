// SimulatedAudioHal: an AudioHal whose objects, faults and input are scripted by tests. It produces
// what a real sound server cannot on demand: failing size and data reads, lists that shrink
// between the size read and the data read, pid 0, objects without names or identifiers, failing
// listener registrations (always, or a given number of times), odd input formats, and input
// procedures whose creation or start fails with a given status.
//
// The objects live in an AudioObjectTable; update() edits it and then posts the listeners of every
// property that changed, as the real backend does after a sound-server event. Input procedure
// blocks run on the queue given at creation, so timing follows that queue's clock.
//
// Threading: every member may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/AudioHal.h"
#include "platform/AudioListeners.h"
#include "platform/AudioObjectTable.h"

namespace pendrel {

class SimulatedAudioHal final : public AudioHal {
 public:
  // Starts with the system object alone: no processes, no devices, no default input device.
  SimulatedAudioHal();
  ~SimulatedAudioHal() override;

  // --- AudioHal
  AudioStatus AudioObjectGetPropertyDataSize(AudioObjectId object,
                                             const AudioPropertyAddress& address,
                                             uint32_t* outDataSize) override;
  AudioStatus AudioObjectGetPropertyData(AudioObjectId object, const AudioPropertyAddress& address,
                                         uint32_t* ioDataSize, void* outData) override;
  AudioStatus AudioObjectAddPropertyListenerBlock(AudioObjectId object,
                                                  const AudioPropertyAddress& address,
                                                  SerialQueue& queue,
                                                  AudioPropertyListenerBlock block) override;
  AudioStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcId* outProcId,
                                                 AudioObjectId device, SerialQueue& queue,
                                                 AudioDeviceIOBlock block) override;
  AudioStatus AudioDeviceStart(AudioObjectId device, AudioDeviceIOProcId procId) override;
  AudioStatus AudioDeviceStop(AudioObjectId device, AudioDeviceIOProcId procId) override;
  AudioStatus AudioDeviceDestroyIOProcID(AudioObjectId device, AudioDeviceIOProcId procId) override;

  // --- Objects. Ids are given out from 100 up, never reused.

  struct Process {
    int32_t pid = 0;
    bool input = false;                       // 'piri'
    bool output = false;                      // 'piro'
    std::optional<std::string> bundleId;      // 'pbid'; nullopt: the property is missing
    std::vector<AudioObjectId> inputDevices;  // 'pdv#'
  };
  struct Device {
    std::optional<std::string> uid;   // 'uid '; nullopt: missing
    std::optional<std::string> name;  // 'lnam'; nullopt: missing
    bool input = true;                // 'stm#' input size 4 (else 0)
    bool running = false;             // 'gone'
    // 'sfmt' in input scope; nullopt: missing. Default: 48 kHz mono float.
    std::optional<AudioStreamDescription> format =
        AudioFormat{48000, 1, SampleType::float32, true}.streamDescription();
  };

  // Appends a process object to 'prs#' / a device to 'dev#' and returns its id.
  AudioObjectId addProcess(const Process& process);
  AudioObjectId addDevice(const Device& device);
  // Takes the object out of its list and out of the table.
  void removeObject(AudioObjectId object);
  void setDefaultInput(AudioObjectId device);  // 'dIn '; 0: none
  void setProcessInput(AudioObjectId process, bool input);
  void setProcessOutput(AudioObjectId process, bool output);

  // Edits the table under the backend's lock, then posts the listeners of every changed property.
  void update(const std::function<void(AudioObjectTable&)>& edit);
  AudioObjectTable table() const;

  // --- Faults. A status of 0 clears the fault.

  // Every size read / data read of (object, selector) fails with status.
  void failSize(AudioObjectId object, uint32_t selector, AudioStatus status);
  void failData(AudioObjectId object, uint32_t selector, AudioStatus status);
  // The next data read of the list (object, selector) gives only its first keep entries, as if
  // the list shrank between the size read and the data read.
  void shrinkNextData(AudioObjectId object, uint32_t selector, size_t keep);
  // The next `times` registrations of listeners for (object, selector) fail with status
  // (times < 0: all of them).
  void failListener(AudioObjectId object, uint32_t selector, AudioStatus status, int times = -1);
  // Creating / starting an input procedure of device fails with status.
  void failIOProcCreate(AudioObjectId device, AudioStatus status);
  void failIOProcStart(AudioObjectId device, AudioStatus status);

  // --- Input.

  // One input cycle for every started procedure of device: the buffers (one per buffer of the
  // device's format, channelsPerBuffer samples per frame) are copied and posted, with the block,
  // to the procedure's queue. Returns the number of procedures it was posted to. A procedure
  // stopped before its turn comes does not run.
  size_t deliverInput(AudioObjectId device, std::vector<std::vector<std::byte>> buffers,
                      uint32_t channelsPerBuffer);
  // The same for interleaved 32-bit float samples (one buffer).
  size_t deliverFloat(AudioObjectId device, const std::vector<float>& interleaved,
                      uint32_t channels);

  // What happened to input procedures, in order: "create <device>", "start <device>",
  // "stop <device>", "destroy <device>" (device ids in decimal), failed calls included.
  std::vector<std::string> procCalls() const;
  // Procedures that exist / that are started.
  size_t procCount() const;
  size_t startedProcCount() const;
  // Listener registrations that succeeded.
  size_t listenerCount() const;
  // Waits until every queue that a listener registration or an input procedure named (also in a
  // failed call) has run what was submitted to it so far, delayed work that is due included.
  // Tests call it after changing the objects or moving a virtual clock.
  void syncListenerQueues();

 private:
  struct Proc;
  using Key = std::pair<AudioObjectId, uint32_t>;

  AudioObjectId addToList(uint32_t listSelector,
                          const std::function<void(AudioObjectTable&, AudioObjectId)>& fill);
  std::shared_ptr<Proc> findProc(AudioObjectId device, AudioDeviceIOProcId procId);
  void record(const std::string& call);

  mutable std::mutex mu_;  // guards everything below
  AudioObjectTable table_;
  AudioObjectId nextId_ = 100;
  std::map<Key, AudioStatus> sizeFaults_, dataFaults_;
  std::map<Key, size_t> shrinks_;
  std::map<Key, std::pair<AudioStatus, int>> listenerFaults_;
  std::map<AudioObjectId, AudioStatus> createFaults_, startFaults_;
  std::map<AudioDeviceIOProcId, std::shared_ptr<Proc>> procs_;
  AudioDeviceIOProcId nextProc_ = 1;
  std::vector<std::string> procCalls_;
  size_t listenerCount_ = 0;
  std::set<SerialQueue*> queues_;

  AudioListenerRegistry listeners_;  // has its own lock
};

}  // namespace pendrel
