// SerialQueue: a named worker thread that runs submitted tasks one at a time, in submission order,
// with delayed tasks and repeating timers. The recorder's three queues are instances of it:
// "tirvo.recorder.stdin" (requests), "tirvo.recorder.audio" (every audio callback, so the file is
// never written concurrently) and "tirvo.recorder.audiomon" (the process monitor).
//
// Thread-safety: every member may be called from any thread, including from the queue's own tasks.
// Tasks never overlap and each runs to the end before the next starts. A task submitted at time t
// runs after every delayed task of the same queue whose deadline is t or earlier. An error thrown
// by a task is logged ("pendrel: <queue name>: task failed: <text>") and the queue goes on.
//
// Time comes from a QueueClock: the real monotonic clock, or a VirtualQueueClock that tests move
// forward by hand, so delayed work and timers can be tested without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace pendrel {

class SerialQueue;

// Monotonic time for the queues, as nanoseconds since the clock's own epoch.
class QueueClock {
 public:
  using Time = std::chrono::nanoseconds;
  virtual ~QueueClock() = default;

  virtual Time now() const = 0;

  // Called by a queue's worker with lock held: blocks on cv until it is notified or the clock
  // reaches deadline (whichever comes first; spurious returns are allowed). lock is held again on
  // return.
  virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         Time deadline) = 0;

  // A queue registers itself for the life of its worker so that a clock whose time jumps can wake
  // it. The real clock needs no registration.
  virtual void subscribe(SerialQueue*) {}
  virtual void unsubscribe(SerialQueue*) {}
};

// The process's monotonic clock (std::chrono::steady_clock). Stateless; lives for the process.
QueueClock& steadyQueueClock();

// A clock for tests: time stands still until advance() moves it, which then wakes every queue on
// this clock so their due work runs. Starts at 0. Must outlive the queues that use it.
class VirtualQueueClock final : public QueueClock {
 public:
  Time now() const override { return Time(now_.load()); }
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 Time deadline) override;
  void subscribe(SerialQueue* queue) override;
  void unsubscribe(SerialQueue* queue) override;

  // Moves the time forward by d and wakes the subscribed queues. Returns at once; to wait until
  // the due work has run, call sync() on the queue afterwards (a task submitted now runs after
  // every task that is due now).
  void advance(Time d);

 private:
  std::atomic<int64_t> now_{0};
  std::mutex mu_;  // guards queues_; held while waking them (see advance)
  std::vector<SerialQueue*> queues_;
};

// A repeating timer on a queue, made by SerialQueue::startTimer. It fires at its first deadline
// and then every interval after the previous deadline; when the queue falls behind by more than an
// interval, the missed firings collapse into one and the next deadline is the next multiple of the
// interval that lies in the future. Destroying (or cancel()ing) it stops future firings; a firing
// already running on the queue completes.
class RepeatingTimer {
 public:
  ~RepeatingTimer() { cancel(); }
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void cancel() { state_->cancelled = true; }

 private:
  friend class SerialQueue;
  struct State {
    std::atomic<bool> cancelled{false};
    std::function<void()> handler;
    QueueClock::Time interval{};
  };
  explicit RepeatingTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class SerialQueue {
 public:
  using Task = std::function<void()>;
  using Duration = QueueClock::Time;

  // Starts the worker thread. name is kept for diagnostics and as the thread's name (cut to the
  // 15 characters the system allows).
  explicit SerialQueue(std::string name, QueueClock& clock = steadyQueueClock());

  // Stops the worker: the running task completes, tasks not yet started are dropped. Must not be
  // called from one of this queue's own tasks.
  ~SerialQueue();

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& name() const { return name_; }
  QueueClock& clock() const { return clock_; }

  // Runs task on the worker after every task submitted before it.
  void async(Task task);

  // Runs task on the worker once delay has passed (delay 0 or less: as async).
  void asyncAfter(Duration delay, Task task);

  // Runs task on the worker and waits for it to finish. Called from one of this queue's own tasks
  // it runs task at once, in place, rather than wait for itself forever.
  void sync(const Task& task);

  // A timer whose handler runs on this queue first at now + firstDelay and then every interval.
  // interval must be above 0. The timer stops when the returned object is destroyed.
  std::unique_ptr<RepeatingTimer> startTimer(Duration firstDelay, Duration interval, Task handler);

  // True when called from this queue's worker thread.
  bool isCurrent() const { return std::this_thread::get_id() == workerId_.load(); }

  // Wakes the worker so it looks at the clock again. Called by the clock.
  void wake();

 private:
  struct Timed {
    QueueClock::Time deadline;
    uint64_t seq;  // submission order among tasks with the same deadline
    Task task;
    bool operator>(const Timed& o) const {
      return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
    }
  };

  void asyncAt(QueueClock::Time deadline, Task task);
  void promoteDueLocked();  // requires mu_
  void run();
  static void scheduleTick(SerialQueue* queue, std::shared_ptr<RepeatingTimer::State> state,
                           QueueClock::Time deadline);

  const std::string name_;
  QueueClock& clock_;

  std::mutex mu_;  // guards ready_, timed_, nextSeq_, stopping_
  std::condition_variable cv_;
  std::deque<Task> ready_;
  std::priority_queue<Timed, std::vector<Timed>, std::greater<Timed>> timed_;
  uint64_t nextSeq_ = 0;
  bool stopping_ = false;

  std::atomic<std::thread::id> workerId_{};
  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace pendrel
