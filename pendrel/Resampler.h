// Resampler: a streaming sample-rate converter for one mono signal, over libsoxr (its default
// high-quality setting, one thread). The stream's state (filter history, samples held back) carries
// over from one call to the next, so consecutive blocks resample as one continuous signal. Equal
// rates need no filter: the samples pass through unchanged.
//
// Unlike a bare soxr_process call, process() always takes the whole input block: soxr takes less
// input when its output space runs short, so the output is collected in a loop, and what exceeds
// the caller's capacity waits for the next call.
//
// Threading: none inside; one thread at a time per instance.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

struct soxr;

namespace pendrel {

class Resampler {
 public:
  // A resampler from inputRate to outputRate (both above 0), or nullptr when libsoxr refuses.
  // Equal rates give a pass-through without libsoxr.
  static std::unique_ptr<Resampler> make(double inputRate, double outputRate);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Feeds the whole of input and appends to out at most capacity samples of output, oldest first.
  // Returns false (out unchanged) when libsoxr reports an error.
  bool process(std::span<const float> input, size_t capacity, std::vector<float>& out);

  // Samples converted but not yet handed out (more than capacity came at once).
  size_t pending() const { return pending_.size() - pendingHead_; }

 private:
  struct SoxrDeleter {
    void operator()(soxr* s) const;
  };
  Resampler(soxr* s, double ratio) : soxr_(s), ratio_(ratio) {}

  std::unique_ptr<soxr, SoxrDeleter> soxr_;  // null for a pass-through
  double ratio_;                             // output rate / input rate
  std::vector<float> pending_;  // converted output; pending_[pendingHead_…] not handed out yet
  size_t pendingHead_ = 0;
};

}  // namespace pendrel
