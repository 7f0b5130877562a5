/*
 * Implements the Resampler over libsoxr. make() checks the rates and builds either a pass-through
 * or a mono float32 soxr stream. process() converts into pending_ and hands out at most capacity
 * samples per call; the rest waits for later calls.
 */
#include "Resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace pendrel {

void Resampler::SoxrDeleter::operator()(soxr* s) const {
  soxr_delete(s);
}

std::unique_ptr<Resampler> Resampler::make(double inputRate, double outputRate) {
  // The negated comparisons also reject NaN, because every comparison with NaN is false.
  if (!(inputRate > 0) || !(outputRate > 0)) return nullptr;
  if (inputRate == outputRate) return std::unique_ptr<Resampler>(new Resampler(nullptr, 1.0));
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t s = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
  // If the create call hands back a handle along with an error, the handle is freed here so it
  // does not leak.
  if (s == nullptr || error != nullptr) {
    if (s != nullptr) soxr_delete(s);
    return nullptr;
  }
  return std::unique_ptr<Resampler>(new Resampler(s, outputRate / inputRate));
}

Resampler::~Resampler() = default;

bool Resampler::process(std::span<const float> input, size_t capacity, std::vector<float>& out) {
  // Drop what an earlier call handed out, so pending_ does not grow.
  if (pendingHead_ > 0) {
    // The prefix handed out by the previous call is removed only now, at the start of the next
    // call.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingHead_));
    pendingHead_ = 0;
  }
  size_t taken = 0;
  if (!soxr_) {
    // Equal rates: what fits goes straight out; only a surplus waits.
    if (pending_.empty() && input.size() <= capacity) {
      out.insert(out.end(), input.begin(), input.end());
      return true;
    }
    pending_.insert(pending_.end(), input.begin(), input.end());
    // Setting taken to the full size skips the soxr loop. For example, 150 samples with capacity
    // 100 send 100 out and leave 50 pending.
    taken = input.size();
  }
  while (taken < input.size()) {
    const size_t left = input.size() - taken;
    // The room is the expected output plus a margin of 64. For example, 441 samples at 44100 to
    // 48000 Hz give room for about 480 + 64.
    const size_t room = static_cast<size_t>(std::ceil(static_cast<double>(left) * ratio_)) + 64;
    const size_t before = pending_.size();
    pending_.resize(before + room);
    size_t idone = 0, odone = 0;
    soxr_error_t error = soxr_process(soxr_.get(), input.data() + taken, left, &idone,
                                      pending_.data() + before, room, &odone);
    // Shrinking to odone drops the unused tail before the error check, so only written samples
    // remain in pending_.
    pending_.resize(before + odone);
    if (error != nullptr) return false;
    taken += idone;
    // soxr always makes progress while it has output room; guard against a stuck stream anyway.
    if (idone == 0 && odone == 0) break;
  }
  const size_t give = std::min(capacity, pending_.size());
  out.insert(out.end(), pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(give));
  pendingHead_ = give;
  return true;
}

}  // namespace pendrel
