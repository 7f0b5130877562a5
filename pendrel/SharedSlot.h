// SharedSlot<T>: a shared_ptr that one thread replaces while other threads take copies of it. A
// reader's copy keeps the object alive for as long as it uses it, whatever the slot holds by then.
//
// One small mutex guards the pointer and is held only to copy or swap it: never while another lock
// is taken, never across a call, and an object replaced by store() is released after the mutex.
// (std::atomic<std::shared_ptr> would do the same, but libstdc++ 12 builds it on a lock bit that
// ThreadSanitizer cannot see, so every use would be reported as a race.)
#pragma once

#include <memory>
#include <mutex>

namespace pendrel {

template <class T>
class SharedSlot {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> guard(mu_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      value_.swap(value);
    }
    // value now holds the previous object, released here, outside the lock.
  }

 private:
  mutable std::mutex mu_;  // guards value_
  std::shared_ptr<T> value_;
};

}  // namespace pendrel
