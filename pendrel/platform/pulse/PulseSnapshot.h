// PulseSnapshot: what the PulseAudio server reports at one moment, in plain types (clients, their
// playback and record streams, sources, sinks, the defaults), and PulseObjectModel, which turns a
// snapshot into the layer's audio objects:
//
// - one process object per distinct client pid (application.process.id), in the order of each
//   pid's first client; clients without a pid are left out;
// - devices: the sources that are not monitors, then the sinks; monitors are never devices;
// - the default input device: the default source, unless it is a monitor (then none);
// - a process takes input while one of its record streams is uncorked on a non-monitor source,
//   and plays while one of its playback streams is uncorked.
//
// Ids are the model's own, never PulseAudio indices: processes are keyed by pid, devices by
// their PulseAudio name; an id lasts while its key is seen and is never given out again.
//
// Threading: the snapshot is a plain value; a model is used under its owner's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/AudioObjectTable.h"

namespace pendrel::pulse {

struct ClientInfo {
  uint32_t index = 0;
  std::optional<int32_t> pid;  // application.process.id, when it is a number above 0
  std::string applicationName;
};

// A playback stream (sink input) or a record stream (source output).
struct StreamInfo {
  uint32_t index = 0;
  std::optional<uint32_t> client;  // nullopt: made by a module, not a client
  uint32_t device = 0;             // index of its sink or source
  bool corked = false;
};

struct DeviceInfo {  // a source or a sink
  uint32_t index = 0;
  std::string name;
  std::string description;
  bool monitor = false;  // a source that monitors a sink
  bool running = false;
  uint32_t rate = 0;
  uint32_t channels = 0;
  std::string monitorSource;  // a sink's monitor source ("" for sources)
};

struct Snapshot {
  std::vector<ClientInfo> clients;
  std::vector<StreamInfo> sinkInputs;
  std::vector<StreamInfo> sourceOutputs;
  std::vector<DeviceInfo> sources;
  std::vector<DeviceInfo> sinks;
  std::string defaultSource;
  std::string defaultSink;
};

// "12" -> 12; nullopt for anything but a decimal number from 1 to INT32_MAX.
std::optional<int32_t> parsePid(const char* text);

class PulseObjectModel {
 public:
  // bundleIdOf(pid): the process's identifier, or nullopt; asked once per process object.
  explicit PulseObjectModel(std::function<std::optional<std::string>(int32_t pid)> bundleIdOf);

  // The objects of the snapshot. Keys the snapshot no longer has retire their ids.
  AudioObjectTable build(const Snapshot& s);

  // The PulseAudio name of the source behind a device id, or nullopt when the id is not a live
  // source.
  std::optional<std::string> sourceName(AudioObjectId device) const;

 private:
  AudioObjectId idFor(const std::string& key);

  std::function<std::optional<std::string>(int32_t)> bundleIdOf_;
  AudioObjectId next_ = 2;  // 0 is no object, 1 the system object
  std::map<std::string, AudioObjectId> ids_;
  std::map<AudioObjectId, std::string> keys_;
  std::map<AudioObjectId, std::optional<std::string>> bundleIds_;
};

}  // namespace pendrel::pulse
