// AudioListenerRegistry: the property listeners of an AudioHal backend, (object, address) ->
// blocks, each with the queue it runs on. Entries are only added, never removed, so they survive
// a reconnection to the sound server. Given the table before and after a change, it posts each
// block whose property changed to its queue.
//
// Threading: every member may be called from any thread; its lock is never held while a queue is
// posted to.
#pragma once

#include <mutex>
#include <vector>

#include "platform/AudioHal.h"
#include "platform/AudioObjectTable.h"

namespace pendrel {

class AudioListenerRegistry {
 public:
  void add(AudioObjectId object, const AudioPropertyAddress& address, SerialQueue& queue,
           AudioPropertyListenerBlock block);
  bool empty() const;
  // The queue of the first registration (nullptr when there is none): where a backend runs its
  // own refresh work, off the sound server's threads.
  SerialQueue* firstQueue() const;

  // Posts every block whose property changed between the tables (propertyChanged) to its queue,
  // in registration order. Returns how many were posted.
  size_t dispatch(const AudioObjectTable& before, const AudioObjectTable& after);

 private:
  struct Entry {
    AudioObjectId object;
    AudioPropertyAddress address;
    SerialQueue* queue;
    AudioPropertyListenerBlock block;
  };
  mutable std::mutex mu_;  // guards entries_
  std::vector<Entry> entries_;
};

}  // namespace pendrel
