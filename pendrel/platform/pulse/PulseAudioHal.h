// PulseAudioHal: the AudioHal over a PulseAudio server, through two long-lived connections:
//
// - M (monitor and introspection): property reads answer from the objects (PulseObjectModel)
//   derived from one snapshot of the server (clients, streams, sources, sinks, defaults). The
//   snapshot is kept until M's subscription to client, stream, device and server events reports a
//   change (or M loses its context, or beginReading() is called as a request is taken up); the
//   next read then takes a new one. A listing of N processes so costs one round trip to the
//   server and work linear in N, not a whole snapshot per property read, and the monitor's reads
//   between changes cost no round trip at all. Listeners rest on the
//   same subscription.
// - C (capture): input procedures are record streams on C; its loop thread runs every procedure's
//   block, serially, and so plays the part of the recorder's audio queue for them.
//
// Listener blocks never run on M's loop thread: a subscription event only posts a refresh to the
// listeners' queue; the refresh takes a new snapshot, compares it with the previous one and posts
// the blocks whose property changed. The listener registry survives reconnections.
//
// Threading: every operation may be called from any thread except M's and C's loop threads
// (AudioDeviceStop and AudioDeviceDestroyIOProcID not from a block either).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/AudioHal.h"
#include "platform/AudioListeners.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseSnapshot.h"

namespace pendrel::pulse {

class PulseAudioHal final : public AudioHal {
 public:
  // Starts both connections' loop threads and tries to connect both (a server that cannot be
  // reached is tried again at the next use).
  PulseAudioHal();
  ~PulseAudioHal() override;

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
  // The next read first makes sure of the kept reading with one small round trip to the server
  // (every event sent before its answer has then been seen) and takes a new snapshot only when
  // an event came since the kept one.
  void beginReading() override { ++requests_; }

  // The application.name of the first client with this pid, or nullopt (none, or no server).
  std::optional<std::string> applicationName(int32_t pid);

  // The capture connection C, for other record streams of the recorder (the system audio): their
  // callbacks then run on C's loop thread too, serially with every input procedure. C has no
  // subscription of its own; its user may set one (PulseConnection::subscribe).
  PulseConnection& captureConnection() { return capture_; }

  // The server's current snapshot, read through M (0, or the negated PulseAudio error).
  AudioStatus snapshot(Snapshot* out);

  // For tests: true while a listener block or refresh is running on M's loop thread (never).
  static bool onMonitorLoopThread();

  // For tests: how many snapshots were asked of the server so far.
  uint64_t snapshotsTaken() const { return snapshotsTaken_.load(); }

 private:
  struct Proc;
  // One snapshot and the objects derived from it; never changed once made.
  struct Reading {
    AudioObjectTable table;
    Snapshot snapshot;
    uint64_t changes = 0;  // changes_ when the snapshot was asked for
  };

  // The current reading through M: the kept one while no event came since it was taken, else a
  // new snapshot. Sets *status to 0 or the negated PulseAudio error (then returns null).
  std::shared_ptr<const Reading> current(AudioStatus* status);
  void scheduleRefresh();  // any thread, M's loop thread included
  void refresh();          // on the listeners' queue
  static void readCallback(pa_stream* s, size_t nbytes, void* proc);
  static void streamStateCallback(pa_stream* s, void* conn);
  void stopLocked(Proc& proc);  // requires C's lock

  PulseConnection monitor_;  // M
  PulseConnection capture_;  // C

  PulseObjectModel model_;  // guarded by M's lock
  // The last reading, and the count of events (and of lost or new contexts) so far: the reading
  // is current while its `changes` equals the count. Read without M's lock, so a read between
  // changes takes no lock that M's loop thread holds; replaced under M's lock.
  std::atomic<std::shared_ptr<const Reading>> reading_;
  std::atomic<uint64_t> changes_{1};
  // beginReading() calls so far, and how many of them the kept reading was made sure of (by a
  // round trip or a snapshot after them).
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> confirmed_{0};
  std::atomic<uint64_t> snapshotsTaken_{0};

  AudioListenerRegistry listeners_;  // its own lock
  std::atomic<bool> refreshPending_{false};
  std::mutex baselineMu_;                     // guards baseline_
  std::optional<AudioObjectTable> baseline_;  // the objects the listeners were last compared to

  // Guarded by C's lock:
  std::map<AudioDeviceIOProcId, std::unique_ptr<Proc>> procs_;
  AudioDeviceIOProcId nextProc_ = 1;
};

}  // namespace pendrel::pulse
