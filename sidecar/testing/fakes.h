// Scripted stand-ins for the clock and random source seams.
#pragma once

#include <atomic>
#include <functional>

#include "sidecar/seams.h"

namespace sidecar::testing {

// A clock whose time moves only by sleepFor (or advance); sleepFor also yields briefly in real
// time so other threads can run.
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleepFor(std::chrono::milliseconds d) override;
  int64_t unixNanos() override { return unixNanos_; }
  void advance(std::chrono::milliseconds d);

  int64_t unixNanos_ = 1700000000123456789;
  std::chrono::milliseconds realSleep{1};
  // Called by sleepFor on the sleeping thread with the elapsed scripted time after the sleep,
  // before the real yield; e.g. to deliver a QR code at a given point of a wait.
  std::function<void(std::chrono::milliseconds elapsed)> onSleep;

 private:
  std::atomic<int64_t> elapsedMs_{0};
};

class FakeRandom final : public RandomSource {
 public:
  std::optional<std::array<uint8_t, 8>> read8() override;
  // Bytes handed out next; nullopt makes the source fail.
  std::optional<std::array<uint8_t, 8>> bytes =
      std::array<uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  bool increment = true;  // bump the last byte after each read, so ids differ
};

}  // namespace sidecar::testing
