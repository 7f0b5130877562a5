// PulseAudioHal's input procedures: each is a record stream on the capture connection C.
//
// - Create checks that the device is a live source and keeps its name, its format (float32 at the
//   source's rate and channels, interleaved: what 'sfmt' reports) and the block.
// - Start makes the record stream and connects it with a 10 ms fragment, adjusted latency and
//   DONT_MOVE: without DONT_MOVE the server would silently move the stream to the default source
//   when the device goes away, and the microphone channel would carry another device.
// - The read callback (C's loop thread, C's lock held) peeks each chunk and hands it to the block
//   in place, then drops it. Holes are dropped without calling the block.
// - Stop clears the read callback and disconnects under C's lock; a running callback holds that
//   lock, so Stop returns only after it ended, and no callback runs afterwards.
#include <cstring>

#include "platform/pulse/PulseAudioHal.h"
#include "platform/pulse/PulseInput.h"
#include "platform/pulse/PulseQuery.h"

namespace pendrel::pulse {

namespace {

constexpr pa_usec_t kFragment = 10 * PA_USEC_PER_MSEC;

void deliver(const AudioDeviceIOBlock& block, uint32_t channels, void* data, size_t bytes) {
  AudioBuffer buffer{channels, static_cast<uint32_t>(bytes), data};
  block(AudioBufferList{std::span<AudioBuffer>(&buffer, 1)});
}

}  // namespace

AudioStatus PulseAudioHal::AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcId* outProcId,
                                                              AudioObjectId device, SerialQueue&,
                                                              AudioDeviceIOBlock block) {
  AudioStatus status = kAudioStatusOk;
  const std::shared_ptr<const Reading> r = current(&status);
  if (!r) return status;
  std::optional<std::string> name;
  {
    PulseConnection::Lock lock(monitor_);
    name = model_.sourceName(device);
  }
  if (!name) return kAudioErrNoEntity;
  auto proc = std::make_unique<Proc>();
  for (const DeviceInfo& d : r->snapshot.sources) {
    if (d.name == *name && !d.monitor) {
      proc->spec = {PA_SAMPLE_FLOAT32NE, d.rate, static_cast<uint8_t>(d.channels)};
    }
  }
  if (!pa_sample_spec_valid(&proc->spec)) return kAudioErrNoEntity;
  proc->device = device;
  proc->sourceName = *name;
  proc->block = std::move(block);
  PulseConnection::Lock lock(capture_);
  *outProcId = nextProc_++;
  procs_[*outProcId] = std::move(proc);
  return kAudioStatusOk;
}

void PulseAudioHal::streamStateCallback(pa_stream*, void* conn) {
  static_cast<PulseConnection*>(conn)->signal();
}

void PulseAudioHal::readCallback(pa_stream* s, size_t, void* p) {
  auto* proc = static_cast<Proc*>(p);
  const size_t frame = pa_frame_size(&proc->spec);
  const void* data = nullptr;
  size_t n = 0;
  // Peeked until empty (0 bytes), without asking pa_stream_readable_size() first: every libpulse
  // stream call checks for a fork with a getpid() system call, at 100 callbacks a second.
  for (;;) {
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
    if (data == nullptr) {  // a hole: nothing to read
      proc->partial.clear();
      pa_stream_drop(s);
      continue;
    }
    if (proc->partial.empty() && n % frame == 0) {
      // The block reads the server's memory in place; it is valid until the drop.
      deliver(proc->block, proc->spec.channels, const_cast<void*>(data), n);
    } else {
      const auto* bytes = static_cast<const std::byte*>(data);
      proc->partial.insert(proc->partial.end(), bytes, bytes + n);
      const size_t whole = proc->partial.size() / frame * frame;
      if (whole > 0) {
        deliver(proc->block, proc->spec.channels, proc->partial.data(), whole);
        proc->partial.erase(proc->partial.begin(), proc->partial.begin() + whole);
      }
    }
    pa_stream_drop(s);
  }
}

AudioStatus PulseAudioHal::AudioDeviceStart(AudioObjectId device, AudioDeviceIOProcId procId) {
  const AudioStatus connected = capture_.ensureConnected();
  if (connected != kAudioStatusOk) return connected;
  PulseConnection::Lock lock(capture_);
  auto it = procs_.find(procId);
  if (it == procs_.end() || it->second->device != device) return kAudioErrBadProc;
  Proc& proc = *it->second;
  if (proc.stream != nullptr) return kAudioStatusOk;  // already running
  if (!capture_.ready()) return capture_.lastError();

  pa_stream* stream = pa_stream_new(capture_.context(), "pendrel microphone", &proc.spec, nullptr);
  if (stream == nullptr) return capture_.lastError();
  pa_stream_set_state_callback(stream, &PulseAudioHal::streamStateCallback, &capture_);
  pa_stream_set_read_callback(stream, &PulseAudioHal::readCallback, &proc);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragment, &proc.spec));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  AudioStatus status = kAudioStatusOk;
  if (pa_stream_connect_record(stream, proc.sourceName.c_str(), &attr, flags) < 0) {
    status = capture_.lastError();
  } else {
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        status = capture_.lastError();
        break;
      }
      capture_.waitSignal();
    }
  }
  if (status != kAudioStatusOk) {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    return status;
  }
  proc.partial.clear();
  proc.stream = stream;
  return kAudioStatusOk;
}

void PulseAudioHal::stopLocked(Proc& proc) {
  if (proc.stream == nullptr) return;
  pa_stream_set_read_callback(proc.stream, nullptr, nullptr);
  pa_stream_set_state_callback(proc.stream, nullptr, nullptr);
  pa_stream_disconnect(proc.stream);
  pa_stream_unref(proc.stream);
  proc.stream = nullptr;
  proc.partial.clear();
}

AudioStatus PulseAudioHal::AudioDeviceStop(AudioObjectId device, AudioDeviceIOProcId procId) {
  PulseConnection::Lock lock(capture_);
  auto it = procs_.find(procId);
  if (it == procs_.end() || it->second->device != device) return kAudioErrBadProc;
  stopLocked(*it->second);
  return kAudioStatusOk;
}

AudioStatus PulseAudioHal::AudioDeviceDestroyIOProcID(AudioObjectId device,
                                                      AudioDeviceIOProcId procId) {
  PulseConnection::Lock lock(capture_);
  auto it = procs_.find(procId);
  if (it == procs_.end() || it->second->device != device) return kAudioErrBadProc;
  stopLocked(*it->second);
  procs_.erase(it);
  return kAudioStatusOk;
}

}  // namespace pendrel::pulse
