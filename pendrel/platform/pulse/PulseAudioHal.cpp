#include "platform/pulse/PulseAudioHal.h"

#include "SerialQueue.h"
#include "platform/pulse/ProcFs.h"
#include "platform/pulse/PulseInput.h"
#include "platform/pulse/PulseQuery.h"

namespace pendrel::pulse {

namespace {
thread_local bool tlsMonitorLoop = false;
}  // namespace

PulseAudioHal::PulseAudioHal()
    : monitor_("pendrel", "pendrel-pa-mon"),
      capture_("pendrel", "pendrel-pa-cap"),
      model_(executableName) {
  monitor_.subscriptions = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
      PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_CLIENT |
      PA_SUBSCRIPTION_MASK_SERVER);
  // On M's loop thread: only note that a refresh is due and post it; the refresh reads the
  // server under M's lock, which this thread cannot take.
  monitor_.onEvent = [this](pa_subscription_event_type_t, uint32_t) {
    tlsMonitorLoop = true;
    scheduleRefresh();
  };
  // After a reconnection, compare what the server has now with what the listeners saw before.
  monitor_.onConnected = [this] { scheduleRefresh(); };
  monitor_.ensureConnected();
  capture_.ensureConnected();
}

PulseAudioHal::~PulseAudioHal() {
  {
    PulseConnection::Lock lock(monitor_);
    monitor_.onEvent = nullptr;
  }
  PulseConnection::Lock lock(capture_);
  for (auto& [id, proc] : procs_) stopLocked(*proc);
}

bool PulseAudioHal::onMonitorLoopThread() {
  return tlsMonitorLoop;
}

AudioStatus PulseAudioHal::current(AudioObjectTable* table, Snapshot* snapshot) {
  const AudioStatus connected = monitor_.ensureConnected();
  if (connected != kAudioStatusOk) return connected;
  Snapshot s;
  PulseConnection::Lock lock(monitor_);
  const AudioStatus status = takeSnapshot(monitor_, &s);
  if (status != kAudioStatusOk) return status;
  // Under M's lock, so ids are given and retired in the order the snapshots were taken.
  *table = model_.build(s);
  if (snapshot != nullptr) *snapshot = std::move(s);
  return kAudioStatusOk;
}

AudioStatus PulseAudioHal::AudioObjectGetPropertyDataSize(AudioObjectId object,
                                                          const AudioPropertyAddress& address,
                                                          uint32_t* outDataSize) {
  AudioObjectTable t;
  const AudioStatus status = current(&t);
  if (status != kAudioStatusOk) return status;
  return t.getSize(object, address, outDataSize);
}

AudioStatus PulseAudioHal::AudioObjectGetPropertyData(AudioObjectId object,
                                                      const AudioPropertyAddress& address,
                                                      uint32_t* ioDataSize, void* outData) {
  AudioObjectTable t;
  const AudioStatus status = current(&t);
  if (status != kAudioStatusOk) return status;
  return t.getData(object, address, ioDataSize, outData);
}

AudioStatus PulseAudioHal::snapshot(Snapshot* out) {
  AudioObjectTable t;
  return current(&t, out);
}

std::optional<std::string> PulseAudioHal::applicationName(int32_t pid) {
  AudioObjectTable t;
  Snapshot s;
  if (current(&t, &s) != kAudioStatusOk) return std::nullopt;
  for (const ClientInfo& c : s.clients) {
    if (c.pid == pid && !c.applicationName.empty()) return c.applicationName;
  }
  return std::nullopt;
}

// --- Listeners

AudioStatus PulseAudioHal::AudioObjectAddPropertyListenerBlock(AudioObjectId object,
                                                               const AudioPropertyAddress& address,
                                                               SerialQueue& queue,
                                                               AudioPropertyListenerBlock block) {
  AudioObjectTable t;
  const AudioStatus status = current(&t);
  if (status != kAudioStatusOk) return status;
  if (!t.hasObject(object)) return kAudioErrNoEntity;
  listeners_.add(object, address, queue, std::move(block));
  std::lock_guard<std::mutex> guard(baselineMu_);
  if (!baseline_) baseline_ = std::move(t);
  return kAudioStatusOk;
}

void PulseAudioHal::scheduleRefresh() {
  SerialQueue* queue = listeners_.firstQueue();
  if (queue == nullptr) return;
  // Events come in bursts (a new client brings its stream and a device change): one refresh
  // serves all that arrive before it starts.
  if (refreshPending_.exchange(true)) return;
  queue->async([this] { refresh(); });
}

void PulseAudioHal::refresh() {
  refreshPending_ = false;
  AudioObjectTable now;
  if (current(&now) != kAudioStatusOk) return;  // keep the old baseline; the poll notices
  AudioObjectTable before;
  {
    std::lock_guard<std::mutex> guard(baselineMu_);
    if (baseline_) before = std::move(*baseline_);
    baseline_ = now;
  }
  listeners_.dispatch(before, now);
}

}  // namespace pendrel::pulse
