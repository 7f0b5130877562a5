#include "engine/AudioDecoder.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace lotisk {

namespace {

// A block is at most one second of the file, and at most this many samples over all channels, so
// a file with many channels or a high rate still reads in small steps.
constexpr size_t kMaxBlockSamples = size_t{1} << 17;

}  // namespace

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
  SF_INFO info{};
  s.file_.reset(sf_open(path.c_str(), SFM_READ, &info));
  if (!s.file_) return R::Error("open audio " + path + ": " + sf_strerror(nullptr));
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

// Reads the next block into pending_; at the end of the file, flushes the resampler and sets the
// length.
sidecar::Status AudioStream::refill() {
  const auto want = static_cast<sf_count_t>(mixed_.size() / lanes_);
  const sf_count_t got = sf_readf_float(file_.get(), frames_.data(), want);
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
  if (sf_error(file_.get()) != SF_ERR_NO_ERROR) {
    return sidecar::Status::Error("decode audio " + path_ + ": " + sf_strerror(file_.get()));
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
