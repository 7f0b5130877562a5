#include "SerialQueue.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <future>

#include "sidecar/log.h"

namespace pendrel {

namespace {

class SteadyQueueClock final : public QueueClock {
 public:
  Time now() const override {
    return std::chrono::duration_cast<Time>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 Time deadline) override {
    cv.wait_until(lock,
                  std::chrono::steady_clock::time_point(
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
  }
};

}  // namespace

QueueClock& steadyQueueClock() {
  static SteadyQueueClock clock;  // stateless
  return clock;
}

void VirtualQueueClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                  Time) {
  // The deadline can only be reached through advance(), which wakes the queue.
  cv.wait(lock);
}

void VirtualQueueClock::subscribe(SerialQueue* queue) {
  std::lock_guard<std::mutex> guard(mu_);
  queues_.push_back(queue);
}

void VirtualQueueClock::unsubscribe(SerialQueue* queue) {
  std::lock_guard<std::mutex> guard(mu_);
  queues_.erase(std::remove(queues_.begin(), queues_.end(), queue), queues_.end());
}

void VirtualQueueClock::advance(Time d) {
  now_ += d.count();
  // mu_ stays held while waking so that no queue can unsubscribe and be destroyed in between.
  // A queue never takes mu_ while it holds its own mutex, so the order is always clock, queue.
  std::lock_guard<std::mutex> guard(mu_);
  for (SerialQueue* queue : queues_) queue->wake();
}

SerialQueue::SerialQueue(std::string name, QueueClock& clock)
    : name_(std::move(name)), clock_(clock) {
  clock_.subscribe(this);
  worker_ = std::thread([this] { run(); });
  std::string threadName = name_.substr(0, 15);
  pthread_setname_np(worker_.native_handle(), threadName.c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
  clock_.unsubscribe(this);
}

void SerialQueue::wake() {
  // Taking mu_ orders the wake-up after the worker's check of the clock, so it cannot be lost.
  std::lock_guard<std::mutex> guard(mu_);
  cv_.notify_all();
}

void SerialQueue::promoteDueLocked() {
  if (timed_.empty()) return;
  const QueueClock::Time now = clock_.now();
  while (!timed_.empty() && timed_.top().deadline <= now) {
    // top() is const; the task is moved out just before the entry is popped.
    ready_.push_back(std::move(const_cast<Timed&>(timed_.top()).task));
    timed_.pop();
  }
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    promoteDueLocked();  // due delayed work goes first
    ready_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void SerialQueue::asyncAt(QueueClock::Time deadline, Task task) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    timed_.push(Timed{deadline, nextSeq_++, std::move(task)});
  }
  cv_.notify_all();
}

void SerialQueue::asyncAfter(Duration delay, Task task) {
  if (delay <= Duration::zero()) {
    async(std::move(task));
    return;
  }
  asyncAt(clock_.now() + delay, std::move(task));
}

void SerialQueue::sync(const Task& task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  async([&task, &done] {
    try {
      task();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

void SerialQueue::scheduleTick(SerialQueue* queue, std::shared_ptr<RepeatingTimer::State> state,
                               QueueClock::Time deadline) {
  queue->asyncAt(deadline, [queue, state, deadline] {
    if (state->cancelled) return;
    state->handler();
    if (state->cancelled) return;
    QueueClock::Time next = deadline + state->interval;
    const QueueClock::Time now = queue->clock_.now();
    if (next <= now) next += ((now - next) / state->interval + 1) * state->interval;
    scheduleTick(queue, state, next);
  });
}

std::unique_ptr<RepeatingTimer> SerialQueue::startTimer(Duration firstDelay, Duration interval,
                                                        Task handler) {
  auto state = std::make_shared<RepeatingTimer::State>();
  state->handler = std::move(handler);
  state->interval = interval > Duration::zero() ? interval : Duration(1);
  std::unique_ptr<RepeatingTimer> timer(new RepeatingTimer(state));
  scheduleTick(this, std::move(state), clock_.now() + std::max(firstDelay, Duration::zero()));
  return timer;
}

void SerialQueue::run() {
  workerId_ = std::this_thread::get_id();
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        if (stopping_) return;
        promoteDueLocked();
        if (!ready_.empty()) break;
        if (timed_.empty())
          cv_.wait(lock);
        else
          clock_.waitUntil(lock, cv_, timed_.top().deadline);
      }
      task = std::move(ready_.front());
      ready_.pop_front();
    }
    // An error escaping a task would end the process (and an active recording with it).
    try {
      task();
    } catch (const std::exception& e) {
      sidecar::logErr("pendrel: " + name_ + ": task failed: " + e.what());
    } catch (...) {
      sidecar::logErr("pendrel: " + name_ + ": task failed");
    }
  }
}

}  // namespace pendrel
