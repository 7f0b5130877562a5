// The clock and the random source the programs use, behind small interfaces so tests can script
// them. The real ones read the monotonic and the system clock and "/dev/urandom".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace sidecar {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleepFor(std::chrono::milliseconds d) = 0;
  // Nanoseconds since the Unix epoch.
  virtual int64_t unixNanos() = 0;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Eight random bytes, or nullopt when the source cannot be opened or read.
  virtual std::optional<std::array<uint8_t, 8>> read8() = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleepFor(std::chrono::milliseconds d) override;
  int64_t unixNanos() override;
};

// One open, one read of 8 bytes and one close of "/dev/urandom" per call.
class UrandomSource final : public RandomSource {
 public:
  std::optional<std::array<uint8_t, 8>> read8() override;
};

}  // namespace sidecar
