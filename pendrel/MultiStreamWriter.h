// MultiStreamWriter: the file of one recording, "capture.wav". A 44-byte RIFF/WAVE header, then
// interleaved signed 16-bit little-endian frames: channel 0 the system audio, channels 1 …
// micCount the microphones.
//
// The system audio is the file's clock: each appendSystem() block of n samples becomes n frames.
// Microphone samples wait in one queue per microphone (at most 30 seconds' worth, the newest kept)
// until the next system block takes them; a channel whose queue runs short is silent for the rest
// of that block. Nothing is aligned by time stamps, only by arrival.
//
// The header keeps up with the data while recording: once a second of audio (sampleRate frames)
// has been written since the sizes were last set, appendSystem() sets offsets 4 and 40 again to
// the frames written so far, through the open file, both in one write so that they always agree.
// A process that dies without finish() (killed, crashed) so leaves a file every WAV reader opens,
// holding all but at most the last second.
//
// Threading: the appends come from the audio queue, finish() and removeFile() from the request
// thread or, when the process ends on a signal, from the signal thread; one mutex, lock_,
// serialises them. No other lock is taken while it is held. After finish() the file is closed and
// every later append is ignored, so a block still in flight on the audio queue can never reach a
// closed or reused descriptor.
//
// The writer keeps the directory it created the file in open (a descriptor) until it is destroyed,
// together with the file's device and inode, so that removeFile() deletes this file and nothing
// else, wherever the host's path points by then.
//
// Limits: the header's 32-bit sizes allow at most 4,294,967,259 data bytes; frames past that are
// refused (logged once) so that the header stays truthful. A failed or short write is undone by
// truncating the file back to what was counted (logged once); the next block is tried again at
// the same offset. The file therefore always holds 44 + dataBytes bytes.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

namespace pendrel {

class MultiStreamWriter {
 public:
  // Largest data size the header can state: dataBytes + 36 must fit 32 bits.
  static constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;
  static constexpr int64_t kMicQueueSeconds = 30;

  // Opens url's directory, creates the file in it anew (createCaptureFile) and writes the header
  // with sizes 36 and 0. The directory is never created. Throws RecorderError micUnavailable
  // "cannot open <url> for writing" when the directory cannot be opened, the file cannot be
  // created or its header cannot be written; a file created before the failure stays.
  // maxDataBytes lowers the data limit (tests only).
  MultiStreamWriter(std::filesystem::path url, int64_t sampleRate, int64_t micCount,
                    uint64_t maxDataBytes = kMaxDataBytes);
  // Closes the file if finish() never ran, and the directory; the header then keeps the sizes last
  // set (36 and 0 before the first second of audio).
  ~MultiStreamWriter();
  MultiStreamWriter(const MultiStreamWriter&) = delete;
  MultiStreamWriter& operator=(const MultiStreamWriter&) = delete;

  // Writes one block of mono system samples (nominally -1 … 1) as samples.size() frames, taking
  // up to as many samples from each microphone queue, in one file write; then sets the header's
  // sizes when a second of audio has been written since they were last set. An empty block, and
  // any block after finish(), changes nothing.
  void appendSystem(std::span<const float> samples);
  // Queues microphone samples for file channel index + 1. Ignored without taking the lock when
  // index is outside 0 … micCount-1 or samples is empty, and after finish().
  void appendMic(int64_t index, std::span<const float> samples);
  // Patches the two size fields through the open file, flushes and closes it, drops the queued
  // microphone samples and returns the duration of the frames written, in whole milliseconds
  // (truncated). Errors of the patch, flush and close are ignored. A second call only returns
  // the duration again.
  int64_t finish();

  enum class Removal {
    removed,       // this writer's file is gone from its directory
    notThisFile,   // the name there is missing or another file now: nothing was removed
    failed,        // the removal itself failed (errno-level: permission, read-only)
    alreadyTried,  // an earlier call made the attempt
  };
  // Finishes the writer if that has not happened yet, then removes the file's name from the
  // directory the file was created in, only when the entry of that name is still this file (same
  // device and inode); anything else there is left alone. Tries once: later calls do nothing and
  // return alreadyTried. Logs nothing.
  Removal removeFile();

  const std::filesystem::path& url() const { return url_; }
  int64_t channels() const { return channels_; }

  // The 44 header bytes for these three values.
  static std::array<uint8_t, 44> header(int64_t channels, int64_t sampleRate, int64_t dataBytes);
  // One sample as stored: trunc(max(x, -1) * 32767) for x < 1, else (also NaN) 32767.
  static int16_t toPcm16(float x);

 private:
  // Writes bytes at offset 44 + dataBytes_; on failure truncates back and returns false.
  bool writeBlock(const std::vector<int16_t>& block);  // requires lock_
  // Sets offsets 4 and 40 to dataBytes_ through fd_, in one write; errors are ignored (the sizes
  // then lag until the next try).
  void writeSizes();           // requires lock_
  int64_t durationMs() const;  // requires lock_
  void finishLocked();         // requires lock_

  const std::filesystem::path url_;
  const int64_t sampleRate_;
  const int64_t channels_;
  const int64_t micCount_;
  const uint64_t maxDataBytes_;
  int dirFd_ = -1;   // the file's directory (O_PATH); set by the constructor, closed at the end
  dev_t fileDev_{};  // the file's identity, as created; set by the constructor
  ino_t fileIno_{};

  std::mutex lock_;
  int fd_ = -1;  // guarded by lock_; -1 once closed
  // A microphone's samples waiting for system frames: the live ones are samples[head...]. The
  // consumed front is dropped once it outweighs the live part, so each sample moves at most
  // about once; a deque cost more per sample on the audio thread than the whole interleave.
  struct MicQueue {
    std::vector<float> samples;
    size_t head = 0;
    size_t size() const { return samples.size() - head; }
    const float* data() const { return samples.data() + head; }
    void push(std::span<const float> more, size_t cap);
    void pop(size_t n);
  };
  std::vector<MicQueue> micFIFOs_;  // guarded by lock_
  std::vector<int16_t> block_;      // guarded by lock_; one block's frames, reused
  int64_t dataBytes_ = 0;           // guarded by lock_
  int64_t sizesWrittenFor_ = 0;     // guarded by lock_; dataBytes_ the header states
  bool finished_ = false;           // guarded by lock_
  bool removalTried_ = false;       // guarded by lock_
  bool limitLogged_ = false;        // guarded by lock_
  bool writeErrorLogged_ = false;   // guarded by lock_
};

}  // namespace pendrel
