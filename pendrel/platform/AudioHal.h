// AudioHal: the audio objects of the machine and microphone input, read and driven through seven
// operations. Objects are the system object (id 1), process objects (one per process that uses
// the sound server) and devices; each has properties named by a four-character selector and a
// scope, read as a size and then as data.
//
// Object ids are given out by the layer: never 0 (no object) and never 1 for anything but the
// system object, stable while the object lives, and never reused after it is gone. An id the layer
// does not know (0 included) makes every read fail and every registration on it fail.
//
// Statuses are signed 32-bit: 0 is success; the PulseAudio backend's failures are the negated
// PulseAudio error codes (-5 "No such entity", -6 "Connection refused", -12 "Entity killed"), and
// failures without such a code use the layer's own negative constants below.
//
// Threading: every operation may be called from any thread, concurrently. Listener blocks run on
// the queue given at registration, never on the sound server's own threads. Input procedure blocks
// run one at a time, serially, on the audio thread (see AudioDeviceCreateIOProcIDWithBlock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/AudioFormat.h"

namespace pendrel {

class SerialQueue;

using AudioObjectId = uint32_t;
using AudioDeviceIOProcId = uint32_t;  // 0: no procedure
using AudioStatus = int32_t;

constexpr uint32_t fourCharCode(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

constexpr AudioObjectId kAudioObjectUnknown = 0;
constexpr AudioObjectId kAudioObjectSystemObject = 1;

constexpr uint32_t kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
constexpr uint32_t kAudioObjectPropertyScopeInput = fourCharCode("inpt");
constexpr uint32_t kAudioObjectPropertyElementMain = 0;

// On the system object.
constexpr uint32_t kAudioHardwarePropertyProcessObjectList = fourCharCode("prs#");   // ids
constexpr uint32_t kAudioHardwarePropertyDevices = fourCharCode("dev#");             // ids
constexpr uint32_t kAudioHardwarePropertyDefaultInputDevice = fourCharCode("dIn ");  // id, 0: none
// On a process object.
constexpr uint32_t kAudioProcessPropertyPID = fourCharCode("ppid");              // int32
constexpr uint32_t kAudioProcessPropertyIsRunningInput = fourCharCode("piri");   // uint32 flag
constexpr uint32_t kAudioProcessPropertyIsRunningOutput = fourCharCode("piro");  // uint32 flag
constexpr uint32_t kAudioProcessPropertyBundleID = fourCharCode("pbid");         // string
constexpr uint32_t kAudioProcessPropertyDevices = fourCharCode("pdv#");          // ids, input scope
// On a device.
constexpr uint32_t kAudioDevicePropertyStreams = fourCharCode("stm#");    // input scope; size only
constexpr uint32_t kAudioDevicePropertyDeviceUID = fourCharCode("uid ");  // string
constexpr uint32_t kAudioObjectPropertyName = fourCharCode("lnam");       // string
constexpr uint32_t kAudioDevicePropertyDeviceIsRunningSomewhere = fourCharCode("gone");  // flag
constexpr uint32_t kAudioDevicePropertyStreamFormat =
    fourCharCode("sfmt");  // input scope; 40 bytes

struct AudioPropertyAddress {
  uint32_t selector = 0;
  uint32_t scope = kAudioObjectPropertyScopeGlobal;
  uint32_t element = kAudioObjectPropertyElementMain;
  auto operator<=>(const AudioPropertyAddress&) const = default;
};

constexpr AudioStatus kAudioStatusOk = 0;
// Negated PulseAudio error codes that the layer passes on.
constexpr AudioStatus kAudioErrNoEntity = -5;           // "No such entity"
constexpr AudioStatus kAudioErrConnectionRefused = -6;  // "Connection refused"
constexpr AudioStatus kAudioErrKilled = -12;            // "Entity killed"
// The layer's own.
constexpr AudioStatus kAudioErrUnknownProperty = -1000;  // the object has no such property
constexpr AudioStatus kAudioErrBadSize = -1001;          // the data size does not fit the property
constexpr AudioStatus kAudioErrBadProc = -1002;          // no such input procedure, or wrong state
constexpr AudioStatus kAudioErrUnsupported = -1003;      // the property's data cannot be read

// A string property's value, handed to the caller in a data buffer of sizeof(AudioStringRef)
// (8) bytes. The caller owns what the read puts there, also when the read reports a failure.
using AudioStringRef = std::unique_ptr<std::string>;
static_assert(sizeof(AudioStringRef) == 8);

// Run after a change of the property it was registered for. The addresses are those that
// changed (the recorder ignores them).
using AudioPropertyListenerBlock =
    std::function<void(uint32_t numberAddresses, const AudioPropertyAddress* addresses)>;

// Run once per input cycle with the cycle's input, in the device's input stream format ('sfmt').
// The list and its memory are valid only during the call. Time stamps and an output list are not
// passed: this platform has none to give, and the recorder uses none.
using AudioDeviceIOBlock = std::function<void(const AudioBufferList& input)>;

class AudioHal {
 public:
  virtual ~AudioHal() = default;

  // The byte size of the property's current value in *outDataSize: 4 for ids, pids and flags,
  // 4 per entry for lists, sizeof(AudioStringRef) for strings, 40 for a stream format. A failure
  // leaves *outDataSize unchanged.
  virtual AudioStatus AudioObjectGetPropertyDataSize(AudioObjectId object,
                                                     const AudioPropertyAddress& address,
                                                     uint32_t* outDataSize) = 0;

  // Fills outData (*ioDataSize bytes of room) with the property's value and sets *ioDataSize to
  // the bytes written. A list gives as many entries as fit and as it has; a string puts an
  // AudioStringRef there (possibly null). On failure outData keeps what the caller put there.
  virtual AudioStatus AudioObjectGetPropertyData(AudioObjectId object,
                                                 const AudioPropertyAddress& address,
                                                 uint32_t* ioDataSize, void* outData) = 0;

  // Registers block to run on queue after every change of the property, for the life of the
  // process (there is no removal). queue must outlive the layer. Fails for an object the layer
  // does not know and when the sound server cannot be reached.
  virtual AudioStatus AudioObjectAddPropertyListenerBlock(AudioObjectId object,
                                                          const AudioPropertyAddress& address,
                                                          SerialQueue& queue,
                                                          AudioPropertyListenerBlock block) = 0;

  // Creates an input procedure of device (an input device) and puts its id in *outProcId. Once
  // started, block runs once per input cycle. queue names the audio queue: the simulated backend
  // runs the block there; the PulseAudio backend runs it on its capture thread, which plays that
  // queue's part for every input procedure (serial, one block at a time).
  virtual AudioStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcId* outProcId,
                                                         AudioObjectId device, SerialQueue& queue,
                                                         AudioDeviceIOBlock block) = 0;

  // Starts the device's input for the procedure: on status 0 the block begins to run.
  virtual AudioStatus AudioDeviceStart(AudioObjectId device, AudioDeviceIOProcId procId) = 0;

  // Stops the procedure: when this returns, its block is not running and will not run again
  // (unless started again). Must not be called from an input procedure's block.
  virtual AudioStatus AudioDeviceStop(AudioObjectId device, AudioDeviceIOProcId procId) = 0;

  // Stops the procedure if it runs and forgets it; its id is invalid afterwards.
  virtual AudioStatus AudioDeviceDestroyIOProcID(AudioObjectId device,
                                                 AudioDeviceIOProcId procId) = 0;

  // Reads from now on see the audio objects as they are at this call or later. A backend that
  // keeps what it read of the sound server between changes reads the server anew at the next
  // read; the request loop calls this as it takes up each request, so that a request sees every
  // change made before it and its reads share one reading of the server. Any thread.
  virtual void beginReading() {}
};

}  // namespace pendrel
