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
  // On M's loop thread (M's lock held): only count the change and post a refresh; the refresh
  // reads the server under M's lock, which this thread cannot take.
  monitor_.onEvent = [this](pa_subscription_event_type_t, uint32_t) {
    tlsMonitorLoop = true;
    ++changes_;
    scheduleRefresh();
  };
  // Events are not seen while M has no context: whatever was read before may be out of date.
  monitor_.onLost = [this] { ++changes_; };
  // After a reconnection, compare what the server has now with what the listeners saw before.
  monitor_.onConnected = [this] {
    ++changes_;
    scheduleRefresh();
  };
  monitor_.ensureConnected();
  capture_.ensureConnected();
}

PulseAudioHal::~PulseAudioHal() {
  {
    PulseConnection::Lock lock(monitor_);
    monitor_.onEvent = nullptr;
    monitor_.onLost = nullptr;  // M disconnects after the fields it would mark are gone
  }
  PulseConnection::Lock lock(capture_);
  for (auto& [id, proc] : procs_) stopLocked(*proc);
}

bool PulseAudioHal::onMonitorLoopThread() {
  return tlsMonitorLoop;
}

std::shared_ptr<const PulseAudioHal::Reading> PulseAudioHal::current(AudioStatus* status) {
  *status = kAudioStatusOk;
  std::shared_ptr<const Reading> r = reading_.load();
  if (r && r->changes == changes_.load() && confirmed_.load() == requests_.load()) return r;
  *status = monitor_.ensureConnected();
  if (*status != kAudioStatusOk) return nullptr;
  PulseConnection::Lock lock(monitor_);
  if (!monitor_.ready()) {
    *status = monitor_.lastError();
    return nullptr;
  }
  // Both counted before asking: an event that arrives meanwhile (the waits let the loop thread
  // run) leaves the reading behind the count, so the change is read next time.
  const uint64_t requests = requests_.load();
  uint64_t changes = changes_.load();
  r = reading_.load();  // another thread may have read the server meanwhile
  if (r && r->changes == changes && confirmed_.load() == requests) return r;
  if (r && r->changes == changes) {
    // Events and answers come in the order the server sent them: once this answer is in, every
    // change made before it has been counted.
    if (!monitor_.wait(pa_context_get_server_info(
            monitor_.context(), [](pa_context*, const pa_server_info*, void*) {}, nullptr))) {
      *status = monitor_.lastError();
      if (*status == kAudioStatusOk) *status = kAudioErrConnectionRefused;
      return nullptr;
    }
    if (changes_.load() == changes) {
      confirmed_.store(requests);
      return r;
    }
    changes = changes_.load();
  }
  Snapshot s;
  ++snapshotsTaken_;
  *status = takeSnapshot(monitor_, &s);
  if (*status != kAudioStatusOk) return nullptr;
  // Under M's lock, so ids are given and retired in the order the snapshots were taken.
  AudioObjectTable table = model_.build(s);
  r = std::make_shared<const Reading>(Reading{std::move(table), std::move(s), changes});
  reading_.store(r);
  confirmed_.store(requests);
  return r;
}

AudioStatus PulseAudioHal::AudioObjectGetPropertyDataSize(AudioObjectId object,
                                                          const AudioPropertyAddress& address,
                                                          uint32_t* outDataSize) {
  AudioStatus status = kAudioStatusOk;
  const std::shared_ptr<const Reading> r = current(&status);
  if (!r) return status;
  return r->table.getSize(object, address, outDataSize);
}

AudioStatus PulseAudioHal::AudioObjectGetPropertyData(AudioObjectId object,
                                                      const AudioPropertyAddress& address,
                                                      uint32_t* ioDataSize, void* outData) {
  AudioStatus status = kAudioStatusOk;
  const std::shared_ptr<const Reading> r = current(&status);
  if (!r) return status;
  return r->table.getData(object, address, ioDataSize, outData);
}

AudioStatus PulseAudioHal::snapshot(Snapshot* out) {
  AudioStatus status = kAudioStatusOk;
  const std::shared_ptr<const Reading> r = current(&status);
  if (r) *out = r->snapshot;
  return status;
}

std::optional<std::string> PulseAudioHal::applicationName(int32_t pid) {
  AudioStatus status = kAudioStatusOk;
  const std::shared_ptr<const Reading> r = current(&status);
  if (!r) return std::nullopt;
  for (const ClientInfo& c : r->snapshot.clients) {
    if (c.pid == pid && !c.applicationName.empty()) return c.applicationName;
  }
  return std::nullopt;
}

// --- Listeners

AudioStatus PulseAudioHal::AudioObjectAddPropertyListenerBlock(AudioObjectId object,
                                                               const AudioPropertyAddress& address,
                                                               SerialQueue& queue,
                                                               AudioPropertyListenerBlock block) {
  AudioStatus status = kAudioStatusOk;
  const std::shared_ptr<const Reading> r = current(&status);
  if (!r) return status;
  if (!r->table.hasObject(object)) return kAudioErrNoEntity;
  listeners_.add(object, address, queue, std::move(block));
  std::lock_guard<std::mutex> guard(baselineMu_);
  if (!baseline_) baseline_ = r->table;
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
  AudioStatus status = kAudioStatusOk;
  const std::shared_ptr<const Reading> now = current(&status);
  if (!now) return;  // keep the old baseline; the poll notices
  AudioObjectTable before;
  {
    std::lock_guard<std::mutex> guard(baselineMu_);
    if (baseline_) before = std::move(*baseline_);
    baseline_ = now->table;
  }
  listeners_.dispatch(before, now->table);
}

}  // namespace pendrel::pulse
