/*
 * Implements the test helpers. TempDir makes a mkdtemp directory and removes it, and StderrCapture
 * swaps fd 2 for a file with dup and dup2, restoring it on destruction. FakeClock counts scripted
 * milliseconds from the clock's zero point.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "sidecar/testing/fakes.h"
#include "sidecar/testing/stderr_capture.h"
#include "sidecar/testing/temp_dir.h"

namespace sidecar::testing {

TempDir::TempDir(const std::string& stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (stem + ".XXXXXX")).string();
  // mkdtemp replaces XXXXXX inside pattern itself, so pattern then names the created directory.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + ": " +
                             std::error_code(errno, std::generic_category()).message());
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

StderrCapture::StderrCapture(std::string path) : path_(std::move(path)) {
  // Flushes buffered stderr first, so older output lands in the old target, not the capture file.
  std::fflush(stderr);
  saved_ = ::dup(2);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  ::dup2(fd, 2);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
}

std::string StderrCapture::text() const {
  return readFile(path_);
}

bool StderrCapture::contains(const std::string& needle) const {
  return text().find(needle) != std::string::npos;
}

bool StderrCapture::waitFor(const std::string& needle) const {
  using namespace std::chrono_literals;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(2ms))
    if (contains(needle)) return true;
  // One last look after the deadline, so a line written during the final sleep is still found.
  return contains(needle);
}

std::chrono::steady_clock::time_point FakeClock::now() {
  return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(elapsedMs_.load());
}

void FakeClock::sleepFor(std::chrono::milliseconds d) {
  elapsedMs_ += d.count();
  // onSleep sees the total elapsed after this sleep: two sleeps of 100 ms report 100, then 200.
  if (onSleep) onSleep(std::chrono::milliseconds(elapsedMs_.load()));
  std::this_thread::sleep_for(realSleep);
}

void FakeClock::advance(std::chrono::milliseconds d) {
  elapsedMs_ += d.count();
}

std::optional<std::array<uint8_t, 8>> FakeRandom::read8() {
  auto out = bytes;
  // The copy taken before the bump is returned, so the first read ends in 0xef and the next in
  // 0xf0.
  if (bytes && increment) ++(*bytes)[7];
  return out;
}

}  // namespace sidecar::testing
