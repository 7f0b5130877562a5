/*
 * Wraps a libFLAC stream decoder that pulls bytes from a descriptor through onRead and pushes
 * decoded frames into take(). take() converts them to interleaved floats in decoded_ and tracks
 * next_, the stream frame expected next. read() hands out pending silence, then decoded_, and asks
 * libFLAC for one more frame only when both are drained, so decoding keeps pace with the caller.
 * onError records damage and flags the next written frame as checksum-failed, which take() accepts
 * or drops by its position; gaps become silence so later samples keep their times.
 */
#include "engine/FlacReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace lotisk {

namespace {

// Unlisted statuses fall through to the generic text after the switch.
const char* damageText(FLAC__StreamDecoderErrorStatus status) {
  switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
      return "lost sync";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
      return "damaged frame header";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
      return "frame checksum mismatch";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
      return "unparseable frame";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA:
      return "damaged metadata";
  }
  return "damaged data";
}

}  // namespace

sidecar::Result<std::unique_ptr<FlacReader>> FlacReader::open(int fd) {
  using R = sidecar::Result<std::unique_ptr<FlacReader>>;
  // The reader is on the heap before the decoder is initialised because its address is the client
  // data of every callback and must stay fixed.
  std::unique_ptr<FlacReader> r(new FlacReader(fd));
  r->decoder_ = FLAC__stream_decoder_new();
  if (!r->decoder_) return R::Error("out of memory");
  // Only read, write, metadata and error callbacks are given; with seek, tell, length and eof left
  // null, libFLAC reads strictly forward, which is what lets a pipe work.
  const FLAC__StreamDecoderInitStatus init =
      FLAC__stream_decoder_init_stream(r->decoder_, onRead, nullptr, nullptr, nullptr, nullptr,
                                       onWrite, onMetadata, onError, r.get());
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    return R::Error(FLAC__StreamDecoderInitStatusString[init]);
  }
  // This drives onMetadata for each header block; an abort from onRead surfaces here, and
  // decoderFailure prefers that read error.
  if (!FLAC__stream_decoder_process_until_end_of_metadata(r->decoder_)) {
    return r->decoderFailure();
  }
  // Without a STREAMINFO block rate and channels stay zero, and read() divides by channels_.
  if (r->rate_ == 0 || r->channels_ == 0) {
    return R::Error(r->readError_.empty() ? "no stream information" : r->readError_);
  }
  return r;
}

FlacReader::~FlacReader() {
  if (decoder_) FLAC__stream_decoder_delete(decoder_);  // finishes it first
}

sidecar::Result<size_t> FlacReader::read(std::span<float> out) {
  // Counts are in frames; out.size() is expected to be a whole number of frames.
  const size_t want = out.size() / channels_;
  size_t n = 0;
  while (n < want) {
    if (silence_ > 0) {
      // Pending silence comes before decoded_: with 100 frames pending and 64 wanted, 64 zero
      // frames are written and 36 stay for the next call.
      const auto take = static_cast<size_t>(std::min<uint64_t>(silence_, want - n));
      std::fill_n(out.begin() + static_cast<long>(n * channels_), take * channels_, 0.0f);
      silence_ -= take;
      n += take;
      continue;
    }
    if (decodedAt_ < decoded_.size()) {
      const size_t take = std::min((decoded_.size() - decodedAt_) / channels_, want - n);
      std::copy_n(decoded_.begin() + static_cast<long>(decodedAt_), take * channels_,
                  out.begin() + static_cast<long>(n * channels_));
      decodedAt_ += take * channels_;
      n += take;
      continue;
    }
    // Everything decoded has been handed out, so the buffer is emptied before libFLAC writes into
    // it again.
    decoded_.clear();
    decodedAt_ = 0;
    if (ended_) break;
    // A frame (or the end) at a time; after damage libFLAC may write more than one.
    if (!FLAC__stream_decoder_process_single(decoder_)) {
      // The failure is stored rather than returned so frames already gathered in this call go out
      // first; the next call finds ended_ and reports it.
      failure_ = decoderFailure().message();
      ended_ = true;
    } else if (FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_END_OF_STREAM) {
      ended_ = true;
      // An unknown length (total_ empty) never counts as ending early; otherwise the text says
      // whether damage came last before the end.
      if (total_ && next_ < *total_) {
        failure_ = damagedAtEnd_ ? "what follows is damaged or cut off (" + lastDamage_ + ")"
                                 : "the data ends early";
      }
    }
  }
  // Frames read before a failure are handed out first, so that the caller knows how far the
  // stream was read.
  if (n == 0 && !failure_.empty()) return sidecar::Status::Error(failure_);
  return n;
}

sidecar::Status FlacReader::decoderFailure() const {
  // After an abort from onRead the decoder's state string only says it aborted, so the strerror
  // text saved there is the more specific cause.
  if (!readError_.empty()) return sidecar::Status::Error(readError_);
  return sidecar::Status::Error(
      FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(decoder_)]);
}

FLAC__StreamDecoderReadStatus FlacReader::onRead(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                 size_t* bytes, void* self) {
  auto* r = static_cast<FlacReader*>(self);
  ssize_t got;
  // Interrupted reads are retried; any other error aborts the decoder and keeps the errno text in
  // readError_.
  do {
    got = ::read(r->fd_, buffer, *bytes);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    r->readError_ = std::strerror(errno);
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  *bytes = static_cast<size_t>(got);
  // Zero bytes read means end of file, or a pipe whose writer has closed it.
  return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                  : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

void FlacReader::onMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* self) {
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  auto* r = static_cast<FlacReader*>(self);
  const FLAC__StreamMetadata_StreamInfo& info = m->data.stream_info;
  r->rate_ = static_cast<int>(info.sample_rate);
  r->channels_ = info.channels;
  r->bits_ = info.bits_per_sample;
  // STREAMINFO uses a total of 0 for an unknown length, so total_ then stays empty and read()
  // makes no early-end check.
  if (info.total_samples > 0) r->total_ = info.total_samples;
}

void FlacReader::onError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                         void* self) {
  auto* r = static_cast<FlacReader*>(self);
  // Only the first report records next_, the frame expected when damage was first found.
  if (r->damaged_++ == 0) r->firstDamage_ = r->next_;
  r->lastDamage_ = damageText(status);
  // Set on every report and cleared only when take() accepts a frame not flagged as
  // checksum-failed.
  r->damagedAtEnd_ = true;
  // libFLAC writes the frame whose checksum failed next, as silence.
  if (status == FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH) r->checksumFailed_ = true;
}

FLAC__StreamDecoderWriteStatus FlacReader::onWrite(const FLAC__StreamDecoder*,
                                                   const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[], void* self) {
  // The static callback recovers the reader from client data and forwards to take().
  return static_cast<FlacReader*>(self)->take(*frame, buffer);
}

FLAC__StreamDecoderWriteStatus FlacReader::take(const FLAC__Frame& frame,
                                                const FLAC__int32* const buffer[]) {
  // exchange reads and clears the flag, so only the frame written right after a checksum report is
  // treated as damaged.
  const bool damaged = std::exchange(checksumFailed_, false);
  // libFLAC gives every frame's place as its first sample's number.
  const uint64_t first = frame.header.number.sample_number;
  const uint32_t length = frame.header.blocksize;
  // A frame whose checksum failed may have been a false sync, its header as wrong as the rest: it
  // stands for the frame expected next or for nothing (a gap after it is filled below).
  if (damaged && (first != next_ || frame.header.channels != channels_)) {
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  // A channel change in an unflagged frame aborts decoding; readError_ makes decoderFailure report
  // this text instead of the decoder state.
  if (frame.header.channels != channels_) {
    readError_ = "a frame has " + std::to_string(frame.header.channels) + " channels, the stream " +
                 std::to_string(channels_);
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // A frame behind what was handed out or past the declared end is dropped.
  if (first < next_ || (total_ && first + length > *total_)) {
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  // Frames lost with the sync are silence, before this frame: counted while nothing decoded is
  // waiting, written out otherwise.
  if (decodedAt_ < decoded_.size()) {
    decoded_.resize(decoded_.size() + (first - next_) * channels_, 0.0f);
  } else {
    silence_ += first - next_;
  }
  next_ = first + length;
  // A checksum-failed frame accepted at its expected place keeps damage marked as last; an
  // unflagged frame clears it.
  damagedAtEnd_ = damaged;
  // A frame header with 0 bits per sample defers to STREAMINFO's value.
  const unsigned bits = frame.header.bits_per_sample ? frame.header.bits_per_sample : bits_;
  // Samples are scaled by 2^-(bits-1): at 16 bits an integer 16384 becomes 0.5. The max makes bits
  // of 0 give a scale of 1.
  const float scale = std::ldexp(1.0f, -static_cast<int>(std::max(1u, bits) - 1));
  const size_t at = decoded_.size();
  decoded_.resize(at + size_t{length} * channels_);
  for (uint32_t i = 0; i < length; ++i) {
    for (size_t c = 0; c < channels_; ++c) {
      decoded_[at + i * channels_ + c] = static_cast<float>(buffer[c][i]) * scale;
    }
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

}  // namespace lotisk
