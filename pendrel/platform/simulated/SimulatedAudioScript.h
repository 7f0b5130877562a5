// The "audio" section of the simulated backends' script (the JSON file named by
// PENDREL_SIM_SCRIPT, read only by `pendrel_sim`), for process tests:
//
//   "audio": {
//     "devices": [{"uid": "D1", "name": "Desk Mic", "input": true, "running": false,
//                  "default": true, "format": {"sampleRate": 44100, "channels": 1,
//                  "sampleType": "float32" | "int16" | "int32" | "other",
//                  "interleaved": true} | null,
//                  "createStatus": -5, "startStatus": -12}],
//     "processes": [{"pid": 500, "input": true, "output": false, "bundleId": "zoom",
//                    "name": "Zoom", "inputDevices": ["D1"]}],
//     "permission": "authorized" | "notDetermined" | "denied" | "restricted",
//     "permissionAnswer": true | false | null,
//     "failures": [{"object": "system" | "<device uid>", "selector": "prs#",
//                   "size": -6, "data": -6, "listener": -6}]
//   }
//
// Every member is optional. A device's "uid" or "name" may be null (no such property); "format"
// null means the device has no 'sfmt', and it is taken as written (a rate of 0 or 0 channels
// included). "permissionAnswer" null (the default) makes a request wait forever.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/simulated/SimulatedApps.h"
#include "platform/simulated/SimulatedAudioHal.h"

namespace pendrel {

// Applies the section to the three backends. Throws std::runtime_error naming the bad member.
void applyAudioScript(const nlohmann::json& audio, SimulatedAudioHal& hal,
                      SimulatedRunningApps& apps, SimulatedMicPermission& permission);

// The "audio" section of the file named by PENDREL_SIM_SCRIPT, or null when there is none.
// Throws std::runtime_error when the file cannot be read or parsed.
nlohmann::json audioScriptFromEnvironment();

}  // namespace pendrel
