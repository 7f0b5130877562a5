#include "engine/DetectorFeed.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace lotisk {

float detectorGain(float peak) {
  if (peak * kMaxDetectorGain <= kDetectorPeak) return kMaxDetectorGain;
  return std::max(1.0f, kDetectorPeak / peak);
}

void DetectorFeed::push(std::span<const float> pcm, std::vector<float>& ready,
                        std::vector<float>& peaks) {
  if (!pcm.empty() && !started_) {
    // As if the stream had held its first value before: an offset present from the start is
    // no step.
    lastIn_ = pcm.front();
    started_ = true;
  }
  for (float x : pcm) {
    lastOut_ = x - lastIn_ + kHighPassPole * lastOut_;
    lastIn_ = x;
    partial_.push_back(lastOut_);
    if (partial_.size() == kVoiceWindow) {
      addWindow();
      if (peaks_.size() - behind_ > kLevelAhead) release(ready, peaks);
    }
  }
}

void DetectorFeed::finish(std::vector<float>& ready, std::vector<float>& peaks) {
  if (!partial_.empty()) {
    partial_.resize(kVoiceWindow, 0.0f);
    addWindow();
  }
  while (!waiting_.empty()) release(ready, peaks);
}

void DetectorFeed::addWindow() {
  float peak = 0;
  for (float y : partial_) peak = std::max(peak, std::fabs(y));
  peaks_.push_back(peak);
  waiting_.insert(waiting_.end(), partial_.begin(), partial_.end());
  partial_.clear();
}

// Raises the oldest waiting window by the peak of the windows around it into `ready`.
void DetectorFeed::release(std::vector<float>& ready, std::vector<float>& peaks) {
  peaks.push_back(peaks_[behind_]);
  const float gain = detectorGain(*std::max_element(peaks_.begin(), peaks_.end()));
  const auto end = waiting_.begin() + static_cast<long>(kVoiceWindow);
  std::transform(waiting_.begin(), end, std::back_inserter(ready),
                 [gain](float y) { return y * gain; });
  waiting_.erase(waiting_.begin(), end);
  if (behind_ == kLevelBehind) {
    peaks_.pop_front();
  } else {
    ++behind_;
  }
}

}  // namespace lotisk
