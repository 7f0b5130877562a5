// AudioObjectTable: the audio objects and their property values at one moment, and the read rules
// of the layer's two property operations over them. Both backends describe what they see as a
// table (the PulseAudio backend derives one from a snapshot of the sound server, the simulated
// one is scripted), so both read the same way; comparing two tables tells which properties
// changed, which is what the listeners are told.
//
// Threading: a plain value; no lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/AudioFormat.h"
#include "platform/AudioHal.h"

namespace pendrel {

// A property whose data cannot be read but whose size tells a count: 4 bytes per item ('stm#').
struct AudioItemCount {
  uint32_t count = 0;
  bool operator==(const AudioItemCount&) const = default;
};

// A 4-byte value (an id, a pid as its two's-complement bits, a flag), a list of ids, a string
// (nullopt: the read succeeds and hands back a null reference), a stream format, or a count.
using AudioPropertyValue = std::variant<uint32_t, std::vector<uint32_t>, std::optional<std::string>,
                                        AudioStreamDescription, AudioItemCount>;

class AudioObjectTable {
 public:
  // Adds the object (without properties) if it is not there.
  void addObject(AudioObjectId object);
  // Sets a property, adding the object if needed.
  void set(AudioObjectId object, const AudioPropertyAddress& address, AudioPropertyValue value);
  void erase(AudioObjectId object, const AudioPropertyAddress& address);
  void removeObject(AudioObjectId object);

  bool hasObject(AudioObjectId object) const { return objects_.count(object) != 0; }
  // The value, or nullptr when the object or the property is not there.
  const AudioPropertyValue* find(AudioObjectId object, const AudioPropertyAddress& address) const;

  // The two reads, with AudioHal's contract: an unknown object gives kAudioErrNoEntity, a
  // property the object lacks kAudioErrUnknownProperty, a data size too small for one value
  // (4 bytes, a string reference, 40 bytes) kAudioErrBadSize, a count's data
  // kAudioErrUnsupported; outData is untouched on failure. A list gives min(entries, room / 4)
  // entries.
  AudioStatus getSize(AudioObjectId object, const AudioPropertyAddress& address,
                      uint32_t* outDataSize) const;
  AudioStatus getData(AudioObjectId object, const AudioPropertyAddress& address,
                      uint32_t* ioDataSize, void* outData) const;

  bool operator==(const AudioObjectTable&) const = default;

 private:
  std::map<AudioObjectId, std::map<AudioPropertyAddress, AudioPropertyValue>> objects_;
};

// True when the property has changed from before to after: the object is in both tables and the
// value differs (a property present in only one of them counts as changed). An object that comes
// or goes changes none of its properties; the list that holds it changes instead.
bool propertyChanged(const AudioObjectTable& before, const AudioObjectTable& after,
                     AudioObjectId object, const AudioPropertyAddress& address);

}  // namespace pendrel
