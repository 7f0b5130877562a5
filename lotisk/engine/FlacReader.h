// Decodes a FLAC stream with libFLAC from a file descriptor, reading it once from start to end
// with no seeks, so that a pipe reads as a file does. Samples come out as floats, interleaved.
//
// Damage does not end the stream: libFLAC sends a frame whose checksum fails as silence of its
// length and, having lost sync, finds the next frame on its own; the frames it skipped are given
// as silence too (each frame names its first sample), so the times after the damage stay right.
// What was damaged is counted. A stream that ends before the length its header declares is an
// error, naming how far it was read.
//
// Threading: used by one thread at a time. Not movable (libFLAC holds its address).
#pragma once

#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sidecar/status.h"

namespace lotisk {

class FlacReader {
 public:
  // Reads the stream's header from `fd` (not owned; must outlive the reader). The failure text is
  // the cause alone.
  static sidecar::Result<std::unique_ptr<FlacReader>> open(int fd);
  ~FlacReader();
  FlacReader(const FlacReader&) = delete;
  FlacReader& operator=(const FlacReader&) = delete;

  int rate() const { return rate_; }
  size_t channels() const { return channels_; }
  // The length the header declares, in frames (samples per channel); none when it does not say.
  std::optional<uint64_t> frames() const { return total_; }

  // Fills `out` (a whole number of frames) with the next frames; returns how many frames (fewer
  // only at the end, 0 once the end is reached). Fails when reading fails, or when the stream ends
  // before its declared length; the text is the cause alone.
  sidecar::Result<size_t> read(std::span<float> out);

  // The decoder's reports of damage so far, and the frame where the first one lay.
  size_t damaged() const { return damaged_; }
  uint64_t firstDamage() const { return firstDamage_; }

 private:
  explicit FlacReader(int fd) : fd_(fd) {}

  static FLAC__StreamDecoderReadStatus onRead(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                              size_t* bytes, void* self);
  static FLAC__StreamDecoderWriteStatus onWrite(const FLAC__StreamDecoder*, const FLAC__Frame*,
                                                const FLAC__int32* const buffer[], void* self);
  static void onMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata*, void* self);
  static void onError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* self);
  FLAC__StreamDecoderWriteStatus take(const FLAC__Frame& frame, const FLAC__int32* const buffer[]);
  sidecar::Status decoderFailure() const;

  int fd_;
  FLAC__StreamDecoder* decoder_ = nullptr;
  int rate_ = 0;
  size_t channels_ = 0;
  unsigned bits_ = 0;
  std::optional<uint64_t> total_;
  std::vector<float> decoded_;  // frames decoded and not yet handed out, from decodedAt_
  size_t decodedAt_ = 0;
  uint64_t silence_ = 0;  // frames of silence to hand out before decoded_
  uint64_t next_ = 0;     // the stream's frame that comes next
  size_t damaged_ = 0;
  uint64_t firstDamage_ = 0;
  bool checksumFailed_ = false;  // the frame being written is silence for a damaged one
  bool damagedAtEnd_ = false;    // no good frame came after the last damage
  bool ended_ = false;
  std::string lastDamage_;
  std::string readError_;  // why reading the descriptor failed
  std::string failure_;    // why decoding stopped, once it has and what came before is handed out
};

}  // namespace lotisk
