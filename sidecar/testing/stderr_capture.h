// Sends fd 2 into a file while it lives. Unlike gtest's capture it can be read at any time, so a
// test can wait for a line that another thread writes.
#pragma once

#include <string>

namespace sidecar::testing {

class StderrCapture {
 public:
  explicit StderrCapture(std::string path);
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const;
  bool contains(const std::string& needle) const;
  // Waits up to 10 s of real time for needle to appear.
  bool waitFor(const std::string& needle) const;

 private:
  std::string path_;
  int saved_ = -1;
};

// The whole contents of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

}  // namespace sidecar::testing
