/*
 * Keeps every listener registration for the life of the registry and compares two tables on
 * demand. Each registration whose property differs gets its block queued as a task. The lock
 * covers only the scan of entries_.
 */
#include "platform/AudioListeners.h"

#include <utility>

#include "SerialQueue.h"

namespace pendrel {

void AudioListenerRegistry::add(AudioObjectId object, const AudioPropertyAddress& address,
                                SerialQueue& queue, AudioPropertyListenerBlock block) {
  std::lock_guard<std::mutex> guard(mu_);
  entries_.push_back({object, address, &queue, std::move(block)});
}

bool AudioListenerRegistry::empty() const {
  std::lock_guard<std::mutex> guard(mu_);
  return entries_.empty();
}

SerialQueue* AudioListenerRegistry::firstQueue() const {
  std::lock_guard<std::mutex> guard(mu_);
  return entries_.empty() ? nullptr : entries_.front().queue;
}

size_t AudioListenerRegistry::dispatch(const AudioObjectTable& before,
                                       const AudioObjectTable& after) {
  // Tasks are gathered here and posted only once mu_ is released.
  std::vector<std::pair<SerialQueue*, SerialQueue::Task>> due;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (const Entry& e : entries_) {
      if (!propertyChanged(before, after, e.object, e.address)) continue;
      // Each task captures its own copies of the block and the address, so it stays valid after
      // the lock is dropped. The block is called with a count of 1 and a pointer to that copied
      // address.
      due.emplace_back(e.queue, [block = e.block, address = e.address] { block(1, &address); });
    }
  }
  // Posting outside the lock means mu_ is never held across queue->async. A task that calls back
  // into the registry therefore cannot wait on this thread's lock.
  for (auto& [queue, task] : due) queue->async(std::move(task));
  return due.size();
}

}  // namespace pendrel
