/*
 * Holds, for each object, a map from property address to value. It answers the two property reads
 * by visiting the value's variant: SizeOf gives the size and Write copies the data.
 * propertyChanged compares two such tables for one property. The checks run in a fixed order:
 * object first, then property, then the kind of value.
 */
#include "platform/AudioObjectTable.h"

#include <algorithm>
#include <cstring>

namespace pendrel {

void AudioObjectTable::addObject(AudioObjectId object) {
  // operator[] inserts an empty property map only when the object is absent, and leaves an
  // existing object's properties untouched.
  objects_[object];
}

void AudioObjectTable::set(AudioObjectId object, const AudioPropertyAddress& address,
                           AudioPropertyValue value) {
  objects_[object][address] = std::move(value);
}

void AudioObjectTable::erase(AudioObjectId object, const AudioPropertyAddress& address) {
  auto it = objects_.find(object);
  // Erasing from an absent object, or erasing an absent property, does nothing.
  if (it != objects_.end()) it->second.erase(address);
}

void AudioObjectTable::removeObject(AudioObjectId object) {
  objects_.erase(object);
}

const AudioPropertyValue* AudioObjectTable::find(AudioObjectId object,
                                                 const AudioPropertyAddress& address) const {
  auto it = objects_.find(object);
  if (it == objects_.end()) return nullptr;
  auto p = it->second.find(address);
  return p == it->second.end() ? nullptr : &p->second;
}

namespace {

// A list reports 4 bytes per id, so 3 ids give 12. A string reports the size of one reference, not
// the text's length. A count reports 4 bytes per item, so a count of 2 gives 8, even though its
// data cannot be read.
struct SizeOf {
  uint32_t operator()(uint32_t) const { return 4; }
  uint32_t operator()(const std::vector<uint32_t>& ids) const {
    return static_cast<uint32_t>(4 * ids.size());
  }
  uint32_t operator()(const std::optional<std::string>&) const { return sizeof(AudioStringRef); }
  uint32_t operator()(const AudioStreamDescription&) const {
    return sizeof(AudioStreamDescription);
  }
  uint32_t operator()(const AudioItemCount& c) const { return 4 * c.count; }
};

// On success each overload writes to out and sets *ioDataSize to the bytes written. On failure it
// returns before touching either.
struct Write {
  uint32_t* ioDataSize;
  void* out;

  AudioStatus operator()(uint32_t v) const {
    if (*ioDataSize < 4) return kAudioErrBadSize;
    std::memcpy(out, &v, 4);
    *ioDataSize = 4;
    return kAudioStatusOk;
  }
  AudioStatus operator()(const std::vector<uint32_t>& ids) const {
    // Only whole entries that fit are copied. With 5 ids and room for 10 bytes, n is 2, so 8 bytes
    // are written and *ioDataSize becomes 8. With room below 4, nothing is copied, the size
    // becomes 0 and the read still succeeds.
    const size_t n = std::min<size_t>(ids.size(), *ioDataSize / 4);
    if (n > 0) std::memcpy(out, ids.data(), 4 * n);
    *ioDataSize = static_cast<uint32_t>(4 * n);
    return kAudioStatusOk;
  }
  AudioStatus operator()(const std::optional<std::string>& text) const {
    if (*ioDataSize < sizeof(AudioStringRef)) return kAudioErrBadSize;
    auto* ref = static_cast<AudioStringRef*>(out);
    *ref = text ? std::make_unique<std::string>(*text) : nullptr;
    *ioDataSize = sizeof(AudioStringRef);
    return kAudioStatusOk;
  }
  AudioStatus operator()(const AudioStreamDescription& d) const {
    if (*ioDataSize < sizeof d) return kAudioErrBadSize;
    std::memcpy(out, &d, sizeof d);
    *ioDataSize = sizeof d;
    return kAudioStatusOk;
  }
  // A count can be sized but its data is never readable.
  AudioStatus operator()(const AudioItemCount&) const { return kAudioErrUnsupported; }
};

}  // namespace

AudioStatus AudioObjectTable::getSize(AudioObjectId object, const AudioPropertyAddress& address,
                                      uint32_t* outDataSize) const {
  // The object is checked before the property, so a missing object and a missing property give
  // different errors.
  if (!hasObject(object)) return kAudioErrNoEntity;
  const AudioPropertyValue* value = find(object, address);
  if (value == nullptr) return kAudioErrUnknownProperty;
  *outDataSize = std::visit(SizeOf{}, *value);
  return kAudioStatusOk;
}

AudioStatus AudioObjectTable::getData(AudioObjectId object, const AudioPropertyAddress& address,
                                      uint32_t* ioDataSize, void* outData) const {
  if (!hasObject(object)) return kAudioErrNoEntity;
  const AudioPropertyValue* value = find(object, address);
  if (value == nullptr) return kAudioErrUnknownProperty;
  return std::visit(Write{ioDataSize, outData}, *value);
}

bool propertyChanged(const AudioObjectTable& before, const AudioObjectTable& after,
                     AudioObjectId object, const AudioPropertyAddress& address) {
  // An object absent from either table makes none of its properties changed.
  if (!before.hasObject(object) || !after.hasObject(object)) return false;
  const AudioPropertyValue* a = before.find(object, address);
  const AudioPropertyValue* b = after.find(object, address);
  // If exactly one side lacks the property it counts as changed; if both lack it, it does not.
  if (a == nullptr || b == nullptr) return a != b;
  // Values holding different variant alternatives compare unequal, so a change of kind counts as
  // changed.
  return !(*a == *b);
}

}  // namespace pendrel
