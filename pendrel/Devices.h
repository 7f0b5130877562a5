// The recorder's readings of the audio layer outside the capture path: object lists and string
// properties, the process and input-device listings, the lookup of an input device by its UID and
// the device label for log lines. The audio-process monitor is part of RecorderManager
// (Devices.cpp).
//
// Reading rules, the same everywhere:
// - a 4-byte value (id, pid, flag) is read into 0 and the status is not looked at, so a failed
//   read gives 0;
// - a string that cannot be read, is null or is "" is no value;
// - a list is read as a size, then as that many entries preset to 0: a failed or empty size read,
//   or a failed data read, gives []; entries a shrunken list leaves unfilled stay 0, and object 0
//   then reads as an object whose every read fails.
//
// None of these throws, fails a request or logs. Each reads the layer afresh; they keep no state
// and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/AudioHal.h"
#include "platform/RunningApps.h"

namespace pendrel {

// 'prs#' / 'dev#' of the system object; 'pdv#' of a process object in the given scope.
std::vector<AudioObjectId> _caProcessObjects(AudioHal& hal);
std::vector<AudioObjectId> _caDevices(AudioHal& hal);
std::vector<AudioObjectId> _caProcessDevices(AudioHal& hal, AudioObjectId process, uint32_t scope);

// The string property {selector, global, 0} of the object, or nullopt.
std::optional<std::string> _caString(AudioHal& hal, AudioObjectId object, uint32_t selector);

// The 4-byte property {selector, scope, 0} of the object; 0 when it cannot be read.
uint32_t _caUInt32(AudioHal& hal, AudioObjectId object, uint32_t selector,
                   uint32_t scope = kAudioObjectPropertyScopeGlobal);

// The UIDs of the devices the process takes input from, in order; devices without a UID are
// skipped; a UID may repeat.
std::vector<std::string> _processInputDeviceUIDs(AudioHal& hal, AudioObjectId process);

// True when the device's input-scope 'stm#' size can be read and is above 0.
bool _caHasInputStreams(AudioHal& hal, AudioObjectId device);

// [{"pid","name","usingMic","playing","inputDeviceUIDs"[,"bundleId"]}] in process-list order; a
// process object with neither an application name nor an identifier is left out.
nlohmann::json enumerateAudioProcesses(AudioHal& hal, RunningApps& apps);

// [{"uid","name","isDefault","isRunningSomewhere"}] for the devices with input streams and a UID,
// in device-list order.
nlohmann::json enumerateInputDevices(AudioHal& hal);

// {"deviceUIDs": [...]}: the UIDs every other process (pid != ownPid) takes input from while it
// takes input; no duplicates, in no particular order.
nlohmann::json callMicDevices(AudioHal& hal, int32_t ownPid);

// The first device (device-list order) with input streams whose UID is exactly uid; nullopt when
// there is none (always for ""). Callers treat nullopt and device 0 alike.
std::optional<AudioObjectId> _caDeviceID(AudioHal& hal, const std::string& uid);

// name + " [" + uid + "]" of the device ("unknown" and "?" when unreadable); device 0 stands for
// the default input device, and without one the label is "unknown [?]".
std::string deviceLabel(AudioHal& hal, AudioObjectId device);

}  // namespace pendrel
