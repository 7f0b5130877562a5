// PulseConnection: one long-lived client connection to the PulseAudio server, a pa_context on its
// own pa_threaded_mainloop. The recorder holds two (monitor/introspection and capture) for the
// life of the process; a connection per request would add and remove a server client each time,
// which the process list (and its listeners) would see.
//
// Locking: lock() takes the mainloop lock; every pa_* call on the context and its streams and
// operations happens under it. libpulse runs callbacks on the loop thread with that lock held, so
// callbacks must not take it again (they may post work elsewhere and return). No other lock of
// this class exists.
//
// Reconnection: a context that failed (the server went away or restarted) is replaced by a new
// one at the next ensureConnected(), at most once per backoff period (0.25 s, doubling to 8 s
// while attempts keep failing).
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/AudioHal.h"

namespace pendrel::pulse {

class PulseConnection {
 public:
  // threadName: at most 15 characters (the system's limit). Starts the loop thread; connects
  // only at the first ensureConnected().
  PulseConnection(std::string clientName, const char* threadName);
  // Disconnects and stops the loop thread. Not from the loop thread.
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Holds the mainloop lock while it lives.
  class Lock {
   public:
    explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Makes sure the context is connected: returns 0, or the negated PulseAudio error of the last
  // attempt (also while the backoff holds a new attempt back). Called without the lock, never from
  // the loop thread. When it connected a new context, runs onConnected (without the lock) first.
  AudioStatus ensureConnected();

  // Under the lock:
  pa_context* context() { return context_; }  // nullptr before the first connection
  bool ready() const;
  // Waits until op is done or the context fails; true when it completed. Cancels op on failure so
  // its callbacks never run afterwards. Takes ownership of op (nullptr: false).
  bool wait(pa_operation* op);
  // Waits for a signal() (pa_threaded_mainloop_wait).
  void waitSignal() { pa_threaded_mainloop_wait(loop_); }
  // The negated error of the context (kAudioErrConnectionRefused when there is no context).
  AudioStatus lastError() const;

  // From callbacks on the loop thread: wakes waitSignal().
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  bool inLoopThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }

  // Set before the first ensureConnected(); run on the loop thread (lock held) for each
  // subscription event of a connected context.
  std::function<void(pa_subscription_event_type_t type, uint32_t index)> onEvent;
  // Set before the first ensureConnected(); run on the loop thread (lock held) when a ready
  // context fails or ends.
  std::function<void()> onLost;
  // Set before the first ensureConnected(); run by ensureConnected() after it connected a new
  // context (without the lock; a good place to post a refresh).
  std::function<void()> onConnected;
  // Subscription mask applied to each new context (0: no subscription).
  pa_subscription_mask_t subscriptions = PA_SUBSCRIPTION_MASK_NULL;

  // Sets the subscription mask and onEvent together, also on a context that is connected now.
  // Called without the lock, never from the loop thread.
  void subscribe(pa_subscription_mask_t mask,
                 std::function<void(pa_subscription_event_type_t type, uint32_t index)> handler);

 private:
  static void stateCallback(pa_context* c, void* self);
  static void subscribeCallback(pa_context* c, pa_subscription_event_type_t t, uint32_t idx,
                                void* self);
  void dropContext();  // under the lock

  const std::string clientName_;
  pa_threaded_mainloop* loop_ = nullptr;
  // Under the lock:
  pa_context* context_ = nullptr;
  bool wasReady_ = false;  // context_ reached READY
  AudioStatus failure_ = kAudioErrConnectionRefused;
  std::chrono::steady_clock::time_point nextAttempt_{};
  std::chrono::milliseconds backoff_{250};
};

}  // namespace pendrel::pulse
