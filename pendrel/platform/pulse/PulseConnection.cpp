/*
 * Keeps one pa_context alive on a threaded mainloop, creating it lazily in ensureConnected and
 * tearing it down in dropContext. Blocking callers hold the mainloop lock and sleep in waitSignal,
 * while stateCallback and the operation callback in wait call signal to wake them. The
 * subscription mask and onEvent survive context replacement: subscribe stores them, and
 * ensureConnected reapplies the mask to each new context. A failed attempt records failure_ and
 * pushes nextAttempt_ back by a doubling backoff.
 */
#include "platform/pulse/PulseConnection.h"

#include <algorithm>
#include <stdexcept>

namespace pendrel::pulse {

namespace {
// Retry spacing after consecutive failures: 250, 500, 1000, 2000, 4000, then 8000 ms from then on.
constexpr std::chrono::milliseconds kFirstBackoff{250};
constexpr std::chrono::milliseconds kMaxBackoff{8000};
}  // namespace

PulseConnection::PulseConnection(std::string clientName, const char* threadName)
    : clientName_(std::move(clientName)) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) throw std::runtime_error("pa_threaded_mainloop_new failed");
  pa_threaded_mainloop_set_name(loop_, threadName);
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    throw std::runtime_error("pa_threaded_mainloop_start failed");
  }
}

PulseConnection::~PulseConnection() {
  {
    Lock lock(*this);
    dropContext();
  }
  // The lock scope has closed before this, as the mainloop must not be stopped while its lock is
  // held.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseConnection::dropContext() {
  if (context_ == nullptr) return;
  // Callbacks are cleared before disconnecting, so the resulting state change never reaches
  // stateCallback and a deliberate drop does not run onLost.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  // Reset so that a later context failing before READY does not count as a lost connection.
  wasReady_ = false;
}

bool PulseConnection::ready() const {
  return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

AudioStatus PulseConnection::lastError() const {
  if (context_ == nullptr) return failure_;
  const int e = pa_context_errno(context_);
  // An errno of 0 falls back to the error stored by the last failed attempt.
  return e == 0 ? failure_ : -e;
}

void PulseConnection::stateCallback(pa_context* c, void* self) {
  auto* conn = static_cast<PulseConnection*>(self);
  const pa_context_state_t state = pa_context_get_state(c);
  if (state == PA_CONTEXT_READY) conn->wasReady_ = true;
  // Only a context that had been ready reports a loss; a failing connection attempt is reported by
  // ensureConnected's return value instead.
  if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && conn->wasReady_) {
    conn->wasReady_ = false;
    if (conn->onLost) conn->onLost();
  }
  // Wakes the waiting loop in ensureConnected and any other waitSignal caller.
  conn->signal();
}

void PulseConnection::subscribeCallback(pa_context*, pa_subscription_event_type_t t, uint32_t idx,
                                        void* self) {
  auto* conn = static_cast<PulseConnection*>(self);
  if (conn->onEvent) conn->onEvent(t, idx);
}

AudioStatus PulseConnection::ensureConnected() {
  {
    Lock lock(*this);
    if (ready()) return kAudioStatusOk;
    const auto now = std::chrono::steady_clock::now();
    // Inside the backoff window no attempt is made; context_ was dropped on failure, so this
    // returns failure_.
    if (now < nextAttempt_) return lastError();
    dropContext();

    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "pendrel");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_),
                                            clientName_.c_str(), props);
    pa_proplist_free(props);
    AudioStatus status = kAudioStatusOk;
    if (context_ == nullptr) {
      status = kAudioErrConnectionRefused;
    } else {
      pa_context_set_state_callback(context_, &PulseConnection::stateCallback, this);
      pa_context_set_subscribe_callback(context_, &PulseConnection::subscribeCallback, this);
      // No autospawn: a server that is not running stays not running.
      if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        status = -pa_context_errno(context_);
      } else {
        for (;;) {
          const pa_context_state_t state = pa_context_get_state(context_);
          if (state == PA_CONTEXT_READY) break;
          if (!PA_CONTEXT_IS_GOOD(state)) {
            status = -pa_context_errno(context_);
            break;
          }
          waitSignal();
        }
      }
      // The operation is released without waiting for it.
      if (status == kAudioStatusOk && subscriptions != PA_SUBSCRIPTION_MASK_NULL) {
        pa_operation* op = pa_context_subscribe(context_, subscriptions, nullptr, nullptr);
        if (op != nullptr) pa_operation_unref(op);
      }
    }
    if (status != kAudioStatusOk) {
      if (status == 0) status = kAudioErrConnectionRefused;
      failure_ = status;
      dropContext();
      nextAttempt_ = now + backoff_;
      // Example: after the third failure in a row, the next attempt waits 1000 ms and backoff_
      // becomes 2000.
      backoff_ = std::min(backoff_ * 2, kMaxBackoff);
      return status;
    }
    backoff_ = kFirstBackoff;
    nextAttempt_ = {};
  }
  // Runs after the lock is released, so the handler may call back into this connection.
  if (onConnected) onConnected();
  return kAudioStatusOk;
}

void PulseConnection::subscribe(
    pa_subscription_mask_t mask,
    std::function<void(pa_subscription_event_type_t type, uint32_t index)> handler) {
  Lock lock(*this);
  subscriptions = mask;
  onEvent = std::move(handler);
  // Not ready: the stored mask is applied when ensureConnected next connects.
  if (!ready()) return;
  pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr);
  if (op != nullptr) pa_operation_unref(op);
}

bool PulseConnection::wait(pa_operation* op) {
  if (op == nullptr) return false;
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* self) { static_cast<PulseConnection*>(self)->signal(); }, this);
  bool done = false;
  for (;;) {
    const pa_operation_state_t s = pa_operation_get_state(op);
    if (s == PA_OPERATION_DONE) {
      done = true;
      break;
    }
    // A context that is no longer ready will never complete op, so waiting stops.
    if (s == PA_OPERATION_CANCELLED || !ready()) break;
    waitSignal();
  }
  pa_operation_set_state_callback(op, nullptr, nullptr);
  // Cancelling keeps op's result callbacks from running later against caller state that may be
  // gone, such as the stack Answer in defaultSinkMonitor.
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

}  // namespace pendrel::pulse
