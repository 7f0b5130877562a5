// The audio layer's plain pieces: formats, PCM buffers, the object table's read rules and change
// detection, and the simulated backend's input procedures.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "SerialQueue.h"
#include "platform/AudioFormat.h"
#include "platform/AudioObjectTable.h"
#include "platform/simulated/SimulatedAudioHal.h"
#include "platform/simulated/SimulatedObjects.h"

namespace pendrel {
namespace {

// Global scope with element 0, the address under which most properties here are set and read.
AudioPropertyAddress global(uint32_t selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, 0};
}

// Two layouts round-trip through the 40-byte record. Then each case spoils one field of a valid
// stereo description and expects nullopt.
TEST(AudioFormat, StreamDescriptionsRoundTripAndUnusableOnesGiveNone) {
  const AudioFormat stereo{44100, 2, SampleType::float32, true};
  EXPECT_EQ(AudioFormat::fromStreamDescription(stereo.streamDescription()), stereo);
  const AudioFormat planar16{16000, 3, SampleType::int16, false};
  EXPECT_EQ(AudioFormat::fromStreamDescription(planar16.streamDescription()), planar16);

  struct Case {
    const char* name;
    void (*spoil)(AudioStreamDescription&);
  };
  // Each case breaks exactly one rule: 24 bits does not match float32's 32, and 4 bytes per frame
  // fits one float but not an interleaved stereo frame of 8.
  const Case cases[] = {
      {"rate 0", [](AudioStreamDescription& d) { d.sampleRate = 0; }},
      {"negative rate", [](AudioStreamDescription& d) { d.sampleRate = -48000; }},
      {"NaN rate",
       [](AudioStreamDescription& d) { d.sampleRate = std::numeric_limits<double>::quiet_NaN(); }},
      {"no channels", [](AudioStreamDescription& d) { d.channelsPerFrame = 0; }},
      {"too many channels", [](AudioStreamDescription& d) { d.channelsPerFrame = 65; }},
      {"unknown sample type", [](AudioStreamDescription& d) { d.sampleType = SampleType::other; }},
      {"bits do not fit the type", [](AudioStreamDescription& d) { d.bitsPerChannel = 24; }},
      {"frame size does not fit", [](AudioStreamDescription& d) { d.bytesPerFrame = 4; }},
      {"interleaving flag not 0 or 1", [](AudioStreamDescription& d) { d.interleaved = 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioStreamDescription d = stereo.streamDescription();
    c.spoil(d);
    EXPECT_EQ(AudioFormat::fromStreamDescription(d), std::nullopt);
  }
  // Interleaving alone makes two formats unequal.
  EXPECT_NE(stereo, (AudioFormat{44100, 2, SampleType::float32, false}));
}

TEST(PcmBuffer, WrapsABufferListInPlaceAndRefusesOneThatDoesNotFit) {
  std::vector<float> samples = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f};
  // Six floats of interleaved stereo are 24 bytes, so three frames.
  AudioBuffer buffer{2, static_cast<uint32_t>(samples.size() * 4), samples.data()};
  const AudioFormat stereo{48000, 2, SampleType::float32, true};
  auto pcm = PcmBuffer::wrapping(stereo, AudioBufferList{std::span(&buffer, 1)});
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->frameLength(), 3u);
  EXPECT_EQ(pcm->stride(), 2u);
  EXPECT_EQ(pcm->floatChannelData(0), samples.data());  // no copy
  // Channel 1 starts at sample 1, and frame 2 lies two strides further on, at the sixth float,
  // -0.3.
  EXPECT_EQ(pcm->floatChannelData(1)[2 * pcm->stride()], -0.3f);
  // Only channels 0 and 1 exist.
  EXPECT_EQ(pcm->floatChannelData(2), nullptr);

  // 10 bytes is not a multiple of the 8-byte frame.
  AudioBuffer oddSize{2, 10, samples.data()};
  EXPECT_FALSE(PcmBuffer::wrapping(stereo, AudioBufferList{std::span(&oddSize, 1)}));
  // Interleaved stereo needs numberChannels 2 in its one buffer.
  AudioBuffer wrongChannels{1, 24, samples.data()};
  EXPECT_FALSE(PcmBuffer::wrapping(stereo, AudioBufferList{std::span(&wrongChannels, 1)}));
  AudioBuffer null{2, 24, nullptr};
  EXPECT_FALSE(PcmBuffer::wrapping(stereo, AudioBufferList{std::span(&null, 1)}));
  // Planar stereo needs two buffers, but only one is given.
  EXPECT_FALSE(PcmBuffer::wrapping(AudioFormat{48000, 2, SampleType::float32, false},
                                   AudioBufferList{std::span(&buffer, 1)}));

  const AudioFormat int16{48000, 1, SampleType::int16, true};
  // The same 24 bytes read as mono int16 are 12 frames of 2 bytes, and float access is refused.
  AudioBuffer mono{1, 24, samples.data()};
  auto ints = PcmBuffer::wrapping(int16, AudioBufferList{std::span(&mono, 1)});
  ASSERT_TRUE(ints);
  EXPECT_EQ(ints->frameLength(), 12u);
  EXPECT_EQ(ints->floatChannelData(0), nullptr);  // not float
}

TEST(PcmBuffer, OwnedBuffersHaveACapacityAndAListOverTheirFrames) {
  auto planar = PcmBuffer::make(AudioFormat::floatPlanar(48000, 2), 8);
  ASSERT_TRUE(planar);
  EXPECT_EQ(planar->frameCapacity(), 8u);
  EXPECT_EQ(planar->frameLength(), 0u);
  EXPECT_FALSE(planar->setFrameLength(9));
  EXPECT_TRUE(planar->setFrameLength(5));
  AudioBufferList list = planar->audioBufferList();
  ASSERT_EQ(list.buffers.size(), 2u);
  // Length 5 of 4-byte planar samples gives 20 bytes per buffer; the unused capacity is not
  // reported.
  EXPECT_EQ(list.buffers[0].dataByteSize, 20u);
  EXPECT_EQ(list.buffers[1].data, planar->channelData(1));
  // After the move the list is rebuilt from the moved buffer's planes, which still point at its
  // own samples.
  PcmBuffer moved = std::move(*planar);
  EXPECT_EQ(moved.audioBufferList().buffers[1].data, moved.channelData(1));

  // Capacity 0, no channels and an unknown type each give nullopt.
  EXPECT_FALSE(PcmBuffer::make(AudioFormat::floatPlanar(48000, 1), 0));
  EXPECT_FALSE(PcmBuffer::make(AudioFormat{48000, 0, SampleType::float32, true}, 10));
  EXPECT_FALSE(PcmBuffer::make(AudioFormat{48000, 1, SampleType::other, true}, 10));
}

TEST(AudioObjectTable, ReadsFollowTheLayersRules) {
  AudioObjectTable t;
  const AudioPropertyAddress list = global(kAudioHardwarePropertyDevices);
  const AudioPropertyAddress flag = global(kAudioDevicePropertyDeviceIsRunningSomewhere);
  const AudioPropertyAddress name = global(kAudioObjectPropertyName);
  const AudioPropertyAddress streams{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput};
  // Object 1 lists three ids, object 7 has a flag, a name and an input-scope stream count, and
  // object 8 has a null name.
  t.set(1, list, std::vector<uint32_t>{7, 8, 9});
  t.set(7, flag, uint32_t{1});
  t.set(7, name, std::optional<std::string>("Desk Mic"));
  t.set(8, name, std::optional<std::string>());  // a null reference
  t.set(7, streams, AudioItemCount{1});

  uint32_t size = 99;
  EXPECT_EQ(t.getSize(1, list, &size), 0);
  // Three ids of 4 bytes each give 12.
  EXPECT_EQ(size, 12u);
  // An id with nothing set reads as no such entity, and so does 0.
  EXPECT_EQ(t.getSize(5, list, &size), kAudioErrNoEntity);
  EXPECT_EQ(t.getSize(0, flag, &size), kAudioErrNoEntity);
  EXPECT_EQ(t.getSize(7, list, &size), kAudioErrUnknownProperty);
  EXPECT_EQ(t.getSize(7, {kAudioDevicePropertyStreams, kAudioObjectPropertyScopeGlobal}, &size),
            kAudioErrUnknownProperty);  // wrong scope
  EXPECT_EQ(t.getSize(7, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 1}, &size),
            kAudioErrUnknownProperty);  // element other than 0
  // The stream count is only readable in input scope, where its size is 4.
  EXPECT_EQ(t.getSize(7, streams, &size), 0);
  EXPECT_EQ(size, 4u);

  // The 0xAAAA fill shows which entries the read wrote.
  uint32_t ids[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
  // With room for two ids only 7 and 8 are written, io reports 8 bytes, and the third slot keeps
  // its fill.
  uint32_t io = 8;  // room for two
  EXPECT_EQ(t.getData(1, list, &io, ids), 0);
  EXPECT_EQ(io, 8u);
  EXPECT_EQ(ids[1], 8u);
  EXPECT_EQ(ids[2], 0xAAAAu);

  uint32_t value = 0x5555;
  io = 4;
  EXPECT_EQ(t.getData(3, flag, &io, &value), kAudioErrNoEntity);
  EXPECT_EQ(value, 0x5555u);  // a failure keeps the preset value
  io = 2;
  // Two bytes of room cannot hold a 4-byte flag.
  EXPECT_EQ(t.getData(7, flag, &io, &value), kAudioErrBadSize);
  io = 4;
  EXPECT_EQ(t.getData(7, flag, &io, &value), 0);
  EXPECT_EQ(value, 1u);
  io = 4;
  // The stream count gives a size, but its data cannot be read.
  EXPECT_EQ(t.getData(7, streams, &io, &value), kAudioErrUnsupported);

  // String reads hand back an owning pointer; a name set to nullopt reads as success with a null
  // pointer.
  AudioStringRef text;
  io = sizeof text;
  EXPECT_EQ(t.getData(7, name, &io, &text), 0);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Desk Mic");
  EXPECT_EQ(t.getData(8, name, &io, &text), 0);
  EXPECT_EQ(text, nullptr);
}

// propertyChanged compares an old table with a new one. An object present in only one table never
// counts as changed, while a property that appears on an object both tables have does.
TEST(AudioObjectTable, ChangesAreSeenOnlyOnObjectsInBothTables) {
  AudioObjectTable a, b;
  const AudioPropertyAddress input = global(kAudioProcessPropertyIsRunningInput);
  const AudioPropertyAddress pbid = global(kAudioProcessPropertyBundleID);
  a.set(10, input, uint32_t{0});
  b.set(10, input, uint32_t{1});
  b.set(11, input, uint32_t{1});  // new object
  EXPECT_TRUE(propertyChanged(a, b, 10, input));
  EXPECT_FALSE(propertyChanged(a, b, 11, input));
  EXPECT_FALSE(propertyChanged(b, a, 11, input));  // gone object
  // A table compared with itself shows no change.
  EXPECT_FALSE(propertyChanged(a, a, 10, input));
  b.set(10, pbid, std::optional<std::string>("x"));  // appeared
  EXPECT_TRUE(propertyChanged(a, b, 10, pbid));
}

TEST(SimulatedAudioHal, InputProceduresRunOnTheirQueueOnlyWhileStarted) {
  SimulatedAudioHal hal;
  SerialQueue audio("test.audio");
  // A device with input, and one with input turned off on which creating an input procedure fails
  // with no such entity.
  const AudioObjectId mic = hal.addDevice(dev([&](auto& x) {
    x.uid = "D1";
    x.name = "Desk Mic";
  }));
  const AudioObjectId sink = hal.addDevice(dev([&](auto& x) {
    x.uid = "S1";
    x.input = false;
  }));
  std::vector<float> got;
  // Stays true only if every run of the block finds itself on the audio queue.
  bool onQueue = true;
  AudioDeviceIOProcId proc = 0;
  ASSERT_EQ(hal.AudioDeviceCreateIOProcIDWithBlock(
                &proc, mic, audio,
                [&](const AudioBufferList& in) {
                  onQueue = onQueue && audio.isCurrent();
                  const auto* f = static_cast<const float*>(in.buffers[0].data);
                  got.insert(got.end(), f, f + in.buffers[0].dataByteSize / 4);
                }),
            0);
  AudioDeviceIOProcId none = 0;
  EXPECT_EQ(hal.AudioDeviceCreateIOProcIDWithBlock(&none, sink, audio, [](auto&) {}),
            kAudioErrNoEntity);
  // Before start the delivery returns 0, and after start it returns 1.
  EXPECT_EQ(hal.deliverFloat(mic, {1, 2}, 1), 0u);  // not started
  ASSERT_EQ(hal.AudioDeviceStart(mic, proc), 0);
  EXPECT_EQ(hal.deliverFloat(mic, {3, 4}, 1), 1u);
  // sync on the serial queue returns only after the queued block has run.
  audio.sync([] {});
  EXPECT_EQ(got, (std::vector<float>{3, 4}));
  EXPECT_TRUE(onQueue);

  // Delivered, then stopped before the queue got to it: the block does not run.
  audio.async([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  // The sleeping task holds the queue, so this delivery is still waiting when Stop returns.
  hal.deliverFloat(mic, {5}, 1);
  hal.AudioDeviceStop(mic, proc);
  audio.sync([] {});
  // Still only the two samples 3 and 4.
  EXPECT_EQ(got.size(), 2u);
  hal.AudioDeviceDestroyIOProcID(mic, proc);
  // A destroyed procedure id is refused by Start.
  EXPECT_EQ(hal.AudioDeviceStart(mic, proc), kAudioErrBadProc);
  // procCalls records every call, the sink's refused create and the final refused start included.
  EXPECT_EQ(
      hal.procCalls(),
      (std::vector<std::string>{"create " + std::to_string(mic), "create " + std::to_string(sink),
                                "start " + std::to_string(mic), "stop " + std::to_string(mic),
                                "destroy " + std::to_string(mic), "start " + std::to_string(mic)}));
}

}  // namespace
}  // namespace pendrel
