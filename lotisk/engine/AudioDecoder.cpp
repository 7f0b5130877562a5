#include "engine/AudioDecoder.h"

#include <sndfile.h>
#include <soxr.h>

#include <cmath>
#include <memory>

namespace lotisk {

namespace {

struct SndfileClose {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
struct SoxrDelete {
  void operator()(soxr_t s) const { soxr_delete(s); }
};

constexpr sf_count_t kBlockFrames = 16384;

}  // namespace

sidecar::Result<std::vector<float>> decodeAudio(const std::string& path) {
  using R = sidecar::Result<std::vector<float>>;
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileClose> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) return R::Error("open audio " + path + ": " + sf_strerror(nullptr));
  if (info.channels < 1 || info.samplerate < 1) {
    return R::Error("open audio " + path + ": no channels or no sample rate");
  }

  std::unique_ptr<soxr, SoxrDelete> resampler;
  if (info.samplerate != kEngineSampleRate) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    resampler.reset(
        soxr_create(info.samplerate, kEngineSampleRate, 1, &err, &io, &quality, nullptr));
    if (!resampler || err) return R::Error("resample audio " + path + ": " + (err ? err : "?"));
  }

  const size_t channels = static_cast<size_t>(info.channels);
  std::vector<float> frames(static_cast<size_t>(kBlockFrames) * channels);
  std::vector<float> mono(kBlockFrames);
  std::vector<float> out;
  std::vector<float> resampled;
  sf_count_t total = 0;
  // Feeds `n` mono samples (or the final flush with n == 0 and done) through the resampler.
  auto feed = [&](const float* in, size_t n, bool done) -> sidecar::Status {
    if (!resampler) {
      out.insert(out.end(), in, in + n);
      return sidecar::Status::Ok();
    }
    for (;;) {
      size_t room = n * kEngineSampleRate / static_cast<size_t>(info.samplerate) + 1024;
      resampled.resize(room);
      size_t used = 0, made = 0;
      soxr_error_t err = soxr_process(resampler.get(), done ? nullptr : in, n, &used,
                                      resampled.data(), room, &made);
      if (err) return sidecar::Status::Error("resample audio " + path + ": " + err);
      out.insert(out.end(), resampled.begin(), resampled.begin() + static_cast<long>(made));
      in += used;
      n -= used;
      if (done ? made < room : (n == 0 || (used == 0 && made == 0))) {
        return sidecar::Status::Ok();
      }
    }
  };
  for (;;) {
    sf_count_t got = sf_readf_float(file.get(), frames.data(), kBlockFrames);
    if (got <= 0) break;
    total += got;
    for (sf_count_t i = 0; i < got; ++i) {
      float sum = 0;
      for (size_t c = 0; c < channels; ++c) sum += frames[static_cast<size_t>(i) * channels + c];
      mono[static_cast<size_t>(i)] = sum / static_cast<float>(channels);
    }
    if (auto s = feed(mono.data(), static_cast<size_t>(got), false); !s.ok()) return s;
  }
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
    return R::Error("decode audio " + path + ": " + sf_strerror(file.get()));
  }
  if (total == 0) return R::Error("audio " + path + " holds no samples");
  if (auto s = feed(nullptr, 0, true); !s.ok()) return s;
  // The resampler's output differs from the exact length by a sample or so; keep the file's
  // duration.
  auto want = static_cast<size_t>(std::llround(static_cast<double>(total) * kEngineSampleRate /
                                               static_cast<double>(info.samplerate)));
  out.resize(want, 0.0f);
  return out;
}

}  // namespace lotisk
