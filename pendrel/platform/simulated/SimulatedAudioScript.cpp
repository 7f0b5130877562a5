/*
 * Turns the "audio" section of the simulated script into calls on the simulated audio layer, the
 * running apps and the microphone permission. Devices are added first and their ids are recorded
 * by uid, so later processes and failures can name a device by its uid; an unknown uid throws. Any
 * nlohmann::json error raised while reading a member is rethrown as std::runtime_error prefixed
 * "simulated script: audio: ". audioScriptFromEnvironment supplies the section from the file named
 * by PENDREL_SIM_SCRIPT.
 */
#include "platform/simulated/SimulatedAudioScript.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

namespace pendrel {

namespace {

using nlohmann::json;

// Absent and null both give nullopt; a value that is not a string throws a json type error, which
// applyAudioScript rewraps.
std::optional<std::string> optionalText(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// Unknown names fall back to other rather than throwing, unlike the permission names below.
SampleType sampleType(const std::string& name) {
  if (name == "float32") return SampleType::float32;
  if (name == "int16") return SampleType::int16;
  if (name == "int32") return SampleType::int32;
  return SampleType::other;
}

MicAuthorization authorization(const std::string& name) {
  if (name == "authorized") return MicAuthorization::authorized;
  if (name == "notDetermined") return MicAuthorization::notDetermined;
  if (name == "denied") return MicAuthorization::denied;
  if (name == "restricted") return MicAuthorization::restricted;
  throw std::runtime_error("audio.permission: unknown state " + name);
}

// Packs the four characters big-endian, with the first character in the top byte: "abcd" gives
// 0x61626364. Each char goes through uint8_t first so bytes above 0x7f are not sign-extended into
// the upper bits.
uint32_t selector(const std::string& code) {
  if (code.size() != 4) throw std::runtime_error("audio.failures: selector must be 4 characters");
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

}  // namespace

void applyAudioScript(const json& audio, SimulatedAudioHal& hal, SimulatedRunningApps& apps,
                      SimulatedMicPermission& permission) {
  try {
    std::map<std::string, AudioObjectId> byUid;
    // Devices come before processes and failures because both of those resolve uids through byUid.
    for (const json& d : audio.value("devices", json::array())) {
      SimulatedAudioHal::Device device;
      device.uid = optionalText(d, "uid");
      device.name = optionalText(d, "name");
      device.input = d.value("input", true);
      device.running = d.value("running", false);
      // An absent "format" leaves the Device's default format; null clears it.
      if (auto f = d.find("format"); f != d.end()) {
        if (f->is_null()) {
          device.format.reset();
        } else {
          // Missing members default to 48000 Hz, one channel, float32 and interleaved.
          AudioFormat format{f->value("sampleRate", 48000.0), f->value("channels", 1u),
                             sampleType(f->value("sampleType", "float32")),
                             f->value("interleaved", true)};
          device.format = format.streamDescription();  // as written, unusable values included
        }
      }
      const AudioObjectId id = hal.addDevice(device);
      // A device without a uid still gets an id but cannot be named later; with a repeated uid,
      // the later device takes the map entry.
      if (device.uid) byUid[*device.uid] = id;
      if (d.value("default", false)) hal.setDefaultInput(id);
      // Both statuses need the device's id, so they must follow addDevice.
      if (d.contains("createStatus")) hal.failIOProcCreate(id, d["createStatus"].get<int32_t>());
      if (d.contains("startStatus")) hal.failIOProcStart(id, d["startStatus"].get<int32_t>());
    }
    for (const json& p : audio.value("processes", json::array())) {
      SimulatedAudioHal::Process process;
      process.pid = p.value("pid", 0);
      process.input = p.value("input", false);
      process.output = p.value("output", false);
      process.bundleId = optionalText(p, "bundleId");
      for (const json& uid : p.value("inputDevices", json::array())) {
        auto it = byUid.find(uid.get<std::string>());
        if (it == byUid.end())
          throw std::runtime_error("audio.processes: unknown device " + uid.get<std::string>());
        process.inputDevices.push_back(it->second);
      }
      hal.addProcess(process);
      // Only a process with a "name" and a pid of at least 1 becomes a running app; a missing
      // bundleId is passed as an empty string.
      if (p.contains("name") && process.pid >= 1)
        apps.set({process.pid, optionalText(p, "name"), process.bundleId.value_or("")});
    }
    if (audio.contains("permission"))
      permission.setStatus(authorization(audio["permission"].get<std::string>()));
    if (auto a = audio.find("permissionAnswer"); a != audio.end() && !a->is_null())
      permission.setAnswer(a->get<bool>());
    for (const json& f : audio.value("failures", json::array())) {
      // An absent "object" means the system object; any other value must be a uid listed in
      // "devices".
      const std::string object = f.value("object", "system");
      AudioObjectId id = kAudioObjectSystemObject;
      if (object != "system") {
        auto it = byUid.find(object);
        if (it == byUid.end()) throw std::runtime_error("audio.failures: unknown device " + object);
        id = it->second;
      }
      const uint32_t sel = selector(f.at("selector").get<std::string>());
      if (f.contains("size")) hal.failSize(id, sel, f["size"].get<int32_t>());
      if (f.contains("data")) hal.failData(id, sel, f["data"].get<int32_t>());
      if (f.contains("listener")) hal.failListener(id, sel, f["listener"].get<int32_t>());
    }
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("simulated script: audio: ") + e.what());
  }
}

json audioScriptFromEnvironment() {
  const char* path = std::getenv("PENDREL_SIM_SCRIPT");
  // An unset or empty variable means no script and yields null json, as does a file without an
  // "audio" section.
  if (path == nullptr || *path == '\0') return nullptr;
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("simulated script ") + path + ": cannot be read");
  try {
    json script = json::parse(in);
    auto section = script.find("audio");
    return section == script.end() ? json(nullptr) : *section;
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("simulated script ") + path + ": " + e.what());
  }
}

}  // namespace pendrel
