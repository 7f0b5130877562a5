#include "platform/pulse/PulseCaptureStream.h"

#include <algorithm>
#include <optional>
#include <string>

namespace pendrel::pulse {
namespace {

// The stream is read in blocks of 40 ms (ScreenCaptureKit's own sample buffers hold about 21 ms):
// a sink that runs at a lower latency for another client pushes smaller pieces, which are
// gathered first, so that conversion, metering and the file write run 25 times a second, not 100.
constexpr pa_usec_t kBlock = 40 * PA_USEC_PER_MSEC;
constexpr auto kEvents =
    static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);

std::string errorText(int paError) {
  return pa_strerror(paError);
}

}  // namespace

// Every member below `delegate_` is guarded by C's lock. The pa_stream callbacks carry `this`;
// they are cleared, and a lookup in flight cancelled, under that lock before the object goes.
class PulseAudioCapture::Stream final : public CaptureStream {
 public:
  Stream(PulseAudioCapture& owner, uint64_t identity, const StreamConfiguration& configuration,
         StreamDelegate& delegate)
      : CaptureStream(identity), owner_(owner), delegate_(delegate) {
    spec_.format = PA_SAMPLE_FLOAT32NE;
    spec_.rate = static_cast<uint32_t>(configuration.sampleRate);
    spec_.channels = static_cast<uint8_t>(configuration.channelCount);
    blockBytes_ = pa_usec_to_bytes(kBlock, &spec_);
    description_ =
        AudioFormat{static_cast<double>(spec_.rate), spec_.channels, SampleType::float32, true}
            .streamDescription();
  }

  ~Stream() override {
    PulseConnection::Lock lock(owner_.conn_);
    stopLocked();
  }

  sidecar::Status addStreamOutput(StreamOutput& output, StreamOutputType type,
                                  SerialQueue&) override {
    // Deliveries run on C's loop thread, which stands in for the audio queue; there is no video.
    if (type != StreamOutputType::audio) return sidecar::Status::Ok();
    PulseConnection::Lock lock(owner_.conn_);
    output_ = &output;
    return sidecar::Status::Ok();
  }

  void startCapture(std::function<void(sidecar::Status)> completion) override {
    completion(start());
  }

  void stopCapture(std::function<void(sidecar::Status)> completion) override {
    {
      PulseConnection::Lock lock(owner_.conn_);
      stopLocked();
    }
    completion(sidecar::Status::Ok());
  }

  // Loop thread, lock held: looks up the default sink and moves to its monitor if it changed.
  void follow() {
    if (!running_) return;
    cancelLookup();
    lookup_ = pa_context_get_server_info(owner_.conn_.context(), &Stream::serverInfo, this);
    if (lookup_ == nullptr) noSink();
  }

 private:
  sidecar::Status start() {
    PulseConnection& conn = owner_.conn_;
    const AudioStatus connected = conn.ensureConnected();
    if (connected != kAudioStatusOk) return sidecar::Status::Error(errorText(-connected));
    PulseConnection::Lock lock(conn);
    if (!conn.ready()) return sidecar::Status::Error(errorText(-conn.lastError()));
    if (!pa_sample_spec_valid(&spec_)) return sidecar::Status::Error(errorText(PA_ERR_INVALID));

    std::string sink, monitor;
    if (!defaultSinkMonitor(&sink, &monitor)) {
      if (!conn.ready()) return sidecar::Status::Error(errorText(-conn.lastError()));
      return sidecar::Status::Error(errorText(PA_ERR_NOENTITY));
    }
    pa_stream* stream = connect(monitor);
    if (stream == nullptr) return sidecar::Status::Error(errorText(-conn.lastError()));
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        const int error = pa_context_errno(conn.context());
        release(stream);
        return sidecar::Status::Error(errorText(error != 0 ? error : PA_ERR_UNKNOWN));
      }
      conn.waitSignal();
    }
    stream_ = stream;
    sink_ = sink;
    running_ = true;
    owner_.running_.push_back(this);
    return sidecar::Status::Ok();
  }

  // Lock held, not on the loop thread: the default sink's name and its monitor source, waited for.
  bool defaultSinkMonitor(std::string* sink, std::string* monitor) {
    PulseConnection& conn = owner_.conn_;
    struct Answer {
      std::string sink, monitor;
    } answer;
    pa_operation* op = pa_context_get_server_info(
        conn.context(),
        [](pa_context*, const pa_server_info* info, void* a) {
          if (info != nullptr && info->default_sink_name != nullptr)
            static_cast<Answer*>(a)->sink = info->default_sink_name;
        },
        &answer);
    if (!conn.wait(op) || answer.sink.empty()) return false;
    op = pa_context_get_sink_info_by_name(
        conn.context(), answer.sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int, void* a) {
          if (info != nullptr && info->monitor_source_name != nullptr &&
              info->monitor_source != PA_INVALID_INDEX)
            static_cast<Answer*>(a)->monitor = info->monitor_source_name;
        },
        &answer);
    if (!conn.wait(op) || answer.monitor.empty()) return false;
    *sink = answer.sink;
    *monitor = answer.monitor;
    return true;
  }

  // Lock held: a new record stream of source, connecting; nullptr when it cannot even begin.
  pa_stream* connect(const std::string& source) {
    pa_stream* s = pa_stream_new(owner_.conn_.context(), "pendrel system audio", &spec_, nullptr);
    if (s == nullptr) return nullptr;
    pa_stream_set_state_callback(s, &Stream::stateChanged, this);
    pa_stream_set_read_callback(s, &Stream::readable, this);
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kBlock, &spec_));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s, source.c_str(), &attr, flags) < 0) {
      release(s);
      return nullptr;
    }
    return s;
  }

  // Lock held: no callback of s runs after this.
  static void release(pa_stream*& s) {
    if (s == nullptr) return;
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_state_callback(s, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
    pa_stream_unref(s);
    s = nullptr;
  }

  void cancelLookup() {
    if (lookup_ == nullptr) return;
    pa_operation_cancel(lookup_);
    pa_operation_unref(lookup_);
    lookup_ = nullptr;
  }

  void stopLocked() {
    running_ = false;
    cancelLookup();
    release(pending_);
    release(stream_);
    gathered_.clear();
    auto& list = owner_.running_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }

  // Loop thread, lock held: the system audio is gone for good; the delegate hears why.
  void stopOnItsOwn(int paError) {
    stopLocked();
    delegate_.streamDidStopWithError(*this, errorText(paError));
  }

  // Loop thread, lock held: the lookup found no default sink with a monitor.
  void noSink() {
    // Still recording the old sink (the new default has no monitor): stay with it.
    if (stream_ != nullptr || pending_ != nullptr) return;
    stopOnItsOwn(lost_ != 0 ? lost_ : PA_ERR_KILLED);
  }

  static void serverInfo(pa_context* c, const pa_server_info* info, void* self) {
    auto* s = static_cast<Stream*>(self);
    pa_operation_unref(s->lookup_);
    s->lookup_ = nullptr;
    if (!s->running_) return;
    const std::string sink =
        info != nullptr && info->default_sink_name != nullptr ? info->default_sink_name : "";
    if (sink.empty()) return s->noSink();
    if (s->stream_ != nullptr && sink == s->sink_) {
      release(s->pending_);  // back to the sink being recorded before a move completed
      return;
    }
    if (s->pending_ != nullptr && sink == s->pendingSink_) return;  // already on its way
    s->lookupSink_ = sink;
    s->lookup_ = pa_context_get_sink_info_by_name(c, sink.c_str(), &Stream::sinkInfo, s);
    if (s->lookup_ == nullptr) s->noSink();
  }

  static void sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* s = static_cast<Stream*>(self);
    if (eol == 0) {
      if (info != nullptr && info->monitor_source_name != nullptr &&
          info->monitor_source != PA_INVALID_INDEX)
        s->lookupMonitor_ = info->monitor_source_name;
      return;
    }
    pa_operation_unref(s->lookup_);
    s->lookup_ = nullptr;
    const std::string monitor = std::move(s->lookupMonitor_);
    s->lookupMonitor_.clear();
    if (!s->running_) return;
    if (monitor.empty()) return s->noSink();
    release(s->pending_);
    s->pending_ = s->connect(monitor);
    s->pendingSink_ = s->lookupSink_;
    if (s->pending_ == nullptr) s->noSink();
  }

  static void stateChanged(pa_stream* stream, void* self) {
    auto* s = static_cast<Stream*>(self);
    PulseConnection& conn = s->owner_.conn_;
    conn.signal();  // a start may be waiting for this stream
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (stream == s->pending_) {
      // A new monitor takes over at its first data (see readable), not when it is ready: a
      // monitor can be ready well before it delivers, and the old one fills the time between.
      if (!PA_STREAM_IS_GOOD(state)) {
        release(s->pending_);
        if (s->stream_ == nullptr) s->noSink();
      }
      return;
    }
    if (stream != s->stream_ || !s->running_ || PA_STREAM_IS_GOOD(state)) return;
    // The recorded stream failed.
    const int error = pa_context_errno(conn.context());
    release(s->stream_);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(conn.context()))) {
      s->stopOnItsOwn(error != 0 ? error : PA_ERR_CONNECTIONTERMINATED);
      return;
    }
    // Its sink went away: the server picks another default, which the stream follows.
    s->lost_ = error != 0 ? error : PA_ERR_KILLED;
    s->follow();
  }

  static void readable(pa_stream* stream, size_t readableBytes, void* self) {
    auto* s = static_cast<Stream*>(self);
    if (stream == s->pending_) s->takeOver();
    const bool current = stream == s->stream_ && s->output_ != nullptr;
    // Called at every piece the server pushes, with what is readable now (asking the stream
    // again would cost a getpid() system call, libpulse's fork check); read once a block has
    // gathered.
    if (current && readableBytes < s->blockBytes_) return;
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(stream, &data, &n) < 0 || n == 0) break;
      if (data == nullptr) {
        // A hole: what came before goes out, then an invalid buffer, which changes nothing.
        if (current) {
          s->deliverGathered();
          s->gathered_.clear();
          s->output_->streamDidOutputSampleBuffer(*s, CaptureSampleBuffer(),
                                                  StreamOutputType::audio);
        }
      } else if (current) {
        const auto* bytes = static_cast<const std::byte*>(data);
        s->gathered_.insert(s->gathered_.end(), bytes, bytes + n);
      }
      pa_stream_drop(stream);
    }
    if (current) s->deliverGathered();
  }

  // Loop thread, lock held: the new default sink's monitor delivers; the old stream goes.
  void takeOver() {
    release(stream_);
    stream_ = pending_;
    pending_ = nullptr;
    sink_ = pendingSink_;
    gathered_.clear();
    lost_ = 0;
  }

  // The whole frames gathered go out as one sample buffer; a partial frame (never seen, but not
  // promised) waits for the rest.
  void deliverGathered() {
    const size_t frame = pa_frame_size(&spec_);
    const size_t whole = gathered_.size() / frame * frame;
    if (whole == 0) return;
    output_->streamDidOutputSampleBuffer(
        *this,
        CaptureSampleBuffer(description_, static_cast<int64_t>(whole / frame),
                            {gathered_.data(), whole}),
        StreamOutputType::audio);
    gathered_.erase(gathered_.begin(), gathered_.begin() + static_cast<std::ptrdiff_t>(whole));
  }

  PulseAudioCapture& owner_;
  StreamDelegate& delegate_;
  pa_sample_spec spec_{};
  AudioStreamDescription description_;

  StreamOutput* output_ = nullptr;
  bool running_ = false;
  pa_stream* stream_ = nullptr;   // the stream whose data is delivered
  std::string sink_;              // the sink whose monitor stream_ records
  pa_stream* pending_ = nullptr;  // connecting to a new default sink's monitor
  std::string pendingSink_;
  pa_operation* lookup_ = nullptr;  // a default-sink lookup in flight
  std::string lookupSink_, lookupMonitor_;
  int lost_ = 0;                     // why the last recorded stream failed, while following
  size_t blockBytes_ = 0;            // kBlock in bytes of spec_
  std::vector<std::byte> gathered_;  // read from stream_, not yet delivered
};

PulseAudioCapture::PulseAudioCapture(PulseConnection& capture) : conn_(capture) {
  conn_.subscribe(kEvents,
                  [this](pa_subscription_event_type_t type, uint32_t) { serverEvent(type); });
}

PulseAudioCapture::~PulseAudioCapture() {
  conn_.subscribe(PA_SUBSCRIPTION_MASK_NULL, nullptr);
}

std::shared_ptr<CaptureStream> PulseAudioCapture::makeStream(const ContentFilter&,
                                                             const StreamConfiguration& config,
                                                             StreamDelegate& delegate) {
  uint64_t identity;
  {
    PulseConnection::Lock lock(conn_);
    identity = nextIdentity_++;
  }
  return std::make_shared<Stream>(*this, identity, config, delegate);
}

void PulseAudioCapture::serverEvent(pa_subscription_event_type_t type) {
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // A new default sink shows as a server change; a sink going away may leave the default as it
  // was named a moment longer, so its removal is looked at too.
  const bool relevant =
      facility == PA_SUBSCRIPTION_EVENT_SERVER ||
      (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_REMOVE);
  if (!relevant) return;
  // A copy: a stream that finds no sink left stops and leaves running_.
  const std::vector<Stream*> streams = running_;
  for (Stream* s : streams) s->follow();
}

}  // namespace pendrel::pulse
