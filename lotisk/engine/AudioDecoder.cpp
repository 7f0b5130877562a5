#include "engine/AudioDecoder.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/FlacReader.h"
#include "sidecar/log.h"

namespace lotisk {

namespace {

// A block is at most one second of the file, and at most this many samples over all channels, so
// a file with many channels or a high rate still reads in small steps.
constexpr size_t kMaxBlockSamples = size_t{1} << 17;

std::string seconds(int64_t frames, int rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(frames) / rate);
  return text;
}

}  // namespace

AudioStream::AudioStream(AudioStream&&) noexcept = default;
AudioStream& AudioStream::operator=(AudioStream&&) noexcept = default;
AudioStream::~AudioStream() = default;

void AudioStream::SndfileClose::operator()(sf_private_tag* f) const {
  sf_close(f);
}

void AudioStream::SoxrDelete::operator()(soxr* s) const {
  soxr_delete(s);
}

sidecar::Result<AudioStream> AudioStream::open(const std::string& path, bool withChannels) {
  using R = sidecar::Result<AudioStream>;
  AudioStream s;
  s.path_ = path;
  auto input = openAudioInput(path);
  if (!input.ok()) return input.status();
  s.input_ = std::move(input->fd);
  SF_INFO info{};
  if (input->flac) {
    auto flac = FlacReader::open(s.input_.get());
    if (!flac.ok()) return R::Error("open audio " + path + ": " + flac.message());
    s.flac_ = std::move(flac).value();
    info.samplerate = s.flac_->rate();
    info.channels = static_cast<int>(s.flac_->channels());
    info.frames = static_cast<sf_count_t>(s.flac_->frames().value_or(SF_COUNT_MAX));
  } else {
    s.file_.reset(sf_open_fd(s.input_.get(), SFM_READ, &info, SF_FALSE));
    if (!s.file_) return R::Error("open audio " + path + ": " + sf_strerror(nullptr));
  }
  // Through a pipe, libsndfile takes the length from the header, where a program that writes a
  // stream it cannot seek back in leaves a stand-in (0xffffffff bytes): no length is known then.
  if (info.frames != SF_COUNT_MAX && (s.flac_ || info.seekable)) s.declared_ = info.frames;
  // libsndfile's Ogg readers (Vorbis, Opus) drop a damaged page and go on, so they fall short of
  // the declared length by what they dropped; its other readers stop early only when cut short.
  s.shortIsCut_ = !s.file_ || (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_OGG;
  if (info.channels < 1 || info.samplerate < 1) {
    return R::Error("open audio " + path + ": no channels or no sample rate");
  }
  if (info.samplerate < kLowestSampleRate) {
    return R::Error("open audio " + path + ": sample rate " + std::to_string(info.samplerate) +
                    " Hz is below the lowest supported, " + std::to_string(kLowestSampleRate) +
                    " Hz");
  }
  if (info.frames == 0) return R::Error("audio " + path + " holds no samples");
  s.rate_ = info.samplerate;
  s.channels_ = static_cast<size_t>(info.channels);
  s.lanes_ = withChannels && s.channels_ > 1 ? s.channels_ + 1 : 1;

  if (s.rate_ != kEngineSampleRate) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    s.resampler_.reset(soxr_create(s.rate_, kEngineSampleRate, static_cast<unsigned>(s.lanes_),
                                   &err, &io, &quality, nullptr));
    if (!s.resampler_ || err) {
      return R::Error("resample audio " + path + ": " + (err ? err : "?"));
    }
  }
  const size_t blockFrames =
      std::max<size_t>(1, std::min(static_cast<size_t>(s.rate_), kMaxBlockSamples / s.channels_));
  s.frames_.resize(blockFrames * s.channels_);
  s.mixed_.resize(blockFrames * s.lanes_);
  return s;
}

sidecar::Result<size_t> AudioStream::read(std::span<float> out, std::span<float> channels) {
  const bool toChannels = lanes_ > 1 && !channels.empty();
  size_t n = 0;
  while (n < out.size()) {
    if (pendingAt_ < pending_.size() / lanes_) {
      const size_t take = std::min(out.size() - n, pending_.size() / lanes_ - pendingAt_);
      const float* from = pending_.data() + pendingAt_ * lanes_;
      for (size_t i = 0; i < take; ++i, from += lanes_) {
        out[n + i] = from[0];
        if (!toChannels) continue;
        for (size_t c = 0; c < channels_; ++c) channels[c * out.size() + n + i] = from[1 + c];
      }
      pendingAt_ += take;
      n += take;
      continue;
    }
    if (ended_) break;
    pending_.clear();
    pendingAt_ = 0;
    if (auto s = refill(); !s.ok()) return s;
  }
  return n;
}

// Reads up to `frames` frames into frames_ from the file's decoder; fails when decoding fails or
// stops before the file's declared length.
sidecar::Result<size_t> AudioStream::readFrames(size_t frames) {
  std::string cause;
  if (flac_) {
    auto got = flac_->read(std::span<float>(frames_).first(frames * channels_));
    if (got.ok()) return got;
    cause = got.message();
  } else {
    const sf_count_t got =
        sf_readf_float(file_.get(), frames_.data(), static_cast<sf_count_t>(frames));
    if (got > 0) return static_cast<size_t>(got);
    if (sf_error(file_.get()) != SF_ERR_NO_ERROR) {
      cause = sf_strerror(file_.get());
    } else if (declared_ < 0 || framesRead_ >= declared_ || !shortIsCut_) {
      return size_t{0};
    } else {
      cause = "the data ends early";
    }
  }
  std::string length = seconds(framesRead_, rate_);
  if (declared_ >= 0) length += " of " + seconds(declared_, rate_);
  return sidecar::Status::Error("decode audio " + path_ + ": could be read only to " + length +
                                ": " + cause);
}

// Reads the next block into pending_; at the end of the file, flushes the resampler and sets the
// length.
sidecar::Status AudioStream::refill() {
  auto read = readFrames(mixed_.size() / lanes_);
  if (!read.ok()) return read.status();
  const auto got = static_cast<sf_count_t>(*read);
  if (got > 0) {
    framesRead_ += got;
    for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
      float sum = 0;
      float* lanes = mixed_.data() + i * lanes_;
      for (size_t c = 0; c < channels_; ++c) {
        float x = frames_[i * channels_ + c];
        if (!std::isfinite(x)) {
          ++nonFinite_;
          x = 0;
        }
        x = std::clamp(x, -1.0f, 1.0f);
        sum += x;
        if (lanes_ > 1) lanes[1 + c] = x;
      }
      lanes[0] = sum / static_cast<float>(channels_);
    }
    if (!resampler_) {
      pending_.insert(pending_.end(), mixed_.begin(),
                      mixed_.begin() + static_cast<long>(static_cast<size_t>(got) * lanes_));
      produced_ += static_cast<size_t>(got);
      return sidecar::Status::Ok();
    }
    return resample(mixed_.data(), static_cast<size_t>(got), false);
  }
  if (flac_ && flac_->damaged() > 0) {
    sidecar::logErr("lotisk: " + path_ + ": damaged FLAC data from " +
                    seconds(static_cast<int64_t>(flac_->firstDamage()), rate_) + " on (" +
                    std::to_string(flac_->damaged()) + " decoder errors), decoded past as silence");
  }
  if (framesRead_ == 0) return sidecar::Status::Error("audio " + path_ + " holds no samples");
  if (resampler_) {
    if (auto s = resample(nullptr, 0, true); !s.ok()) return s;
  }
  // The resampler's output differs from the exact length by a sample or so; keep the file's
  // duration. What was handed out before the end is never more than that.
  const auto length = static_cast<size_t>(
      std::llround(static_cast<double>(framesRead_) * kEngineSampleRate / rate_));
  if (produced_ > length) {
    pending_.resize(pending_.size() - std::min(pending_.size(), (produced_ - length) * lanes_));
  } else {
    pending_.resize(pending_.size() + (length - produced_) * lanes_, 0.0f);
  }
  produced_ = length;
  ended_ = true;
  return sidecar::Status::Ok();
}

// Feeds `n` frames of lanes (or, when `last`, the end of the input) through the resampler into
// pending_.
sidecar::Status AudioStream::resample(const float* in, size_t n, bool last) {
  for (;;) {
    const size_t room = n * kEngineSampleRate / static_cast<size_t>(rate_) + 1024;
    const size_t old = pending_.size();
    pending_.resize(old + room * lanes_);
    size_t used = 0, made = 0;
    soxr_error_t err = soxr_process(resampler_.get(), last ? nullptr : in, n, &used,
                                    pending_.data() + old, room, &made);
    pending_.resize(old + made * lanes_);
    produced_ += made;
    if (err) return sidecar::Status::Error("resample audio " + path_ + ": " + err);
    in += used * lanes_;
    n -= used;
    if (last ? made < room : (n == 0 || (used == 0 && made == 0))) return sidecar::Status::Ok();
  }
}

sidecar::Result<std::vector<float>> decodeAudio(const std::string& path) {
  auto stream = AudioStream::open(path);
  if (!stream.ok()) return stream.status();
  std::vector<float> pcm;
  std::vector<float> block(kEngineSampleRate);
  for (;;) {
    auto got = stream->read(block);
    if (!got.ok()) return got.status();
    pcm.insert(pcm.end(), block.begin(), block.begin() + static_cast<long>(*got));
    if (*got < block.size()) return pcm;
  }
}

}  // namespace lotisk
